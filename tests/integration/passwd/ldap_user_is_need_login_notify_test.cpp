// The expiry notice at login, against the appliance's own kind of directory
// (cn=vexopwpolicy with the switches; pwdChangedTime set into the past with
// the Relax Rules control).
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "integration/passwd/passwd_test_util.h"
#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/joined_appliance.h"
#include "support/ldif_data.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::Syslog;

constexpr long kDay = 86400;

// The slapd server and the join are built once and shared by all tests of this suite, while SetUp
// clears just the captured syslog. Changes to the directory therefore outlive a test: one that
// alters a policy value puts it back before it ends, and one that needs a certain password age
// sets it first.
class LoginNotify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vexotest::SlapdOptions o;
        o.vexoconf = true;
        o.users = 5;
        // A user whose UID holds a comma, and one with a policy of its own.
        o.extra_ldif =
            "dn: uid=doe\\,jane,cn=users,dc=example,dc=com\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
            "uid: doe,jane\ncn: Jane Doe\nsn: Doe\nuidNumber: 1101\ngidNumber: 100\nhomeDirectory: /home/jane\n"
            "pwdChangedTime: " +
            vexotest::LdapTime(std::time(nullptr) - 85 * kDay) +
            "\n\n"
            "dn: uid=own,cn=users,dc=example,dc=com\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
            "uid: own\ncn: Own\nsn: Own\nuidNumber: 1102\ngidNumber: 100\nhomeDirectory: /home/own\n"
            "pwdChangedTime: " +
            vexotest::LdapTime(std::time(nullptr) - 85 * kDay) +
            "\n"
            "pwdPolicySubentry: cn=default,ou=pwpolicies,dc=example,dc=com\n\n";
        // The server copies its options at construction, so the users above must be in extra_ldif
        // by now. The join comes second because it takes its address, base DN and administrator
        // from the running server.
        server_ = new vexotest::Slapd(o);
        joined_ =
            new join::Joined({server_->HostPort(), server_->BaseDN(), server_->AdminDN(), server_->AdminPassword()});
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the join still points at the server, so it goes first.
        delete joined_;
        delete server_;
    }
    void SetUp() override { Syslog::Clear(); }

    static vexotest::Slapd &S() { return *server_; }
    static std::string Policy() { return "cn=vexopwpolicy,cn=vexoconf," + S().BaseDN(); }

    // pwdChangedTime of a user `secondsAgo` seconds ago.
    static void ChangedAgo(const std::string &uid, long secondsAgo) {
        // pwdChangedTime is an operational attribute that an ordinary modify may not write, hence
        // the extra arguments that SetPolicy does without.
        S().Apply("dn: " + S().UserDN(uid) + "\nchangetype: modify\nreplace: pwdChangedTime\npwdChangedTime: " +
                      vexotest::LdapTime(std::time(nullptr) - secondsAgo) + "\n",
                  false, true);
    }
    static void SetPolicy(const std::string &attr, const std::string &value) {
        // An LDAP replace also adds an attribute that is absent, so this same helper restores a
        // value that a test has deleted.
        S().Apply("dn: " + Policy() + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + value + "\n");
    }

    static vexotest::Slapd *server_;
    static join::Joined *joined_;
};
vexotest::Slapd *LoginNotify::server_ = nullptr;
join::Joined *LoginNotify::joined_ = nullptr;

