// DN by name and name by DN, against slapd: every name the caller gives
// matches literally, never as a wildcard or as filter text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;

// Lookups run as the plain reading account against one slapd directory that both suites share. The
// suite setup adds entries that differ only slightly from the names looked up, so a name taken as
// a wildcard or as filter text would change the match count or the DN. Lookups by name return that
// count and lookups by DN the number of values, with -1 for failure; the tests check this together
// with what is left in the caller's buffer.
class GetDN : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GoogleTest calls this once for GetDN and again for the derived GetDNLiteral. Both see
        // the same static pointer, so the second call must stop here or it would apply the same
        // entries twice.
        if (ldap_) return;  // the parameterised suite shares the data
        ldap_ = &vexotest::Slapd::Shared();
        // Neighbours that an unescaped value would match as well: "stir" for
        // the wildcard in "st*r", "a\\b" holding a backslash.
        auto user = [](const std::string &uid, int number) {
            return "dn: " + ldap_->UserDN(uid) +
                   "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " + uid + "\ncn: " + uid +
                   "\nsn: x\nuidNumber: " + std::to_string(number) + "\ngidNumber: 100\nhomeDirectory: /home/x\n\n";
        };
        // "ab" is what "a\b" turns into if the backslash is dropped, and "(paren) group2" is what
        // "(paren)*" would also reach as a wildcard.
        ldap_->Apply(user("stir", 4001) + user("a\\b", 4002) + user("ab", 4003) +
                         "dn: " + ldap_->GroupDN("(paren) group2") +
                         "\nobjectClass: posixGroup\ncn: (paren) group2\ngidNumber: 4100\n",
                     true);
    }
    // Messages logged by an earlier test must not satisfy a later check of the log.
    void SetUp() override { vexotest::Syslog::Clear(); }

    // Points at the shared fixture, which this class does not own or delete.
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *GetDN::ldap_ = nullptr;

