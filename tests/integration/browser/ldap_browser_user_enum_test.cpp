// Enumeration of users against slapd: output order, appending, size limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// An account of the test directory (its administrator unless told).
struct Host : vexotest::HostRecord {
    Host(const std::string &uri, const char *dn = vexotest::kAdminDN, const char *pw = vexotest::kAdminPassword)
        : HostRecord(uri, vexotest::kBaseDN, dn, pw) {}
};

// Owns one string list for the length of a test. Calls get &p, and the destructor frees whatever p
// holds at the end.
struct List {
    KELBSzList *p = KELBCSzListAlloc(1024);
    ~List() { KELBCSzListFree(p); }
    std::vector<std::string> Items() const {
        std::vector<std::string> v;
        for (int i = 0; i < p->nItem; ++i) v.push_back(p->rgszItem[i]);
        return v;
    }
};

// (DN, first uid) of every posixAccount as ldapsearch alone prints them.
std::vector<std::pair<std::string, std::string>> Expected(const vexotest::Slapd &ldap, const std::string &filter) {
    // Builds the reference result by parsing the tool's text directly, so the library's own parser
    // is not checked against itself.
    std::vector<std::pair<std::string, std::string>> out;
    std::string text = ldap.Search(vexotest::kBaseDN, filter, {"uid"});
    size_t pos = 0;
    while (pos < text.size()) {
        // On a last line without a newline, nl is npos: substr then takes the rest, and pos moves
        // to the end of the text, which stops the loop.
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("dn: ", 0) == 0) out.push_back({line.substr(4), ""});
        // Only the first uid of an entry is kept, so "uid: a" followed by "uid: a2" gives "a".
        // back() relies on each entry's dn line coming before its uid lines.
        if (line.rfind("uid: ", 0) == 0 && out.back().second.empty()) out.back().second = line.substr(5);
    }
    return out;
}

// This account shares uidNumber 1001 with alice, which gives the lookup by number two entries to
// find.
const char kExtra[] =
    "dn: uid=twin,ou=people,dc=example,dc=com\n"
    "objectClass: account\nobjectClass: posixAccount\n"
    "uid: twin\ncn: Twin\nuidNumber: 1001\ngidNumber: 100\nhomeDirectory: /home/twin\n";

// The suite runs its own server because it needs the additional entry; the tests only read from
// it, so one instance serves them all.
class UserEnum : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ldap_ = new vexotest::Slapd({.extra_ldif = kExtra}); }
    static void TearDownTestSuite() { delete ldap_; }
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *UserEnum::ldap_ = nullptr;

TEST_F(UserEnum, AllUsersAppendedInOutputOrder) {
    auto expected = Expected(*ldap_, "(objectClass=posixAccount)");
    // A floor on the reference keeps the comparison from passing on an empty or tiny listing.
    ASSERT_GT(expected.size(), 300u);
    Host host(ldap_->HostPort());
    List dns, uids;
    // The "x" placed in both lists must still be first afterwards, which proves that results are
    // appended and not written over the list.
    KELBCSzListPush(&dns.p, "x");
    KELBCSzListPush(&uids.p, "x");
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&host.h, &dns.p, &uids.p), static_cast<int>(expected.size()));
    std::vector<std::string> wantDns = {"x"}, wantUids = {"x"};
    for (const auto &[dn, uid] : expected) {
        wantDns.push_back(dn);
        wantUids.push_back(uid);
    }
    EXPECT_EQ(dns.Items(), wantDns);
    EXPECT_EQ(uids.Items(), wantUids);

    // Either list, or both, may be left out with a null pointer; the return value still counts
    // every user.
    List only;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&host.h, nullptr, &only.p), static_cast<int>(expected.size()));
    EXPECT_EQ(only.p->nItem, static_cast<int>(expected.size()));
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&host.h, nullptr, nullptr), static_cast<int>(expected.size()));
}

TEST_F(UserEnum, ByUidNumber) {
    Host host(ldap_->HostPort());
    List dns;
    KELBCSzListPush(&dns.p, "x");
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&host.h, 1001, &dns.p), 2);
    EXPECT_EQ(dns.Items(), (std::vector<std::string>{"x", ldap_->UserDN("alice"), ldap_->UserDN("twin")}));
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&host.h, 1001, nullptr), 2);
    // A pointer to a null list is accepted here and the count is still 2, whereas
    // VEXOLDAPBrowserUserEnumAll rejects the same thing as a bad argument.
    KELBSzList *none = nullptr;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&host.h, 1001, &none), 2);
    // No match is a result of 0, not a failure, and the list keeps its three items: "x", alice and
    // twin.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&host.h, 7, &dns.p), 0);
    EXPECT_EQ(dns.p->nItem, 3);
}