// The days left are the maximum age minus the password's age, rounded up: 90 - 84.5 = 5.5 gives 6,
// 90 - 90.5 = -0.5 gives 0, and 90 - 91.5 = -1.5 gives -1. Rounding up also keeps the whole-day
// case steady: if a second passes between the write and the check, slightly less than 5 days
// remain and the result is still 5.
TEST_F(LoginNotify, DaysLeftAroundTheWarningPeriod) {
    // Policy: warn 7 days before a maximum age of 90 days.
    struct Case {
        const char *name;
        long changedAgo;
        int result;
        int days;
    };
    const Case cases[] = {
        {"85 days old: 5 days left", 85 * kDay, 1, 5},
        {"80 days old: before the warning period", 80 * kDay, 0, -99},
        {"84.5 days old: 5.5 rounded up", 84 * kDay + kDay / 2, 1, 6},
        {"expired half a day ago", 90 * kDay + kDay / 2, 1, 0},
        {"expired a day and a half ago", 91 * kDay + kDay / 2, 1, -1},
    };
    for (const Case &c : cases) {
        ChangedAgo("alice", c.changedAgo);
        // No case expects -99 as a computed value, so finding it afterwards proves that the call
        // left the output alone when no notice is due.
        int days = -99;
        EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", &days), c.result) << c.name << Syslog::Dump();
        EXPECT_EQ(days, c.days) << c.name;
        // The day count is optional: a null pointer must not change the result.
        EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", nullptr), c.result) << c.name;
    }
}

TEST_F(LoginNotify, ChangeTimeSetByTheServerOnARealChange) {
    // The user changes the password; the server stamps pwdChangedTime. With a
    // maximum age of 3 days, the 7-day warning period has begun at once.
    const std::string dn = S().UserDN("user0001");
    passwdtest::Host user(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // Taken before the change, so the server's stamp can't be earlier. The two are compared as
    // text, which follows time order because LDAP times run from year down to second at fixed
    // width. Equality is allowed for a change within the same second.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(VEXOLDAPPasswd(&user.h, dn.c_str(), "Fresh-Passw0rd"), 0);
    const std::string stamped = passwdtest::Lines(S().Search(dn, "(objectClass=*)", {"pwdChangedTime"}, "base"))[1];
    EXPECT_GE(stamped, "pwdChangedTime: " + vexotest::LdapTime(before));
    SetPolicy("pwdMaxAge", std::to_string(3 * kDay));
    int days = -99;
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("user0001", &days), 1) << Syslog::Dump();
    EXPECT_EQ(days, 3);
    // Back to 90 days (90 * 86400 = 7776000) for the tests that follow. The fresh password now has
    // about 90 days left, well outside the 7-day period, so the notice ends.
    SetPolicy("pwdMaxAge", "7776000");
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("user0001", nullptr), 0);
}

TEST_F(LoginNotify, SwitchesMustBeExactlyTrue) {
    // At 85 days bob is inside the warning period, so a result of 0 below can come from the switch
    // alone. The last check, with both switches on again, confirms it.
    ChangedAgo("bob", 85 * kDay);
    struct Case {
        const char *attr;
        const char *value;
    };
    const Case cases[] = {
        {"pwdVexoPwdExpire", "true"},           {"pwdVexoPwdExpire", "FALSE"},           {"pwdVexoPwdExpire", "TRUE "},
        {"pwdVexoExpireWarningEnable", "True"}, {"pwdVexoExpireWarningEnable", "FALSE"},
    };
    for (const Case &c : cases) {
        SetPolicy(c.attr, c.value);
        int days = -99;
        EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("bob", &days), 0) << c.attr << "=" << c.value;
        EXPECT_EQ(days, -99);
        // Restored within the loop so that each case has exactly one switch off.
        SetPolicy(c.attr, "TRUE");
    }
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("bob", nullptr), 1);
}

// This entry's password is also 85 days old and would give 5 days left under the shared policy;
// its pwdPolicySubentry is what makes the difference.
TEST_F(LoginNotify, UserWithAPolicyOfItsOwnIsNotWarned) { EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("own", nullptr), 0); }

TEST_F(LoginNotify, UserWithoutChangeTimeIsNotWarned) {
    S().Apply("dn: " + S().UserDN("carol") + "\nchangetype: modify\ndelete: pwdChangedTime\n", false, true);
    SetPolicy("pwdVexoPwdExpire", "FALSE");  // logged even with the switches off
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("carol", nullptr), 0);
    EXPECT_EQ(Syslog::Count("get pwdChangedTime failed"), 1u) << Syslog::Dump();
    SetPolicy("pwdVexoPwdExpire", "TRUE");
}

