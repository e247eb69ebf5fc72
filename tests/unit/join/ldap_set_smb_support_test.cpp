// Samba integration: the three modes on smb.conf's global section, the mode
// read back from the file, Samba's password tool fed on its standard input,
// the two Samba services restarted after every change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;

// Runs the three Samba mode setters on an appliance's smb.conf and compares the whole file, the
// service restarts and the password tool's input with what is expected. Joined supplies what the
// ldapsam mode draws on: SSSD's settings and the stored bind password. The mode is then read back
// from smb.conf itself, so a test can set it by writing that file. Comparisons with this list also
// fix the order, smbd before nmbd.
const std::vector<std::string> kRestarts = {"try-restart pkg-vexosamba-smbd", "try-restart pkg-vexosamba-nmbd"};

class SmbSupport : public ::testing::Test {
protected:
    // The log and the error code are cleared after the appliance is built, so what its setup
    // leaves there does not count against a test.
    void SetUp() override {
        app_ = std::make_unique<join::Appliance>();
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { app_.reset(); }
    // The joined directory's settings as the SDK reads them, and the stored password.
    void Joined(const std::string &ssl, const std::string &uri) {
        // The caller picks the URI and the ssl value. The search base and bind DN are fixed and
        // come back in smb.conf as "ldap suffix" and "ldap admin dn".
        WriteFile(join::kSssdConf,
                  "[sssd]\ndomains = corp.test\n\n[domain/corp.test]\nldap_uri = " + uri +
                      "\nldap_search_base = dc=corp,dc=test\nldap_default_bind_dn = cn=admin,dc=corp,dc=test\nssl = " +
                      ssl + "\n",
                  0644);
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(0, VEXOLDAPSecretSet("bind pw"));
    }
    std::unique_ptr<join::Appliance> app_;
};

// The first call finds the file already in the wanted state: the text stays byte for byte the
// same, yet both services are restarted. The second shows that missing keys are appended to the
// global section, the back end first.
TEST_F(SmbSupport, DisableSetsTheLocalBackEndAndRestartsSamba) {
    ASSERT_EQ(0, VEXOLDAPSetSMBSupportDisable());
    EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
    EXPECT_EQ(kRestarts, app_->systemctl.Calls());
    EXPECT_EQ(LDAP_SMB_SUPPORT_DISABLE, VEXOLDAPIsSMBSupportEnable());
    WriteFile(join::kSmbConf, "[global]\n\tworkgroup = W\n", 0644);
    ASSERT_EQ(0, VEXOLDAPSetSMBSupportDisable());
    EXPECT_EQ("[global]\n\tworkgroup = W\n\tpassdb backend = smbpasswd\n\tencrypt passwords = yes\n",
              ReadFile(join::kSmbConf));
}

// One directory setup and what it must become in smb.conf. sslLine is a complete line with its tab
// and newline, so an empty one adds nothing to the expected text.
struct LdapsamCase {
    const char *ssl;
    const char *uri;
    const char *sslLine;               // "" when "ldap ssl" is absent
    const char *backendUri = nullptr;  // the URI as the back end holds it; nullptr: as stored
};

TEST_F(SmbSupport, LdapsamWritesTheDirectoryKeysByMode) {
    const LdapsamCase cases[] = {
        {"yes", "ldaps://dir.corp.test:636", ""},
        {"no", "ldap://dir.corp.test", "\tldap ssl = Off\n"},
        {"start_tls", "ldap://dir.corp.test:389", "\tldap ssl = start tls\n"},
        // A server list as the join stores it for SSSD: Samba takes it quoted, blank-separated.
        {"start_tls", "ldap://a.corp.test, ldap://b.corp.test:3389", "\tldap ssl = start tls\n",
         "\"ldap://a.corp.test ldap://b.corp.test:3389\""},
    };
    for (const LdapsamCase &c : cases) {
        // Puts the original text back, so that keys written by the previous case cannot hide a
        // missing one.
        WriteFile(join::kSmbConf, std::string(join::kSmbText), 0644);
        Joined(c.ssl, c.uri);
        app_->systemctl.Clear();
        ASSERT_EQ(0, VEXOLDAPSetSMBSupportLdapsam()) << c.ssl << Syslog::Dump();
        EXPECT_EQ(std::string("# Samba of the appliance\n[global]\n\tworkgroup = WORKGROUP\n") +
                      "\tpassdb backend = multi:smbpasswd,ldapsam:" + (c.backendUri ? c.backendUri : c.uri) +
                      "\n\tencrypt passwords = yes\n\tldap admin dn = cn=admin,dc=corp,dc=test\n" + c.sslLine +
                      "\tldap suffix = dc=corp,dc=test\n\tldap passwd sync = yes\n\tvexo ldap support = yes\n"
                      "\n[share]\n\tpath = /share\n",
                  ReadFile(join::kSmbConf))
            << c.ssl;
        EXPECT_EQ(kRestarts, app_->systemctl.Calls()) << c.ssl;
        EXPECT_EQ(LDAP_SMB_SUPPORT_LDAPSAM, VEXOLDAPIsSMBSupportEnable());
    }
    // Disable takes every directory key away again and keeps the rest.
    ASSERT_EQ(0, VEXOLDAPSetSMBSupportDisable());
    EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
}

TEST_F(SmbSupport, TheBindPasswordReachesSambaOnlyOnItsStandardInput) {
    Joined("no", "ldap://dir.corp.test");
    ASSERT_EQ(0, VEXOLDAPSetSMBSupportLdapsam());
    auto calls = app_->smbpasswd.Calls();
    // Stops the test before calls[0] is read from an empty list.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"/usr/local/bin/smbpasswd", "-s", "-W"}), calls[0].argv);
    // The password is sent twice, each time ended by a newline.
    EXPECT_EQ("bind pw\nbind pw\n", calls[0].input);
    for (const auto &kv : calls[0].env) EXPECT_EQ(std::string::npos, kv.second.find("bind pw")) << kv.first;
    for (const auto &l : Syslog::Lines()) EXPECT_EQ(std::string::npos, l.text.find("bind pw")) << l.text;
}

TEST_F(SmbSupport, LdapsamWithoutAStoredPasswordDoesNothing) {
    Joined("no", "ldap://dir.corp.test");
    // Passing null removes the secret that Joined has just stored, while SSSD's settings stay.
    ASSERT_EQ(0, VEXOLDAPSecretSet(nullptr));
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportLdapsam());
    EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
    // The missing password is noticed before any side effect: unlike a failed edit of smb.conf, it
    // does not even restart Samba.
    EXPECT_TRUE(app_->systemctl.Calls().empty());
    EXPECT_TRUE(app_->smbpasswd.Calls().empty());
    EXPECT_TRUE(Syslog::Lines().empty()) << Syslog::Dump();
    ::unlink(join::kSssdConf);
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportLdapsam());
    EXPECT_TRUE(app_->systemctl.Calls().empty());
}

