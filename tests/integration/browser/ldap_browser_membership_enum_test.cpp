// Group membership against slapd: groups of a user, members of a group,
// users of a primary group, users outside a group.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;
using browsertest::List;
using V = std::vector<std::string>;

// Checks the relations between users and groups in both directions, where membership comes either
// from a group's memberUid values or from a user's own gidNumber. The operations treat the
// caller's list differently: groups of a user are appended, members of a group and users of a
// primary group replace it, and users outside a group are added before the members are taken out.
// Tests share one slapd and clear the captured log before they start. Where an error code is
// checked, it is usually reset first so that an earlier failure cannot satisfy the check.
class Membership : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ldap_ = &vexotest::Slapd::Shared();
        // "stir" is what the wildcard of an unescaped "st*r" would also match.
        ldap_->Apply("dn: " + ldap_->GroupDN("stirrers") +
                         "\nobjectClass: posixGroup\ncn: stirrers\ngidNumber: 600\nmemberUid: stir\n\n"
                         "dn: " +
                         ldap_->UserDN("paren1") +
                         "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: paren1\ncn: p\nsn: p\n"
                         "uidNumber: 4201\ngidNumber: 300\nhomeDirectory: /home/p\n",
                     true);
    }
    void SetUp() override { vexotest::Syslog::Clear(); }
    // Built anew for each test; this can use ldap_ because SetUpTestSuite runs before the first
    // fixture object is constructed.
    Host reader_ = browsertest::Reader(*ldap_);
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *Membership::ldap_ = nullptr;

TEST_F(Membership, GroupsOfAUserAreTheGroupsListingItsUid) {
    List dns, names;
    // The two output lists run in parallel: the same index in dns and names means the same group.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "bob", &dns.p, &names.p), 2);
    EXPECT_EQ(names.Items(), (V{"staff", "dev"}));
    EXPECT_EQ(dns.Items(), (V{ldap_->GroupDN("staff"), ldap_->GroupDN("dev")}));

    List aliceNames({"x"});
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "alice", nullptr, &aliceNames.p), 1);
    EXPECT_EQ(aliceNames.Items(), (V{"x", "staff"}));  // appended

    // carol's primary group is dev, but dev does not list her.
    List carol;
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "carol", &carol.p, nullptr), 0);
    EXPECT_TRUE(carol.Items().empty());
    // With both lists null the call only counts.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "bob", nullptr, nullptr), 2);
}

TEST_F(Membership, UidWithAnAsteriskMatchesOnlyItself) {
    List names;
    // The asterisk has to be escaped in the filter. Taken as a wildcard, "st*r" would also match
    // the member "stir" and add "stirrers", giving 2 instead of 1.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "st*r", nullptr, &names.p), 1);
    EXPECT_EQ(names.Items(), (V{"(paren) group"}));
    // An unescaped "*" would be a presence test and match every group that has a memberUid; as a
    // literal uid it matches none.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&reader_.h, "*", nullptr, &names.p), 0);
}

TEST_F(Membership, GroupsOfAUserDN) {
    List names;
    // The DN is first turned into a uid by reading the user's entry, then the groups are searched
    // by that uid, so this variant can fail before any group is looked at.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserDN(&reader_.h, ldap_->UserDN("bob").c_str(), nullptr, &names.p), 2);
    EXPECT_EQ(names.Items(), (V{"staff", "dev"}));

    KELBCErrSetEx(0, nullptr, 0);
    // An entry that gives no usable uid is a failure, not a user with 0 groups; the reason is in
    // the KELBC error, while a missing entry below shows up in the LDAP error.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserDN(&reader_.h, ldap_->UserDN("contact").c_str(), nullptr, &names.p), -1);
    EXPECT_EQ(KELBCErrGet(), 0x1D00);

    VEXOLDAPErrReset();
    const std::string missing = ldap_->UserDN("nobody");
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserDN(&reader_.h, missing.c_str(), nullptr, &names.p), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPUserDN2UID failed. [" + missing + "] "))
        << vexotest::Syslog::Dump();
    // Two "uid" values: no single name to look for.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserDN(&reader_.h, ldap_->UserDN("twouid").c_str(), nullptr, &names.p), -1);
}

TEST_F(Membership, MembersOfAGroupReplaceTheList) {
    List uids({"old"});
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByGroupDN(&reader_.h, ldap_->GroupDN("staff").c_str(), &uids.p), 2);
    EXPECT_EQ(uids.Items(), (V{"alice", "bob"}));
    // An empty group is a success with 0, and it still clears the two names left by the call
    // before.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByGroupDN(&reader_.h, ldap_->GroupDN("empty").c_str(), &uids.p), 0);
    EXPECT_TRUE(uids.Items().empty());

    KELBCErrSetEx(0, nullptr, 0);
    // An entry that exists but is no group sets the KELBC error 0x1800, whereas a missing group
    // leaves LDAP result 32. Both return -1, so only the error codes tell them apart.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByGroupDN(&reader_.h, ldap_->UsersDN().c_str(), &uids.p), -1);
    EXPECT_EQ(KELBCErrGet(), 0x1800);
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByGroupDN(&reader_.h, ldap_->GroupDN("missing").c_str(), &uids.p), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
}

