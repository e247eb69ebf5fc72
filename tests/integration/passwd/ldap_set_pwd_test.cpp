// The whole password change of a user of the joined directory, against real
// slapd servers: one of another make, ones of the appliance's own make, and a
// provider with a read-only consumer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/passwd/passwd_test_util.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/joined_appliance.h"
#include "support/replica_pair.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::Syslog;

constexpr char kNewPassword[] = "N3w-Secret-Pw";
constexpr char kNewNtHash[] = "53A072E6488894FC7F30F5E32EEE2A4A";  // iconv -t UTF-16LE | openssl dgst -md4

std::string Value(const vexotest::Slapd &s, const std::string &dn, const std::string &attr) {
    for (const std::string &line : passwdtest::Lines(s.Search(dn, "(objectClass=*)", {attr}, "base")))
        if (line.rfind(attr + ": ", 0) == 0) return line.substr(attr.size() + 2);
    return "";
}

join::JoinSettings AdminJoin(const vexotest::Slapd &s) {
    return {s.HostPort(), s.BaseDN(), s.AdminDN(), s.AdminPassword()};
}

class SetPwd : public ::testing::Test {
protected:
    void SetUp() override {
        Syslog::Clear();
        before_ = passwdtest::TmpNames();
    }
    void TearDown() override {
        EXPECT_EQ(passwdtest::NewTmpNames(before_), std::vector<std::string>{}) << "left behind in /tmp";
        EXPECT_TRUE(passwdtest::LogFreeOf(vexotest::kUserPassword)) << Syslog::Dump();
        EXPECT_TRUE(passwdtest::LogFreeOf(kNewPassword)) << Syslog::Dump();
    }
    std::set<std::string> before_;
};

// A directory of another make: no provider lookup, no policy, no reset mark.
TEST_F(SetPwd, DirectoryOfAnotherMake) {
    vexotest::SlapdOptions o;
    o.users = 3;
    vexotest::Slapd s(o);
    join::Joined joined(AdminJoin(s));
    const std::string dn = s.UserDN("alice");
    ASSERT_EQ(VEXOLDAPUserSetPwd("alice@example.com", vexotest::kUserPassword, kNewPassword), 0) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::CanBind(s.Uri(), dn, kNewPassword));
    EXPECT_EQ(Value(s, dn, "sambaNTPassword"), kNewNtHash);
    EXPECT_EQ(Value(s, dn, "sambaLMPassword"), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    EXPECT_EQ(Value(s, dn, "shadowLastChange"), std::to_string(std::time(nullptr) / 86400));
    EXPECT_EQ(Value(s, dn, "pwdReset"), "");
    EXPECT_FALSE(Syslog::Contains("Can't get Real Server Address")) << Syslog::Dump();
    EXPECT_EQ(VEXOLDAPIsAllowedChangePwd(), -1);

    // The old password no longer works for a second change.
    Syslog::Clear();
    EXPECT_EQ(VEXOLDAPUserSetPwd("alice", vexotest::kUserPassword, "Another-1"), 49);
    EXPECT_EQ(Syslog::Count("User[alice] change pwd failed[49]"), 1u) << Syslog::Dump();

    // A user without the Samba class: the password changes and only what the
    // entry holds follows it (shadowLastChange; no Samba attribute is added).
    Syslog::Clear();
    const std::string carol = s.UserDN("carol");
    EXPECT_EQ(VEXOLDAPUserSetPwd("carol", vexotest::kUserPassword, "Carol-Passw0rd"), 0) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::CanBind(s.Uri(), carol, "Carol-Passw0rd"));
    EXPECT_EQ(Value(s, carol, "sambaNTPassword"), "");
    EXPECT_EQ(Value(s, carol, "shadowLastChange"), std::to_string(std::time(nullptr) / 86400));
    EXPECT_EQ(VEXOLDAPErrGet(), 0);

    // A Samba half that fails without a library error (the tool killed): the
    // caller is told the change is partial, and the owed half is completed
    // later without the password.
    Syslog::Clear();
    {
        vexotest::FakeTool modify("/usr/bin/ldapmodify", "#!/bin/sh\nkill -9 $$\n");
        EXPECT_EQ(VEXOLDAPUserSetPwd("bob", vexotest::kUserPassword, "Bob-Passw0rd"), LDAP_ERR_PASSWD_PARTIAL);
        EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_PASSWD_PARTIAL);
    }
    EXPECT_TRUE(passwdtest::CanBind(s.Uri(), s.UserDN("bob"), "Bob-Passw0rd"));
    EXPECT_EQ(Syslog::Count("User[bob] change NT-pwd failed[0]"), 1u) << Syslog::Dump();
    EXPECT_EQ(Value(s, s.UserDN("bob"), "sambaNTPassword"), vexotest::kUserNtHash);
    EXPECT_EQ(VEXOLDAPUserSetPwdComplete("bob"), 0) << Syslog::Dump();
    EXPECT_EQ(Value(s, s.UserDN("bob"), "sambaNTPassword"), passwdtest::NtHash("Bob-Passw0rd"));
    EXPECT_EQ(VEXOLDAPUserSetPwdComplete(NULL), 0);  // nothing owed any more

    Syslog::Clear();
    EXPECT_EQ(VEXOLDAPUserSetPwd("nobody", "x", "y"), -1);
    EXPECT_EQ(Syslog::Count("Can't get User DN[nobody]"), 1u) << Syslog::Dump();
}

