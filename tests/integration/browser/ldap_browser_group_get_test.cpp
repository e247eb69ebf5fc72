// Reading a group entry into the appliance's group record, against slapd.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "support/fake_recorder.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

using browsertest::Host;

// Reads group entries into a VEXO_GROUP and checks the record, its member array and the optional
// description buffer, along with the result: 1 for a group, 0 for an entry of another class, -1 on
// failure. The fixture keeps a single record pointer that TearDown frees, so a test that reads
// twice frees and clears it in between. Members() walks the array up to its null terminator and
// therefore needs a record that was really filled. The last test replaces ldapsearch to produce an
// entry slapd would refuse and to see the request itself.
std::vector<std::string> Members(const VEXO_GROUP *g) {
    std::vector<std::string> v;
    for (char **p = g->rgszMember; *p; ++p) v.emplace_back(*p);
    return v;
}

class GroupGet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ldap_ = &vexotest::Slapd::Shared();
        // "nodesc" has no description and lists its members out of alphabetical order; "longdesc"
        // has a description of 40 characters, more than the 16-byte buffer used below can hold.
        ldap_->Apply("dn: cn=nodesc," + ldap_->GroupsDN() +
                         "\nobjectClass: posixGroup\ncn: nodesc\ngidNumber: 501\nmemberUid: c\nmemberUid: a\n"
                         "memberUid: b\n\n"
                         "dn: cn=longdesc," +
                         ldap_->GroupsDN() +
                         "\nobjectClass: posixGroup\ncn: longdesc\ngidNumber: 502\n"
                         "description: 0123456789abcdefghijklmnopqrstuvwxyzABCD\n",
                     true);
    }
    void SetUp() override { vexotest::Syslog::Clear(); }
    // Runs after the failing reads too, where group_ is still null, so VEXOGroupFree has to accept
    // a null pointer.
    void TearDown() override { VEXOGroupFree(group_); }
    int Get(const std::string &cn, char *desc = nullptr, size_t cb = 0) {
        Host reader = browsertest::Reader(*ldap_);
        return VEXOLDAPBrowserGroupGet(&reader.h, ldap_->GroupDN(cn).c_str(), &group_, desc, cb);
    }

    static vexotest::Slapd *ldap_;
    VEXO_GROUP *group_ = nullptr;
};
vexotest::Slapd *GroupGet::ldap_ = nullptr;

TEST_F(GroupGet, FillsTheGroupRecordWithMembersInOrder) {
    char desc[64] = "untouched";
    ASSERT_EQ(Get("staff", desc, sizeof desc), 1);
    EXPECT_STREQ(group_->szName, "staff");
    EXPECT_EQ(group_->nGid, 100);
    EXPECT_EQ(Members(group_), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(group_->nType, 8);
    EXPECT_STREQ(desc, "Staff members");
    VEXOGroupFree(group_);
    // Cleared so that TearDown does not free the same record twice should the next read fail
    // before setting the pointer.
    group_ = nullptr;

    ASSERT_EQ(Get("nodesc"), 1);
    EXPECT_EQ(Members(group_), (std::vector<std::string>{"c", "a", "b"}));  // entry order, not sorted
}

TEST_F(GroupGet, GroupWithoutMembersGetsAnArrayHoldingOnlyTheTerminator) {
    ASSERT_EQ(Get("empty"), 1);
    EXPECT_EQ(group_->nMember, 0);
    // The array exists even with no members, so callers can loop to the terminator without a null
    // check.
    ASSERT_NE(group_->rgszMember, nullptr);
    EXPECT_EQ(group_->rgszMember[0], nullptr);
}

TEST_F(GroupGet, NameWithParenthesesIsReadLiterally) {
    // The DN is sent as the search base and not inside the filter, so its parentheses are not
    // taken as filter syntax.
    ASSERT_EQ(Get("(paren) group"), 1);
    EXPECT_STREQ(group_->szName, "(paren) group");
    EXPECT_EQ(Members(group_), (std::vector<std::string>{"st*r"}));
}

TEST_F(GroupGet, DescriptionIsCutToTheBufferOrLeftAlone) {
    char desc[16];
    // Filling the buffer first makes a missing terminator show: without it the X bytes or what
    // lies behind them would be compared too.
    std::memset(desc, 'X', sizeof desc);
    ASSERT_EQ(Get("longdesc", desc, sizeof desc), 1);
    EXPECT_STREQ(desc, "0123456789abcde");  // 15 characters and the terminator
    VEXOGroupFree(group_);
    group_ = nullptr;

    char kept[16] = "untouched";
    ASSERT_EQ(Get("nodesc", kept, sizeof kept), 1);
    EXPECT_STREQ(kept, "untouched");
}

TEST_F(GroupGet, EntryOfAnotherClassGivesZeroAndAMissingEntryLibraryError32) {
    Host reader = browsertest::Reader(*ldap_);
    // The users' container exists but does not match the posixGroup filter, so the search succeeds
    // with no entry and the result is 0, not an error.
    EXPECT_EQ(VEXOLDAPBrowserGroupGet(&reader.h, ldap_->UsersDN().c_str(), &group_, nullptr, 0), 0);
    EXPECT_EQ(group_, nullptr);
    // Reset so that the 32 read below can only stem from the lookup of the missing group.
    VEXOLDAPErrReset();
    EXPECT_EQ(Get("no such group"), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_EQ(group_, nullptr);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPSearchGetNext get next failed")) << vexotest::Syslog::Dump();
}

TEST_F(GroupGet, UnreachableServerFails) {
    Host nowhere(browsertest::kUnreachable, ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPBrowserGroupGet(&nowhere.h, ldap_->GroupDN("staff").c_str(), &group_, nullptr, 0), -1);
    EXPECT_EQ(group_, nullptr);
}

// The directory schema makes "gidNumber" mandatory for a posixGroup, so only
// a stand-in tool can print a group without one.
TEST_F(GroupGet, GroupWithoutGidNumberIsLoggedAndReadWithMinusOne) {
    vexotest::FakeRecorder ldapsearch("/usr/bin/ldapsearch");
    ldapsearch.SetOutput(
        "dn: cn=odd,ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: odd\n"
        "memberUid: a\n\n");
    Host host("srv", "dc=example,dc=com");
    ASSERT_EQ(VEXOLDAPBrowserGroupGet(&host.h, "cn=odd,ou=groups,dc=example,dc=com", &group_, nullptr, 0), 1);
    // A missing number does not fail the read: the result is still 1, and -1 in nGid is the only
    // sign in the record.
    EXPECT_EQ(group_->nGid, -1);
    EXPECT_EQ(Members(group_), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(vexotest::Syslog::Contains("get gid failed")) << vexotest::Syslog::Dump();
    // The request: the group's DN as the whole base, the posixGroup filter, all attributes.
    const auto calls = ldapsearch.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // Only the last six arguments are compared, so the options before them may change freely. The
    // size check above guards calls[0].
    const std::vector<std::string> tail(calls[0].argv.end() - 6, calls[0].argv.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-b", "cn=odd,ou=groups,dc=example,dc=com", "-o", "nettimeout=10", "--",
                                              "objectClass=posixGroup"}));
}

}  // namespace