// The protocol key is new and goes to the end of the section, while "encrypt passwords" is changed
// where it stands. That "no" is also what makes the file read back as PAM mode.
TEST_F(SmbSupport, PamTakesClearTextPasswordsAndSmbOne) {
    ASSERT_EQ(0, VEXOLDAPSetSMBSupportPAM());
    EXPECT_EQ(
        "# Samba of the appliance\n[global]\n\tworkgroup = WORKGROUP\n\tpassdb backend = smbpasswd\n"
        "\tencrypt passwords = no\n\tserver max protocol = NT1\n\n[share]\n\tpath = /share\n",
        ReadFile(join::kSmbConf));
    EXPECT_EQ(kRestarts, app_->systemctl.Calls());
    EXPECT_EQ(LDAP_SMB_SUPPORT_PAM, VEXOLDAPIsSMBSupportEnable());
}

TEST_F(SmbSupport, NoGlobalSectionFailsEveryModeButRestartsSamba) {
    WriteFile(join::kSmbConf, "[share]\n\tpath = /share\n", 0644);
    // Needed for the ldapsam call below, which without settings and password would give up before
    // it reaches smb.conf.
    Joined("no", "ldap://dir.corp.test");
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportDisable());
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportPAM());
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportLdapsam());
    // One line per mode; the text is matched letter by letter, so it must follow the SDK's message
    // exactly.
    EXPECT_EQ(3u, Syslog::Count("KELBCFileSetSection error [no glbal section]!!"));
    EXPECT_FALSE(Syslog::Contains("VEXOSMBAdvConfSet failed"));  // 0x0700 is not reported
    // Three failed calls with two restarts each. The password tool ran once, for ldapsam, although
    // that edit failed as well.
    EXPECT_EQ(6u, app_->systemctl.Calls().size());
    EXPECT_EQ(1u, app_->smbpasswd.Calls().size());
    EXPECT_EQ("[share]\n\tpath = /share\n", ReadFile(join::kSmbConf));
    ::unlink(join::kSmbConf);
    // A missing file is a different failure from a missing section and is logged with its own
    // code.
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportDisable());
    EXPECT_TRUE(Syslog::Contains("VEXOSMBConfGlobalGet failed.[0x0900 "));
}