TEST_F(GetDN, UserByUidFindsItsDN) {
    Host reader = browsertest::Reader(*ldap_);
    char dn[256] = "";
    EXPECT_EQ(VEXOLDAPBrowserGetDNByUserUID(&reader.h, "alice", dn, sizeof dn, nullptr), 1);
    // The right side is a std::string, so this compares text and not addresses.
    EXPECT_EQ(dn, ldap_->UserDN("alice"));
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters and
// digits.
struct LiteralCase {
    const char *name;
    const char *value;
    int expected;  // number of matches
};

class GetDNLiteral : public GetDN, public ::testing::WithParamInterface<LiteralCase> {};

TEST_P(GetDNLiteral, UidMatchesOnlyItsOwnText) {
    Host reader = browsertest::Reader(*ldap_);
    // The marker shows whether a lookup without a match writes to the buffer.
    char dn[256] = "kept";
    const int n = VEXOLDAPBrowserGetDNByUserUID(&reader.h, GetParam().value, dn, sizeof dn, nullptr);
    ASSERT_EQ(n, GetParam().expected) << GetParam().value;
    if (n == 1) {  // the DN (in the server's spelling) names the entry of exactly that uid
        char uid[64] = "";
        // A DN can spell an escaped character in more than one way, so the DN is not compared as
        // text. It is turned back into a uid, which must equal the value searched for.
        ASSERT_EQ(VEXOLDAPPosixGetUserUID(&reader.h, dn, uid, sizeof uid), 1) << dn;
        EXPECT_STREQ(uid, GetParam().value);
    } else {
        EXPECT_STREQ(dn, "kept");
    }
}

// Pasted unescaped into (uid=...), "st*r" would match "stir" too and count 2 instead of 1, "*"
// would match every entry with a uid, and "*)(uid=*" would become (uid=*)(uid=*). "alice)" would
// leave a surplus parenthesis, yet the expected result is 0 matches, not the error -1.
INSTANTIATE_TEST_SUITE_P(Cases, GetDNLiteral,
                         ::testing::Values(LiteralCase{"Asterisk", "st*r", 1}, LiteralCase{"Backslash", "a\\b", 1},
                                           LiteralCase{"OnlyAsterisk", "*", 0},
                                           LiteralCase{"FilterInjection", "*)(uid=*", 0},
                                           LiteralCase{"Parenthesis", "alice)", 0},
                                           LiteralCase{"CommaInName", "comma,user", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GetDN, GroupByCnMatchesParenthesesLiterally) {
    Host reader = browsertest::Reader(*ldap_);
    char dn[256] = "";
    EXPECT_EQ(VEXOLDAPBrowserGetDNByGroupCN(&reader.h, "(paren) group", dn, sizeof dn), 1);
    EXPECT_EQ(dn, ldap_->GroupDN("(paren) group"));
    EXPECT_EQ(VEXOLDAPBrowserGetDNByGroupCN(&reader.h, "(paren) group2", dn, sizeof dn), 1);
    EXPECT_EQ(dn, ldap_->GroupDN("(paren) group2"));
    // As a wildcard this would match both groups above and return 2.
    EXPECT_EQ(VEXOLDAPBrowserGetDNByGroupCN(&reader.h, "(paren)*", dn, sizeof dn), 0);
    EXPECT_EQ(VEXOLDAPBrowserGetDNByGroupCN(&reader.h, "alice", dn, sizeof dn), 0);  // users are no groups
}

TEST_F(GetDN, SeveralMatchesCountAndLeaveTheLastDN) {
    Host reader = browsertest::Reader(*ldap_);
    const char *filter = "(|(uid=alice)(uid=bob)(uid=carol))";
    // The same filter is run separately to learn the server's order, since which DN comes last is
    // not fixed by the filter.
    const auto order = browsertest::DNsOf(*ldap_, filter);
    ASSERT_EQ(order.size(), 3u);
    char dn[256] = "";
    EXPECT_EQ(VEXOLDAPBrowserGetFirstDN(&reader.h, filter, dn, sizeof dn), 3);
    // Each match overwrites the buffer, so of three results the third remains.
    EXPECT_EQ(dn, order.back());
    // Without a buffer only the count is returned.
    EXPECT_EQ(VEXOLDAPBrowserGetFirstDN(&reader.h, filter, nullptr, 0), 3);
    // A size of 0 must protect the buffer even when the pointer is not null.
    char untouched[8] = "kept";
    EXPECT_EQ(VEXOLDAPBrowserGetFirstDN(&reader.h, filter, untouched, 0), 3);
    EXPECT_STREQ(untouched, "kept");
    // A small buffer holds the start of the DN.
    char small[5];
    // Five bytes hold the four characters "uid=" and the terminator. The result is still 1, so the
    // return value does not tell the caller that the DN was cut.
    EXPECT_EQ(VEXOLDAPBrowserGetFirstDN(&reader.h, "(uid=alice)", small, sizeof small), 1);
    EXPECT_STREQ(small, "uid=");
}

TEST_F(GetDN, OptionChangesTheClassAndTheNameAttribute) {
    Host reader = browsertest::Reader(*ldap_);
    // The filter replaces the default class condition and the name attribute replaces uid as the
    // one compared with the given name.
    VEXOLDAP_SEARCH_OPTION *option = VEXOLDAPSearchOptionAlloc();
    option->szFilter = strdup("(objectClass=inetOrgPerson)");
    option->szNameAttr = strdup("cn");
    char dn[256] = "";
    EXPECT_EQ(VEXOLDAPBrowserGetDNByUserUID(&reader.h, "Contact Person", dn, sizeof dn, option), 1);
    EXPECT_EQ(dn, ldap_->UserDN("contact"));
    // Non-ASCII names pass as UTF-8.
    EXPECT_EQ(VEXOLDAPBrowserGetDNByUserUID(&reader.h,
                                            "Jos\xc3\xa9 N\xc3\xba\xc3\xb1"
                                            "ez",
                                            dn, sizeof dn, option),
              1);
    // The literal above is split before "ez" because a hex escape takes every hex digit that
    // follows, and "e" is one.
    EXPECT_EQ(dn, ldap_->UserDN("jose"));
    // The default filter excludes the contact, which is no posixAccount.
    EXPECT_EQ(VEXOLDAPBrowserGetDNByUserUID(&reader.h, "contact", dn, sizeof dn, nullptr), 0);
    VEXOLDAPSearchOptionFree(option);
}

TEST_F(GetDN, FailuresAreLoggedWithTheLibraryError) {
    // No bind DN is given here. The base does not exist, so the search itself fails with 32 (no
    // such object) and the result is -1, not 0 matches.
    Host missingBase(ldap_->HostPort(), "ou=nowhere," + ldap_->BaseDN());
    char dn[64] = "";
    EXPECT_EQ(VEXOLDAPBrowserGetDNByUserUID(&missingBase.h, "alice", dn, sizeof dn, nullptr), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPSearchGetNext get next failed, ldap_no_such_object (32)"))
        << vexotest::Syslog::Dump();

    // The administrator's DN with a wrong password fails with 49 (invalid credentials).
    Host wrong(ldap_->HostPort(), ldap_->BaseDN(), vexotest::kAdminDN, "wrong");
    EXPECT_EQ(VEXOLDAPBrowserGetDNByGroupCN(&wrong.h, "staff", dn, sizeof dn), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);

    Host nowhere(browsertest::kUnreachable, ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPBrowserGetFirstDN(&nowhere.h, "(uid=alice)", dn, sizeof dn), -1);
}

TEST_F(GetDN, SingleValueLookupsMapTheNumberOfValues) {
    Host reader = browsertest::Reader(*ldap_);
    char value[64];
    EXPECT_EQ(VEXOLDAPPosixGetUserUID(&reader.h, ldap_->UserDN("bob").c_str(), value, sizeof value), 1);
    EXPECT_STREQ(value, "bob");
    // Two values give -1 although the buffer is filled, so a caller must check the result before
    // using the value.
    EXPECT_EQ(VEXOLDAPPosixGetUserUID(&reader.h, ldap_->UserDN("twouid").c_str(), value, sizeof value), -1);
    EXPECT_STREQ(value, "twouid");  // the first of the two
    // Old content shows that an entry without a value empties the buffer, unlike the lookups by
    // name, which leave it alone when nothing matches.
    std::strcpy(value, "stale");
    EXPECT_EQ(VEXOLDAPPosixGetUserUID(&reader.h, ldap_->UserDN("contact").c_str(), value, sizeof value), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(VEXOLDAPPosixGetGroupCN(&reader.h, ldap_->GroupDN("(paren) group").c_str(), value, sizeof value), 1);
    EXPECT_STREQ(value, "(paren) group");
    // The entry exists but is no group, which gives 0; a DN that does not exist gives -1 below.
    EXPECT_EQ(VEXOLDAPPosixGetGroupCN(&reader.h, ldap_->UserDN("bob").c_str(), value, sizeof value), 0);
    // Cleared first so that the 32 read below can only come from the next call.
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPPosixGetGroupCN(&reader.h, ldap_->GroupDN("missing").c_str(), value, sizeof value), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
}

}  // namespace
