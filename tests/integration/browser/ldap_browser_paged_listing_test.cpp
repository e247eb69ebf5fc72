// Listings past a server's per-request limit: a reader limited as Active
// Directory limits its clients (1,000 entries per request, any number over
// the pages of a paged search) on a directory of 3,000 users gets every
// listing whole, in the order of the administrator's unlimited listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;
using browsertest::List;
using V = std::vector<std::string>;

// Compares what a size-limited reader gets through paged searches with the administrator's unpaged
// listing of the same directory, entry by entry and in order. The page size is a setting of the
// whole process, so the PageSize guard changes it for a scope and puts the old value back; tests
// without a guard rely on the default of 1000. The suite starts its own slapd because it needs the
// reader limit and far more users than one request may return.
constexpr int kUsers = 3000;
// The same as the library's default page size, so the default asks for pages exactly at the limit.
constexpr int kReaderLimit = 1000;

// The library's page size for one test, put back afterwards.
struct PageSize {
    // Initialised before the constructor body runs, so it holds the size from before the change.
    int saved = VEXOLDAPSearchPageSizeGet();
    explicit PageSize(int n) { EXPECT_EQ(VEXOLDAPSearchPageSizeSet(n), 0); }
    ~PageSize() { VEXOLDAPSearchPageSizeSet(saved); }
};

class PagedListing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ldap_ = new vexotest::Slapd({.reader_page_limit = kReaderLimit, .users = kUsers}); }
    static void TearDownTestSuite() {
        delete ldap_;
        ldap_ = nullptr;
    }
    // The administrator is not limited: its unpaged listing is the reference.
    static V AdminUids() {
        // Page size 0 turns paging off; the guard restores the old size when the method returns.
        PageSize off(0);
        Host admin = browsertest::Admin(*ldap_);
        List uids;
        // More than kUsers, since the directory holds other accounts besides the generated ones.
        EXPECT_GT(VEXOLDAPBrowserUserEnumAll(&admin.h, nullptr, &uids.p), kUsers);
        return uids.Items();
    }
    Host reader_ = browsertest::Reader(*ldap_);
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *PagedListing::ldap_ = nullptr;

TEST_F(PagedListing, DefaultPageSizeIsAThousand) { EXPECT_EQ(VEXOLDAPSearchPageSizeGet(), 1000); }

TEST_F(PagedListing, NegativePageSizeIsAnArgumentError) {
    EXPECT_EQ(VEXOLDAPSearchPageSizeSet(-1), -1);
    // A refused value leaves the size in force unchanged.
    EXPECT_EQ(VEXOLDAPSearchPageSizeGet(), 1000);
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    EXPECT_EQ(VEXOLDAPSearchInitPaged(&reader_.h, &request, -5, &result), -1);
    // The structs are freed even though the init failed; they were zeroed before it.
    VEXOLDAPSearchFree(&request, &result);
}

TEST_F(PagedListing, UnpagedReaderListingStopsAtTheServerLimit) {
    PageSize off(0);
    List uids;
    // The same listing that succeeds with pages fails as one request, which proves that the limit
    // really applies to the reader.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&reader_.h, nullptr, &uids.p), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 4);  // size limit exceeded
}

TEST_F(PagedListing, ReaderListsEveryUserInTheAdministratorsOrder) {
    const V expected = AdminUids();
    // The sizes move the page borders: three pages end at entry 3000 with 1000 but at 2997 with
    // 999, so an entry lost or repeated at a border would show.
    for (int pageSize : {1000, 500, 999}) {
        SCOPED_TRACE(pageSize);
        PageSize size(pageSize);
        List dns, uids;
        EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&reader_.h, &dns.p, &uids.p), static_cast<int>(expected.size()));
        EXPECT_EQ(uids.Items(), expected);
        EXPECT_EQ(dns.Items().size(), expected.size());
    }
}

TEST_F(PagedListing, MembershipOperationsAgreeWithTheAdministrator) {
    Host admin = browsertest::Admin(*ldap_);
    const std::string everyone = ldap_->GroupDN("everyone");
    const std::string team = ldap_->GroupDN("team01");
    struct Case {
        const char *what;
        // The lambdas capture nothing and so convert to this plain function pointer, which gives
        // operations with different parameters one signature.
        int (*run)(const VEXOLDAP_HOST *, const std::string &, const std::string &, KELBSzList **);
    } cases[] = {
        {"primary members of everyone (all generated users)",
         [](const VEXOLDAP_HOST *h, const std::string &dn, const std::string &, KELBSzList **out) {
             return VEXOLDAPBrowserUserEnumByPrimaryGroup(h, dn.c_str(), nullptr, out);
         }},
        {"users not in team01",
         [](const VEXOLDAP_HOST *h, const std::string &, const std::string &teamDN, KELBSzList **out) {
             return VEXOLDAPBrowserUserEnumNotInGroupDN(h, teamDN.c_str(), out);
         }},
        {"members of everyone", [](const VEXOLDAP_HOST *h, const std::string &dn, const std::string &,
                                   KELBSzList **out) { return VEXOLDAPBrowserUserEnumByGroupDN(h, dn.c_str(), out); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List expected, got;
        {
            // The inner block ends the guard before the reader's run, so only the reference is
            // read without pages.
            PageSize off(0);
            // Only a negative result is a failure: the listing of users outside a group returns 0
            // on success, the others a count.
            ASSERT_GE(c.run(&admin.h, everyone, team, &expected.p), 0);
        }
        ASSERT_GE(c.run(&reader_.h, everyone, team, &got.p), 0);
        // Keeps two empty lists from passing as equal.
        EXPECT_GT(got.Items().size(), 0u);
        EXPECT_EQ(got.Items(), expected.Items());
    }
    // The groups of a user: a listing of groups, paged like the others.
    List dns, names;
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "user0011", &dns.p, &names.p), 2);
    EXPECT_EQ(names.Items(), (V{"everyone", "team01"}));
}

TEST_F(PagedListing, WindowOfAPagedRequestKeepsItsMeaning) {
    const V all = AdminUids();
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    ASSERT_EQ(VEXOLDAPBrowserUserEnumRequestInit(&request), 0);
    // Entry 2500 lies on the third page of 1000, so the offset has to count across pages and not
    // start again on each one.
    request.nOffset = 2500;
    request.nLimit = 3;
    ASSERT_EQ(VEXOLDAPSearchInitPaged(&reader_.h, &request, VEXOLDAPSearchPageSizeGet(), &result), 0);
    V got;
    int rc;
    while ((rc = VEXOLDAPSearchGetNext(&request, &result)) == 1)
        got.emplace_back(VEXOLDAPResultGetFirst(&result, "uid"));
    EXPECT_EQ(rc, 0);
    // nEntry counts the whole listing although only three entries are delivered, so the search is
    // read on to its end past the window.
    EXPECT_EQ(result.nEntry, static_cast<int>(all.size()));
    EXPECT_EQ(got, V(all.begin() + 2500, all.begin() + 2503));
    VEXOLDAPSearchFree(&request, &result);
}

TEST_F(PagedListing, BindInformationCheckPassesForTheLimitedReader) {
    EXPECT_EQ(VEXOLDAPPosixCheckEnumUser(&reader_.h), 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 0);
}

}  // namespace