TEST_F(UserEnum, Failures) {
    // A wrong password ends in LDAP status 49, invalidCredentials. It surfaces when the first
    // entry is fetched, hence the log line about get next.
    Host refused(ldap_->HostPort(), vexotest::kAdminDN, "wrong");
    List dns;
    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&refused.h, &dns.p, nullptr), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPSearchGetNext get next failed"));
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&refused.h, 1001, &dns.p), -1);

    // Past the server's size limit (the admin is not limited, a reader is):
    // exit status 4, and the lists hold what came.
    vexotest::Slapd limited({.size_limit = 50, .users = 120});
    Host reader(limited.HostPort(), vexotest::kReaderDN, vexotest::kReaderPassword);
    List uids;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&reader.h, &dns.p, &uids.p), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 4);
    // dns was also passed to the two refused calls above, so exactly 50 shows as well that those
    // calls added nothing.
    EXPECT_EQ(dns.p->nItem, 50);
    EXPECT_EQ(uids.p->nItem, 50);
    Host admin(limited.HostPort());
    // The same server gives its administrator more than 120 users, so the stop at 50 came from the
    // reader's limit and not from the data.
    EXPECT_GT(VEXOLDAPBrowserUserEnumAll(&admin.h, nullptr, nullptr), 120);

    // An initialised host with no URI set, for the argument check on szUri.
    VEXOLDAP_HOST noUri{};
    VEXOLDAPHostInit(&noUri);
    KELBSzList *nullList = nullptr;
    // One rejected argument and the text of the condition it breaks. A null dn or uid means no
    // list is wanted, while &nullList is a pointer to a list that does not exist, which is the
    // error.
    struct Case {
        const VEXOLDAP_HOST *host;
        KELBSzList **dn, **uid;
        const char *condition;
    } cases[] = {
        {nullptr, nullptr, nullptr, "((void *)0) != pHost"},
        {&noUri, nullptr, nullptr, "NULL != pHost->szUri"},
        {&admin.h, &nullList, nullptr, "((void *)0) == ppUserDNList || ((void *)0) != *ppUserDNList"},
        {&admin.h, nullptr, &nullList, "NULL == ppUserUIDList || NULL != *ppUserUIDList"},
    };
    // The log is cleared for each case so that a match belongs to that case. The condition text is
    // compared character for character, so rewording a check in the library breaks this test.
    for (const Case &c : cases) {
        vexotest::Syslog::Clear();
        EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(c.host, c.dn, c.uid), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]\n"))
            << vexotest::Syslog::Dump();
    }
    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&noUri, 1, nullptr), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (NULL != pHost->szUri)=[0]\n"));
    VEXOLDAPHostFree(&noUri);
}

// Entries a real schema never lets through (no uid, no DN) need a fake tool.
TEST(UserEnumFake, EntriesWithoutDnOrUidAreSkipped) {
    // The script prints four entries whatever filter it is given: one complete with two uids, one
    // without a uid, one without a DN, and one complete.
    vexotest::FakeTool tool("/usr/bin/ldapsearch",
                            "#!/bin/sh\ncat <<'END'\n"
                            "dn: uid=a,dc=x\nuid: a\nuid: a2\n\n"
                            "dn: cn=nouid,dc=x\ncn: nouid\n\n"
                            "uid: nodn\n\n"
                            "dn: uid=c,dc=x\nuid: c\n\n"
                            "END\n");
    Host host("srv");
    List dns, uids;
    // Of the four entries only a and c have both values. An entry lacking either adds to neither
    // list, so item i of dns and item i of uids belong to the same user.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&host.h, &dns.p, &uids.p), 2);
    EXPECT_EQ(dns.Items(), (std::vector<std::string>{"uid=a,dc=x", "uid=c,dc=x"}));
    EXPECT_EQ(uids.Items(), (std::vector<std::string>{"a", "c"}));
    // This lookup needs no uid, so cn=nouid counts here: a, nouid and c make 3.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&host.h, 5, &dns.p), 3);  // "uid: nodn" has no DN
}

}  // namespace