TEST_F(Membership, UsersOfAPrimaryGroupByDNOrCN) {
    List uids({"old"});
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByPrimaryGroup(&reader_.h, nullptr, "dev", &uids.p), 1);
    EXPECT_EQ(uids.Items(), (V{"carol"}));
    // "paren1" was added in the suite setup with gidNumber 300 for this lookup. Its group is named
    // by DN here and by CN in the next call, and the parentheses must be taken literally both
    // times.
    EXPECT_EQ(
        VEXOLDAPBrowserUserEnumByPrimaryGroup(&reader_.h, ldap_->GroupDN("(paren) group").c_str(), nullptr, &uids.p),
        1);
    EXPECT_EQ(uids.Items(), (V{"paren1"}));
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByPrimaryGroup(&reader_.h, nullptr, "(paren) group", &uids.p), 1);
    // Both given: the CN decides.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByPrimaryGroup(&reader_.h, ldap_->GroupDN("staff").c_str(), "dev", &uids.p), 1);
    EXPECT_EQ(uids.Items(), (V{"carol"}));

    const int staff =
        VEXOLDAPBrowserUserEnumByPrimaryGroup(&reader_.h, ldap_->GroupDN("staff").c_str(), nullptr, &uids.p);
    // The server is shared, so the number of users with GID 100 is not fixed here; an independent
    // search with the same condition supplies it.
    const auto expected = browsertest::DNsOf(*ldap_, "(&(objectClass=posixAccount)(gidNumber=100))");
    EXPECT_EQ(staff, static_cast<int>(expected.size()));
    EXPECT_EQ(uids.p->nItem, staff);
    const V staffUids = uids.Items();
    EXPECT_NE(std::find(staffUids.begin(), staffUids.end(), "alice"), staffUids.end());

    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByPrimaryGroup(&reader_.h, ldap_->GroupDN("missing").c_str(), nullptr, &uids.p),
              -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("get gidNumber for [" + ldap_->GroupDN("missing") + "] failed."))
        << vexotest::Syslog::Dump();
}

TEST_F(Membership, UsersNotInAGroupLeaveOutBothKindsOfMember) {
    List all;
    ASSERT_GT(VEXOLDAPBrowserUserEnumAll(&reader_.h, nullptr, &all.p), 300);
    V expected{"zed"};
    // The expectation keeps the order of the full listing, so the test also shows that removing
    // members does not reorder the rest.
    for (const auto &uid : all.Items()) {
        if (uid != "bob" && uid != "carol") expected.push_back(uid);  // dev lists bob; carol's primary group
    }
    // Both items are there before the call. "zed" is no member and stays in front, while "bob"
    // disappears, so members are removed from the whole list and not just from the part the call
    // added.
    List uids({"zed", "bob"});
    // Success is 0 here, not a count as in the other listings; the number of users has to be taken
    // from the list.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumNotInGroupDN(&reader_.h, ldap_->GroupDN("dev").c_str(), &uids.p), 0);
    EXPECT_EQ(uids.Items(), expected);
}

TEST_F(Membership, UsersNotInAnOrganizationalUnitFail) {
    List uids;
    KELBCErrSetEx(0, nullptr, 0);
    // All users are listed before the group is read, so a bad group is noticed only when the list
    // is already full. A caller must not take the list as an answer after -1.
    EXPECT_EQ(VEXOLDAPBrowserUserEnumNotInGroupDN(&reader_.h, ldap_->UsersDN().c_str(), &uids.p), -1);
    EXPECT_EQ(KELBCErrGet(), 0x1800);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPBrowserUserEnumByGroupDN failed. [" + ldap_->UsersDN() + "] "))
        << vexotest::Syslog::Dump();
    EXPECT_GT(uids.p->nItem, 300);  // what the first step appended stays
}

TEST_F(Membership, UnreachableServerFailsEveryOperation) {
    Host nowhere(browsertest::kUnreachable, ldap_->BaseDN());
    List l;
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserUID(&nowhere.h, "bob", &l.p, nullptr), -1);
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByUserDN(&nowhere.h, "uid=bob", &l.p, nullptr), -1);
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByGroupDN(&nowhere.h, "cn=dev", &l.p), -1);
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByPrimaryGroup(&nowhere.h, nullptr, "dev", &l.p), -1);
    EXPECT_EQ(VEXOLDAPBrowserUserEnumNotInGroupDN(&nowhere.h, "cn=dev", &l.p), -1);
    // Without a server the last operation already fails in its first step, the listing of all
    // users, and never reaches the group.
    EXPECT_TRUE(vexotest::Syslog::Contains("list all users failed.")) << vexotest::Syslog::Dump();
}

// A posixAccount cannot lack "uid" in the directory schema; a stand-in tool
// prints such an entry to show its place in the list.
TEST_F(Membership, PrimaryGroupUserWithoutUidCountsWithAnEmptyName) {
    vexotest::FakeRecorder ldapsearch("/usr/bin/ldapsearch");
    // The second argument picks the run that gets the output: the first run answers the lookup of
    // the group's number, the second the listing of its users.
    ldapsearch.SetOutput("dn: cn=g,dc=x\ngidNumber: 100\n\n", 1);
    ldapsearch.SetOutput("dn: uid=a,dc=x\nuid: a\n\ndn: cn=nouid,dc=x\n\ndn: uid=b,dc=x\nuid: b\n\n", 2);
    Host host("srv", "dc=x");
    List uids;
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByPrimaryGroup(&host.h, "cn=g,dc=x", nullptr, &uids.p), 3);
    // The user without a uid keeps its place as an empty string, so the list length still equals
    // the returned count of 3.
    EXPECT_EQ(uids.Items(), (V{"a", "", "b"}));
    const auto calls = ldapsearch.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The 100 printed by the first run must turn up in the filter of the second.
    const auto &argv = calls[1].argv;
    EXPECT_NE(std::find(argv.begin(), argv.end(), "(&(objectClass=posixAccount)(gidNumber=100))"), argv.end());
}

}  // namespace
