// The password change on a real 389 Directory Server (tests/support/
// ds389_fixture.h): the user's own change and the administrator's reset go
// through the password modify operation over StartTLS; 389's own refusals
// (its password syntax checks, TLS required for the operation) come back as
// its own result and text; its users are no Samba accounts, so nothing else
// is written and nothing is owed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "integration/passwd/passwd_test_util.h"
#include "support/ds389_fixture.h"
#include "support/host_record.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::Ds389;
using vexotest::Syslog;

constexpr char kOld[] = "Passw0rd1";

Ds389 &Ds() { return Ds389::Shared(); }

class PasswdDs389 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Ds(); }
    void SetUp() override { Syslog::Clear(); }
    void TearDown() override {
        joined_.reset();
        EXPECT_TRUE(passwdtest::LogFreeOf(kOld)) << Syslog::Dump();
    }
    void Join(const std::string &ssl) {
        joined_.reset();
        joined_ = std::make_unique<join::Joined>(
            join::JoinSettings{Ds().HostPort(), Ds().BaseDN(), Ds().ReaderDN(), Ds().ReaderPassword(), ssl});
    }
    static void Restore(const std::string &uid) {
        Ds().Apply("dn: " + Ds().UserDN(uid) + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + kOld +
                   "\n");
    }
    std::unique_ptr<join::Joined> joined_;
};

TEST_F(PasswdDs389, OwnChangeResetAndRefusals) {
    Join("start_tls");
    const std::string dn = Ds().UserDN("alice");
    // The user's own change: one write, nothing else follows, nothing owed.
    ASSERT_EQ(VEXOLDAPUserSetPwd("alice", kOld, "Dir389-New-Pw1"), 0) << Syslog::Dump();
    EXPECT_EQ(VEXOLDAPErrGet(), 0);
    EXPECT_TRUE(passwdtest::CanBind(Ds().Uri(), dn, "Dir389-New-Pw1"));
    EXPECT_FALSE(passwdtest::CanBind(Ds().Uri(), dn, kOld));
    EXPECT_FALSE(vexotest::PathExists("/usr/vexo/etc/private/vexoldap_passwd") &&
                 !vexotest::RunProcess({"ls", "-A", "/usr/vexo/etc/private/vexoldap_passwd"}).out.empty());

    // 389's own refusals: the result it sent and its words, nothing changed.
    struct Case {
        const char *what;
        const char *next;
        int result;
        const char *words;
    };
    const Case cases[] = {
        // 389 answers the operation with these words whatever the rule;
        // the rule itself goes to its error log.
        {"shorter than passwordMinLength", "Sh0rt", 19, "Failed to update password"},
        {"holds the user's name", "alice-Secret-9", 19, "Failed to update password"},
        {"in the history", kOld, 19, "Failed to update password"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VEXOLDAPErrReset();
        EXPECT_EQ(VEXOLDAPUserSetPwd("alice", "Dir389-New-Pw1", c.next), c.result) << Syslog::Dump();
        EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find(c.words), std::string::npos)
            << VEXOLDAPErrGetDiagnostic();
        EXPECT_TRUE(passwdtest::CanBind(Ds().Uri(), dn, "Dir389-New-Pw1"));
    }

    // The administrator's reset (the Directory Manager, over StartTLS).
    {
        vexotest::HostRecord admin(Ds().HostPort(), Ds().BaseDN(), Ds().AdminDN().c_str(), Ds().AdminPassword().c_str(),
                                   LDAP_SSL_START_TLS);
        ASSERT_EQ(VEXOLDAPPasswd(&admin.h, dn.c_str(), "Admin-Set-Pw7"), 0) << Syslog::Dump();
    }
    EXPECT_TRUE(passwdtest::CanBind(Ds().Uri(), dn, "Admin-Set-Pw7"));
    Restore("alice");
}

// Without TLS 389 refuses the operation itself: its own result and words.
TEST_F(PasswdDs389, WithoutTlsTheServersOwnRefusal) {
    Join("no");
    VEXOLDAPErrReset();
    const int rc = VEXOLDAPUserSetPwd("bob", kOld, "Plain-Conn-Pw3");
    EXPECT_EQ(rc, 13) << Syslog::Dump();  // confidentialityRequired
    EXPECT_EQ(VEXOLDAPErrGet(), 13);
    EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find("secure connection"), std::string::npos)
        << VEXOLDAPErrGetDiagnostic();
    EXPECT_TRUE(passwdtest::CanBind(Ds().Uri(), Ds().UserDN("bob"), kOld));
}

}  // namespace