// A child process takes the lock and keeps it while the parent tries to edit. The edit is given up
// and the call fails, but the restarts still happen.
TEST_F(SmbSupport, ABusyLockSkipsTheEditOnly) {
    // The parent blocks on this pipe until the child reports whether it has the lock, so the edit
    // cannot start too early.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int ok = KELBCFileLock(0x46, 10) == 0;
        (void)!write(ready[1], &ok, sizeof ok);
        // Keeps the child, and with it the lock, alive until the parent kills it.
        pause();
        _exit(0);
    }
    int ok = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof ok), read(ready[0], &ok, sizeof ok));
    ASSERT_TRUE(ok);
    WriteFile(join::kSmbConf, "[global]\n\tpassdb backend = tdbsam\n", 0644);
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportDisable());
    kill(holder, SIGKILL);
    // Reaps the child, so no zombie is left behind.
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ("[global]\n\tpassdb backend = tdbsam\n", ReadFile(join::kSmbConf));
    EXPECT_TRUE(Syslog::Contains("Lock file failed.[0x0B00 ")) << Syslog::Dump();
    EXPECT_EQ(kRestarts, app_->systemctl.Calls());
}

// The body of a global section and the mode it must be read as.
struct ModeCase {
    const char *global;
    int mode;
};

// "encrypt passwords = no" decides first, in either case of letters: the first row names ldapsam
// too and is still PAM. Next comes ldapsam in the back end, again whatever its case. Anything
// else, including a missing key, is the disabled mode.
TEST_F(SmbSupport, ModeIsDerivedFromTheFile) {
    const ModeCase cases[] = {
        {"\tencrypt passwords = no\n\tpassdb backend = multi:smbpasswd,ldapsam:ldap://x\n", LDAP_SMB_SUPPORT_PAM},
        {"\tencrypt passwords = No\n\tpassdb backend = smbpasswd\n", LDAP_SMB_SUPPORT_PAM},
        {"\tencrypt passwords = yes\n\tpassdb backend = multi:smbpasswd,ldapsam:ldap://x\n", LDAP_SMB_SUPPORT_LDAPSAM},
        {"\tencrypt passwords = yes\n\tpassdb backend = smbpasswd\n", LDAP_SMB_SUPPORT_DISABLE},
        {"\tpassdb backend = smbpasswd\n", LDAP_SMB_SUPPORT_DISABLE},
        // Ldapsam only when the back end names it: no back end line is
        // Samba's local default (tdbsam), as is any other local back end.
        {"\t# passdb backend = smbpasswd\n", LDAP_SMB_SUPPORT_DISABLE},
        {"\tworkgroup = WORKGROUP\n", LDAP_SMB_SUPPORT_DISABLE},
        {"\tpassdb backend = tdbsam\n", LDAP_SMB_SUPPORT_DISABLE},
        {"\tpassdb backend = ldapsam:ldap://dir.test\n", LDAP_SMB_SUPPORT_LDAPSAM},
        {"\tpassdb backend = multi:smbpasswd,LDAPSAM:ldaps://dir.test\n", LDAP_SMB_SUPPORT_LDAPSAM},
    };
    for (const ModeCase &c : cases) {
        WriteFile(join::kSmbConf, std::string("[global]\n") + c.global, 0644);
        EXPECT_EQ(c.mode, VEXOLDAPIsSMBSupportEnable()) << c.global;
    }
    ::unlink(join::kSmbConf);
    // No file is answered with a mode, not with -1.
    EXPECT_EQ(LDAP_SMB_SUPPORT_DISABLE, VEXOLDAPIsSMBSupportEnable()) << "no smb.conf";
}

}  // namespace
