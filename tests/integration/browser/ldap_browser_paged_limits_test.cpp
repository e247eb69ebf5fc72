// Paged listings against servers whose limits refuse the page size, on the
// real slapd: a reader limited with slapd's "size.pr" (a page above it is
// answered with result 11 before any entry), and the way 389 Directory
// Server answers a page at least as large as the identity's size limit
// (result 4 after that many entries), played by a wrapper of the real
// ldapsearch that adds that limit to large pages (slapd itself limits every
// page alike). The listing starts again with a page the server takes,
// delivers every entry once in the server's order, and the process keeps
// the size that worked for the next listing of the same servers and bind DN.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;
using browsertest::List;
using V = std::vector<std::string>;

constexpr int kUsers = 1000;     // 1,010 posixAccount entries with the named users
constexpr int kPageLimit = 300;  // the reader's size.pr
constexpr int kEmulatedLimit = 200;
constexpr const char *kRuns = "/tmp/paged-runs.log";

struct PageSize {
    int saved = VEXOLDAPSearchPageSizeGet();
    explicit PageSize(int n) { EXPECT_EQ(VEXOLDAPSearchPageSizeSet(n), 0); }
    ~PageSize() { VEXOLDAPSearchPageSizeSet(saved); }
};

// The real ldapsearch, each run's paged results control noted; with
// `emulate389`, a page of kEmulatedLimit or more gets that size limit.
std::string Wrapper(bool emulate389) {
    std::string s =
        "#!/bin/sh\npage=none\nfor a in \"$@\"; do case \"$a\" in pr=*) page=${a#pr=}; "
        "page=${page%/noprompt};; esac; done\necho \"$page\" >> " +
        std::string(kRuns) + "\nextra=\n";
    if (emulate389)
        s += "[ \"$page\" != none ] && [ \"$page\" -ge " + std::to_string(kEmulatedLimit) + " ] && extra=\"-z " +
             std::to_string(kEmulatedLimit) + "\"\n";
    return s + "exec /usr/bin/ldapsearch.vexotest-real $extra \"$@\"\n";
}

// The page sizes of the runs since the last call.
V Runs() {
    std::ifstream in(kRuns);
    V pages;
    for (std::string line; std::getline(in, line);) pages.push_back(line);
    std::remove(kRuns);
    return pages;
}

class PagedLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ldap_ = new vexotest::Slapd({.reader_page_limit = kPageLimit, .users = kUsers}); }
    static void TearDownTestSuite() {
        delete ldap_;
        ldap_ = nullptr;
    }
    static V AdminUids() {
        PageSize off(0);
        Host admin = browsertest::Admin(*ldap_);
        List uids;
        EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&admin.h, nullptr, &uids.p), kUsers + 10);
        return uids.Items();
    }
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *PagedLimits::ldap_ = nullptr;

TEST_F(PagedLimits, PageAboveTheServersPageLimitIsHalvedUntilTakenAndKept) {
    const V expected = AdminUids();
    vexotest::FakeTool wrapper("/usr/bin/ldapsearch", Wrapper(false));
    Runs();
    PageSize size(1000);
    Host reader = browsertest::Reader(*ldap_);
    List uids;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&reader.h, nullptr, &uids.p), kUsers + 10) << VEXOLDAPErrGet();
    EXPECT_EQ(uids.Items(), expected);
    // 1000 and 500 are refused before any entry (11); 250 is taken.
    EXPECT_EQ(Runs(), (V{"1000", "500", "250"}));

    // The next listing of the same servers and bind DN starts with 250; the
    // administrator (another bind DN) keeps the page asked for.
    List again;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&reader.h, nullptr, &again.p), kUsers + 10);
    EXPECT_EQ(again.Items(), expected);
    EXPECT_EQ(Runs(), (V{"250"}));
    Host admin = browsertest::Admin(*ldap_);
    List asAdmin;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&admin.h, nullptr, &asAdmin.p), kUsers + 10);
    EXPECT_EQ(Runs(), (V{"1000"}));
}

TEST_F(PagedLimits, ShortFirstPageIsReadAgainWithAPageBelowItsCount) {
    const V expected = AdminUids();
    vexotest::FakeTool wrapper("/usr/bin/ldapsearch", Wrapper(true));
    Runs();
    PageSize size(1000);
    // A bind DN of its own, so that no size kept by another test applies.
    Host admin(ldap_->HostPort(), ldap_->BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword);
    struct Case {
        const char *name;
        int offset, limit;
    };
    // The whole listing, and windows that end before, at and after the
    // point of the refusal (entry 200).
    const Case cases[] = {{"everything", 0, 0}, {"inside the first page", 10, 5}, {"past it", 900, 5}};
    V runs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VEXOLDAP_SEARCH_REQUEST request{};
        VEXOLDAP_RESULT result{};
        ASSERT_EQ(VEXOLDAPBrowserUserEnumRequestInit(&request), 0);
        request.nOffset = c.offset;
        request.nLimit = c.limit;
        ASSERT_EQ(VEXOLDAPSearchInitPaged(&admin.h, &request, VEXOLDAPSearchPageSizeGet(), &result), 0);
        V got;
        int rc;
        while ((rc = VEXOLDAPSearchGetNext(&request, &result)) == 1)
            got.emplace_back(VEXOLDAPResultGetFirst(&result, "uid"));
        EXPECT_EQ(rc, 0) << VEXOLDAPErrGet();
        EXPECT_EQ(result.nEntry, static_cast<int>(expected.size()));
        if (c.limit == 0)
            EXPECT_EQ(got, expected);
        else
            EXPECT_EQ(got, V(expected.begin() + c.offset, expected.begin() + c.offset + c.limit));
        VEXOLDAPSearchFree(&request, &result);
        for (const std::string &r : Runs()) runs.push_back(r);
    }
    // Refused once after 200 entries, read again with 199, kept.
    EXPECT_EQ(runs, (V{"1000", "199", "199", "199"}));
}

// A limit of the whole listing (slapd limits every page alike for an
// identity without "size.prtotal") is no page limit: the one restart ends
// with the server's result again, and no entry comes twice.
TEST_F(PagedLimits, LimitOfAllPagesFailsAfterOneRestartWithoutRepeats) {
    vexotest::FakeTool wrapper("/usr/bin/ldapsearch", Wrapper(false));
    Runs();
    PageSize size(1000);
    Host anonymous(ldap_->HostPort(), ldap_->BaseDN());  // the server's sizelimit 500
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    ASSERT_EQ(VEXOLDAPBrowserUserEnumRequestInit(&request), 0);
    ASSERT_EQ(VEXOLDAPSearchInitPaged(&anonymous.h, &request, VEXOLDAPSearchPageSizeGet(), &result), 0);
    std::set<std::string> seen;
    int delivered = 0, rc;
    while ((rc = VEXOLDAPSearchGetNext(&request, &result)) == 1) {
        seen.insert(VEXOLDAPResultGetFirst(&result, "dn"));
        ++delivered;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 4);
    EXPECT_EQ(result.nExitStatus, 4);
    EXPECT_EQ(delivered, 500);
    EXPECT_EQ(seen.size(), 500u);
    VEXOLDAPSearchFree(&request, &result);
    EXPECT_EQ(Runs(), (V{"1000", "499"}));
}

}  // namespace