TEST_F(SetPwd, NotJoined) {
    vexotest::Slapd &s = vexotest::Slapd::Shared();
    join::JoinSettings j = AdminJoin(s);
    j.nssSss = false;
    join::Joined joined(j);
    EXPECT_EQ(VEXOLDAPUserSetPwd("alice", vexotest::kUserPassword, kNewPassword), -1);
    EXPECT_EQ(VEXOLDAPIsAllowedChangePwd(), -1);
    EXPECT_EQ(Syslog::Count("LDAP is not binded"), 2u) << Syslog::Dump();
}

TEST_F(SetPwd, HostThatCannotBeBuiltCompletely) {
    // Joined, but the configured server does not answer: the type check fails.
    join::Joined joined({"127.0.0.1:1", "dc=example,dc=com", "cn=admin,dc=example,dc=com", "x"});
    EXPECT_EQ(VEXOLDAPUserSetPwd("alice", "a", "b"), -1);
    EXPECT_EQ(VEXOLDAPIsAllowedChangePwd(), -1);
    EXPECT_EQ(Syslog::Count("Get bind info failed"), 2u) << Syslog::Dump();
}

// The appliance's own make, publishing "localhost" as its provider.
class SetPwdOwnMake : public SetPwd {
protected:
    static void SetUpTestSuite() {
        vexotest::SlapdOptions o;
        o.vexoconf = true;
        o.users = 5;
        o.provider_addr = "localhost";
        server_ = new vexotest::Slapd(o);
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        SetPwd::SetUp();
        joined_ = std::make_unique<join::Joined>(AdminJoin(S()));
    }
    void TearDown() override {
        joined_.reset();
        SetPwd::TearDown();
    }
    static vexotest::Slapd &S() { return *server_; }
    static void Switch(const std::string &value) {
        const std::string dn = "cn=vexopwpolicy,cn=vexoconf," + S().BaseDN();
        if (value.empty())
            S().Apply("dn: " + dn + "\nchangetype: modify\ndelete: pwdVexoExpireChange\n");
        else
            S().Apply("dn: " + dn +
                      "\nchangetype: modify\nreplace: pwdVexoExpireChange\npwdVexoExpireChange: " + value + "\n");
    }
    std::unique_ptr<join::Joined> joined_;
    static vexotest::Slapd *server_;
};
vexotest::Slapd *SetPwdOwnMake::server_ = nullptr;

TEST_F(SetPwdOwnMake, LocalhostProviderKeepsTheConfiguredAddress) {
    Switch("TRUE");
    ASSERT_EQ(VEXOLDAPUserSetPwd("alice", vexotest::kUserPassword, kNewPassword), 0) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), S().UserDN("alice"), kNewPassword));
    EXPECT_EQ(Value(S(), S().UserDN("alice"), "sambaNTPassword"), kNewNtHash);
    EXPECT_FALSE(Syslog::Contains("VEXOLDAPModify failed to cnonfig policy")) << Syslog::Dump();
}

TEST_F(SetPwdOwnMake, PolicySwitch) {
    struct Case {
        const char *value;
        int allowed;
    };
    const Case cases[] = {{"TRUE", 0}, {"yes", 0}, {"FALSE", -1}, {"FALSEHOOD", -1}, {"", -1}};
    for (const Case &c : cases) {
        Switch(c.value);
        EXPECT_EQ(VEXOLDAPIsAllowedChangePwd(), c.allowed) << c.value;
    }
    Switch("TRUE");
}