TEST_F(LoginNotify, ChangeTimeThatCannotBeConvertedGivesNoNotice) {
    // Converting fails (the tool refuses the time): the age is unknown, so no
    // notice, and never a notice computed from 1970.
    ChangedAgo("alice", 85 * kDay);
    // Two ways to fail: an exit status other than 0, and a successful exit whose output is no
    // number. Checking the status alone would miss the second.
    for (const char *script : {"#!/bin/sh\nexit 1\n", "#!/bin/sh\necho garbage\n"}) {
        Syslog::Clear();
        // Stands in for the tool until the end of this pass; the check after the loop depends on
        // the real one being back.
        vexotest::FakeTool date("/bin/date", script);
        int days = 4711;
        EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", &days), 0) << script;
        EXPECT_EQ(days, 4711) << script;
        EXPECT_EQ(Syslog::Count("LDAPTimeToTimestamp failed"), 1u) << Syslog::Dump();
    }
    int days = 0;
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", &days), 1);  // the real tool again
    EXPECT_EQ(days, 5);
}

TEST_F(LoginNotify, MissingPolicyValueIsLogged) {
    // Puts alice inside the warning period, so the missing value is the sole reason for the 0.
    ChangedAgo("alice", 85 * kDay);
    S().Apply("dn: " + Policy() + "\nchangetype: modify\ndelete: pwdVexoExpireWarning\n");
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", nullptr), 0);
    EXPECT_EQ(Syslog::Count("get pwdVexoExpireWarning failed"), 1u) << Syslog::Dump();
    SetPolicy("pwdVexoExpireWarning", "7");
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", nullptr), 1);
}

TEST_F(LoginNotify, UidIsOneRdnValue) {
    int days = -99;
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("doe,jane", &days), 1) << Syslog::Dump();
    EXPECT_EQ(days, 5);
    // A UID that tries to name another entry names none.
    Syslog::Clear();
    // The comma and the equals sign are both escaped, as the logged DN shows, so the whole text
    // stays one uid value under cn=users and cannot reach alice's entry.
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice,cn=users", nullptr), 0);
    EXPECT_EQ(Syslog::Count("VEXOLDAPBrowserUserGet failed, user dn: uid=alice\\,cn\\=users,cn=users," + S().BaseDN()),
              1u)
        << Syslog::Dump();
}

TEST_F(LoginNotify, UnknownUserIsNotWarned) {
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("nobody", nullptr), 0);
    EXPECT_EQ(Syslog::Count("VEXOLDAPBrowserUserGet failed, user dn: uid=nobody,cn=users," + S().BaseDN()), 1u)
        << Syslog::Dump();
}

TEST_F(LoginNotify, NullUidIsAnArgumentError) {
    // Clears any earlier error, so the code read below must come from this call. Unlike an unknown
    // user, which gives 0, a null UID gives -1.
    KELBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify(nullptr, nullptr), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
    EXPECT_EQ(Syslog::Count("Invaild Argument (((void *)0) != szUID)=[0]\n"), 1u) << Syslog::Dump();
}

// A directory of another make has no policy entry: no notice, nothing logged here.
TEST(LoginNotifyOther, DirectoryOfAnotherMake) {
    vexotest::Slapd &other = vexotest::Slapd::Shared();
    join::Joined joined({other.HostPort(), other.BaseDN(), other.AdminDN(), other.AdminPassword()});
    // Cleared after joining, so that lines logged by the join itself don't count. This test has no
    // fixture to do it.
    Syslog::Clear();
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", nullptr), 0);
    EXPECT_FALSE(Syslog::Contains("VEXOLDAPBrowserUserGet failed")) << Syslog::Dump();
}

// Not being joined counts as no notice, not as an error, whereas VEXOLDAPUserSetPwd returns -1 in
// that state. The test needs the earlier joins to be gone: the fixture's is deleted with its
// suite, the one above at the end of its test.
TEST(LoginNotifyOther, NotJoined) { EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", nullptr), 0); }

}  // namespace
