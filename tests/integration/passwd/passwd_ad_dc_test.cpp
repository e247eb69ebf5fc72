// The password change on a real Active Directory domain controller (Samba
// 4.17, tests/support/samba_dc_fixture.h), which has no password modify
// operation: the user's own change deletes the old unicodePwd and adds the
// new one in one modify, the administrator's reset replaces it, both over
// TLS; without TLS nothing is sent. A refused change reports AD's own
// result and words, never those of a later bind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "integration/passwd/passwd_test_util.h"
#include "support/host_record.h"
#include "support/joined_appliance.h"
#include "support/samba_dc_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::SambaDc;
using vexotest::Syslog;

constexpr char kOld[] = "Passw0rd1";

SambaDc &Ad() { return SambaDc::Shared(); }

// A simple bind over StartTLS ("Who am I?" is unknown to Samba: a root DSE read binds).
bool Binds(const std::string &dn, const std::string &pw) {
    const std::string dir = vexotest::MakeTempDir("adbind.");
    vexotest::WriteFile(dir + "/pw", pw, 0600);
    const int st = vexotest::RunProcess({"ldapsearch", "-x", "-LLL", "-ZZ", "-H", Ad().Uri(), "-D", dn, "-y",
                                         dir + "/pw", "-s", "base", "-b", "", "1.1"})
                       .status;
    vexotest::RemoveTree(dir);
    return st == 0;
}

class PasswdAdDc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Ad(); }
    void SetUp() override { Syslog::Clear(); }
    void TearDown() override {
        joined_.reset();
        EXPECT_TRUE(passwdtest::LogFreeOf(kOld)) << Syslog::Dump();
        for (const char *pw : {"Ad-Own-Chang3", "Ad-Reset-Pw9"}) EXPECT_TRUE(passwdtest::LogFreeOf(pw));
    }
    void Join(const std::string &ssl) {
        joined_.reset();
        joined_ = std::make_unique<join::Joined>(
            join::JoinSettings{Ad().HostPort(), Ad().BaseDN(), Ad().ReaderDN(), Ad().ReaderPassword(), ssl});
    }
    static int Reset(const std::string &dn, const char *pw) {
        vexotest::HostRecord admin(Ad().HostPort(), Ad().BaseDN(), Ad().AdminDN().c_str(), Ad().AdminPassword().c_str(),
                                   LDAP_SSL_START_TLS);
        return VEXOLDAPPasswd(&admin.h, dn.c_str(), pw);
    }
    std::unique_ptr<join::Joined> joined_;
};

TEST_F(PasswdAdDc, OwnChangeResetAndRefusals) {
    Join("start_tls");
    const std::string dn = Ad().UserDN("bob");
    // The user's own change through unicodePwd.
    ASSERT_EQ(VEXOLDAPUserSetPwd("bob", kOld, "Ad-Own-Chang3"), 0) << Syslog::Dump();
    EXPECT_TRUE(Binds(dn, "Ad-Own-Chang3"));
    // (Samba accepts the previous password for a while: "old password allowed period".)
    EXPECT_EQ(Syslog::Count("unicodePwd instead"), 1u) << Syslog::Dump();

    // AD's own refusals: result 19 and its words; the password stays.
    struct Case {
        const char *what;
        const char *current;
        const char *next;
        int result;
        const char *words;
    };
    const Case cases[] = {
        {"shorter than minPwdLength", "Ad-Own-Chang3", "Sh0rt", 19, "the password is too short"},
        {"in the history", "Ad-Own-Chang3", kOld, 19, "already used (in history)"},
        {"wrong current password", "Wr0ng-Current", "Never-Set-Pw1", 49, "data 52e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VEXOLDAPErrReset();
        EXPECT_EQ(VEXOLDAPUserSetPwd("bob", c.current, c.next), c.result) << Syslog::Dump();
        EXPECT_EQ(VEXOLDAPErrGet(), c.result);
        EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find(c.words), std::string::npos)
            << VEXOLDAPErrGetDiagnostic();
        if (c.result == 19) {
            EXPECT_EQ(std::string(VEXOLDAPErrGetDiagnostic()).find("52e"), std::string::npos)
                << "a later bind's words: " << VEXOLDAPErrGetDiagnostic();
        }
        EXPECT_TRUE(Binds(dn, "Ad-Own-Chang3"));
    }

    // The administrator's reset replaces unicodePwd.
    ASSERT_EQ(Reset(dn, "Ad-Reset-Pw9"), 0) << Syslog::Dump();
    EXPECT_TRUE(Binds(dn, "Ad-Reset-Pw9"));
    ASSERT_EQ(Reset(dn, kOld), 0);
}

// Without TLS the change is refused before any password leaves: nothing of
// the operation or of unicodePwd is sent.
TEST_F(PasswdAdDc, WithoutTlsNothingIsSent) {
    Join("no");
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPUserSetPwd("alice", kOld, "Ad-Own-Chang3"), LDAP_ERR_PASSWD_NEEDS_TLS) << Syslog::Dump();
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_PASSWD_NEEDS_TLS);
    EXPECT_STREQ(VEXOLDAPErrGetString(LDAP_ERR_PASSWD_NEEDS_TLS, nullptr), "ldap_passwd_needs_tls");
    EXPECT_TRUE(Binds(Ad().UserDN("alice"), kOld));
    vexotest::HostRecord admin(Ad().HostPort(), Ad().BaseDN(), Ad().AdminDN().c_str(), Ad().AdminPassword().c_str(),
                               LDAP_SSL_NONE);
    EXPECT_EQ(VEXOLDAPPasswd(&admin.h, Ad().UserDN("alice").c_str(), "Ad-Reset-Pw9"), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_PASSWD_NEEDS_TLS);
    EXPECT_TRUE(Binds(Ad().UserDN("alice"), kOld));
}

}  // namespace