TEST_F(SetPwdOwnMake, ResetMarkFollowsTheSwitch) {
    // The tool refuses (a fake), so the mark written before it stays visible.
    vexotest::FakeRecorder tool("/usr/bin/ldappasswd");
    tool.SetStatus(19);
    const std::string dn = S().UserDN("bob");
    Switch("FALSE");
    EXPECT_EQ(VEXOLDAPUserSetPwd("bob", vexotest::kUserPassword, kNewPassword), 19);
    EXPECT_EQ(Value(S(), dn, "pwdReset"), "");
    Switch("");
    EXPECT_EQ(VEXOLDAPUserSetPwd("bob", vexotest::kUserPassword, kNewPassword), 19);
    EXPECT_EQ(Value(S(), dn, "pwdReset"), "");
    Switch("TRUE");
    EXPECT_EQ(VEXOLDAPUserSetPwd("bob", vexotest::kUserPassword, kNewPassword), 19);
    EXPECT_EQ(Value(S(), dn, "pwdReset"), "TRUE");
    EXPECT_EQ(Syslog::Count("User[bob] change pwd failed[19]"), 3u) << Syslog::Dump();
    // The tool ran bound as the user, with the passwords in private files.
    const auto calls = tool.Calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::vector<std::string> &a = calls[2].argv;
    ASSERT_EQ(a.size(), 14u);
    EXPECT_EQ(a[5], dn);
    EXPECT_EQ(a[12], "--");
    EXPECT_EQ(a[13], dn);
    for (const std::string &arg : a) {
        EXPECT_EQ(arg.find(vexotest::kUserPassword), std::string::npos);
        EXPECT_EQ(arg.find(kNewPassword), std::string::npos);
    }
    S().Apply("dn: " + dn + "\nchangetype: modify\ndelete: pwdReset\n", false, true);
}

TEST_F(SetPwdOwnMake, ArgumentChecks) {
    struct Case {
        const char *user;
        const char *oldPw;
        const char *newPw;
        const char *condition;
    };
    const Case cases[] = {
        {nullptr, "a", "b", "((void *)0) != szUsername"},
        {"u", nullptr, "b", "((void *)0) != szOldPwd"},
        {"u", "a", nullptr, "NULL != szNewPwd"},
    };
    for (const Case &c : cases) {
        Syslog::Clear();
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOLDAPUserSetPwd(c.user, c.oldPw, c.newPw), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_EQ(Syslog::Count(std::string("Invaild Argument (") + c.condition + ")=[0]\n"), 1u) << Syslog::Dump();
    }
}

// Joined to a read-only consumer that publishes its provider: the reset mark,
// the change and the Samba update go to the provider and reach the consumer.
TEST_F(SetPwd, ChangeGoesToTheProviderAndReachesTheConsumer) {
    vexotest::ReplicaPair pair;
    join::Joined joined({pair.Consumer().HostPort(), pair.BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword});
    const std::string dn = pair.UserDN("alice");
    // Writes to the consumer itself are referred to the provider.
    EXPECT_EQ(pair.Consumer().Modify("dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: x\n"), 10);

    int ret = -2;
    passwdtest::WithDebug([&] { ret = VEXOLDAPUserSetPwd("alice", vexotest::kUserPassword, kNewPassword); });
    ASSERT_EQ(ret, 0) << Syslog::Dump();
    EXPECT_FALSE(Syslog::Contains("VEXOLDAPModify failed to cnonfig policy")) << Syslog::Dump();
    EXPECT_EQ(vexotest::ReplicaPair::Values(pair.Provider(), dn, "sambaNTPassword"),
              std::vector<std::string>{std::string("sambaNTPassword: ") + kNewNtHash});
    EXPECT_TRUE(pair.WaitReplicated(dn, "sambaNTPassword", kNewNtHash));
    EXPECT_TRUE(passwdtest::CanBind(pair.Consumer().Uri(), dn, kNewPassword));
    EXPECT_TRUE(passwdtest::LogFreeOf(kNewPassword)) << Syslog::Dump();
    // Debug keeps the LDIF files of the reset mark; nothing of a password in them.
    for (const std::string &n : passwdtest::NewTmpNames(before_)) {
        const std::string text = vexotest::ReadFile("/tmp/" + n);
        EXPECT_EQ(text.find(kNewNtHash), std::string::npos) << n;
        EXPECT_EQ(text.find(kNewPassword), std::string::npos) << n;
        ::unlink(("/tmp/" + n).c_str());
    }
}

}  // namespace
