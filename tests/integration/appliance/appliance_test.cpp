// The appliance for real: joins through the library, then the real SSSD,
// glibc NSS, PAM (pam_sss) and Samba's smbd run on what it wrote, against the
// real slapd, inside the sandbox (tests/support/appliance.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelbc_hash.h"
#include "support/appliance.h"
#include "support/files.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using vexotest::Appliance;
using vexotest::Slapd;

// A join of the shared directory over StartTLS (the server's certificate
// checked against /etc/ssl/certs, where the harness put the test CA).
// An empty bindDN joins anonymously.
int Join(const Slapd &ldap, const std::string &bindDN, const std::string &bindPW, const std::string &base = "") {
    VEXOLDAP_BIND_INFO *info = nullptr;
    if (VEXOLDAPBindInfoAlloc(&info) != 0) return -2;
    std::string host = ldap.HostPort(), b = base.empty() ? ldap.BaseDN() : base;
    info->szHost = host.c_str();
    info->szBaseDN = b.c_str();
    info->szBindDN = bindDN.empty() ? nullptr : bindDN.c_str();
    info->szBindPW = bindDN.empty() ? nullptr : bindPW.c_str();
    info->szSSL = "start_tls";
    int rc = VEXOLDAPBind(info);
    VEXOLDAPBindInfoFree(info);
    return rc;
}

class ApplianceTest : public ::testing::Test {
protected:
    // The directory, with a second domain for the moves between domains.
    static void SetUpTestSuite() { server_ = new Slapd({.second_domain = true}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        Appliance::StopDaemons();
        Appliance::Install();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", Appliance::Diagnostics().c_str());
        VEXOLDAPUnBind();
        Appliance::StopDaemons();
    }
    static Slapd *server_;
    Slapd &ldap_ = *server_;
};
Slapd *ApplianceTest::server_ = nullptr;

// Join, then name service and PAM through the real SSSD.
TEST_F(ApplianceTest, JoinResolvesUsersAndGroupsAndPamLogsIn) {
    ASSERT_EQ(Join(ldap_, vexotest::kReaderDN, vexotest::kReaderPassword), 0);
    ASSERT_TRUE(Appliance::SssdRunning());
    ASSERT_TRUE(Appliance::WaitForUser("alice", 10));

    struct Step {
        std::vector<std::string> argv;
        int status;
        std::vector<std::string> contains;
    };
    const Step steps[] = {
        {{"getent", "passwd", "alice"}, 0, {"alice:*:1001:100:Alice:/home/alice:/bin/bash"}},
        // Local groups come first ("files"): gid 100 is the host's "users".
        {{"id", "bob"}, 0, {"uid=1002(bob)", "gid=100(", "200(dev)"}},
        {{"getent", "group", "dev"}, 0, {"dev:*:200:bob"}},
        {{"getent", "group", "team01"}, 0, {"team01:*:2001:", "user0001", "user0011", "user0291"}},
        {{"getent", "group", "carol"}, 2, {}},
        {{"getent", "passwd", "no-such-user"}, 2, {}},
        {{"getent", "passwd", "root"}, 0, {"root:x:0:0:"}},  // local users still resolve
    };
    for (const Step &s : steps) {
        vexotest::ProcessResult r = vexotest::RunProcess(s.argv);
        EXPECT_EQ(r.status, s.status) << vexotest::JoinArgs(s.argv) << "\n" << r.out << r.err;
        for (const std::string &c : s.contains)
            EXPECT_NE(r.out.find(c), std::string::npos) << vexotest::JoinArgs(s.argv) << " lacks " << c << ":\n"
                                                        << r.out;
    }

    EXPECT_EQ(Appliance::PamLogin("alice", vexotest::kUserPassword), 0);
    EXPECT_NE(Appliance::PamLogin("alice", "wrong-password"), 0);
    EXPECT_NE(Appliance::PamLogin("nobody-here", vexotest::kUserPassword), 0);
}

// An anonymous join stores no secret; SSSD then reads the directory without
// a bind, and logins still bind as the user.
TEST_F(ApplianceTest, AnonymousJoinResolvesAndLogsIn) {
    ASSERT_EQ(Join(ldap_, "", ""), 0);
    EXPECT_FALSE(vexotest::PathExists("/usr/vexo/etc/private/ldap.secret"));
    ASSERT_TRUE(Appliance::WaitForUser("alice", 10));
    std::string copy = vexotest::ReadFile(std::string(vexotest::kApplianceRunDir) + "/sssd/sssd.conf");
    EXPECT_EQ(copy.find("ldap_default_authtok"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("ldap_default_bind_dn"), std::string::npos) << copy;
    EXPECT_EQ(Appliance::PamLogin("bob", vexotest::kUserPassword), 0);
    EXPECT_NE(Appliance::PamLogin("bob", "wrong-password"), 0);
}

// A secret file that does not decrypt: the adapter refuses to make SSSD's
// copy, so the start fails (and says why) instead of SSSD binding with
// something else; a secret that does decrypt brings it back.
TEST_F(ApplianceTest, UndecryptableSecretFailsTheStart) {
    ASSERT_EQ(Join(ldap_, vexotest::kReaderDN, vexotest::kReaderPassword), 0);
    const std::string secret = "/usr/vexo/etc/private/ldap.secret";
    const std::string good = vexotest::ReadFile(secret);
    for (const char *text : {"# secret_version=2\nAAAAnot-what-was-encrypted\n", "not a secret file\n"}) {
        vexotest::WriteFile(secret, text, 0600);
        vexotest::ProcessResult r = vexotest::RunProcess({"/usr/bin/systemctl", "restart", "sssd"});
        EXPECT_NE(r.status, 0) << text;
        EXPECT_FALSE(Appliance::SssdRunning()) << text;
    }
    EXPECT_NE(Appliance::Diagnostics().find("the bind secret cannot be decrypted"), std::string::npos);
    EXPECT_NE(
        vexotest::ReadFile(std::string(vexotest::kApplianceRunDir) + "/sssd/sssd.conf").find("ldap_default_authtok = "),
        std::string::npos)
        << "the earlier copy stays as it was";
    vexotest::WriteFile(secret, good, 0600);
    EXPECT_EQ(vexotest::RunProcess({"/usr/bin/systemctl", "start", "sssd"}).status, 0);
    EXPECT_TRUE(Appliance::WaitForUser("alice", 10));
}

// The adapter changes only the appliance's own keys: upstream SSSD's checker
// finds nothing else wrong in what the library wrote.
TEST_F(ApplianceTest, RuntimeCopyPassesSssdConfigCheck) {
    ASSERT_EQ(Join(ldap_, vexotest::kReaderDN, vexotest::kReaderPassword), 0);
    vexotest::ProcessResult r = Appliance::SssdConfigCheck();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Issues identified by validators: 0"), std::string::npos) << r.out;
    std::string copy = vexotest::ReadFile(std::string(vexotest::kApplianceRunDir) + "/sssd/sssd.conf");
    EXPECT_NE(copy.find("ldap_default_authtok_type = password\n"), std::string::npos);
    for (const char *key : {"vexo_secret", "\nssl =", "uidmap_", "gidmap_", "nss_nested_groups",
                            "ldap_auth_disable_tls_never_use_in_production"})
        EXPECT_EQ(copy.find(key), std::string::npos) << key;
    // On the library's own file the checker finds the appliance-only keys and
    // nothing else: those are exactly what the adapter drops.
    std::string dir = vexotest::MakeTempDir("vexo-sssd-check-");
    vexotest::MakeDirs(dir + "/conf.d");
    vexotest::WriteFile(dir + "/sssd.conf", vexotest::ReadFile("/etc/sssd/sssd.conf"), 0600);
    vexotest::ProcessResult raw = vexotest::RunProcess({"sssctl", "config-check", "-c", dir + "/sssd.conf"});
    vexotest::RemoveTree(dir);
    std::set<std::string> flagged;
    std::istringstream lines(raw.out);
    for (std::string l; std::getline(lines, l);) {
        size_t a = l.find("Attribute '");
        if (a == std::string::npos) {
            EXPECT_EQ(l.find("[rule/"), std::string::npos) << "another finding: " << l;
            continue;
        }
        a += 11;
        flagged.insert(l.substr(a, l.find('\'', a) - a));
    }
    EXPECT_EQ(flagged, (std::set<std::string>{"ssl", "uidmap_min", "uidmap_max", "gidmap_min", "gidmap_max",
                                              "nss_nested_groups", "ldap_auth_disable_tls_never_use_in_production"}))
        << raw.out;
    // Everything else as the library wrote it.
    std::string written = vexotest::ReadFile("/etc/sssd/sssd.conf");
    for (const char *line : {"ldap_tls_reqcert = demand\n", "ldap_tls_cacertdir = /etc/ssl/certs\n",
                             "ldap_id_use_start_tls = true\n", "ldap_group_nesting_level = 5\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line;
        EXPECT_NE(copy.find(line), std::string::npos) << line;
    }
}

// Puts a user's directory password back to the fixture's one.
void RestorePassword(const Slapd &ldap, const std::string &uid) {
    ldap.Apply("dn: " + ldap.UserDN(uid) +
               "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + vexotest::kUserPassword +
               "\n-\nreplace: sambaNTPassword\nsambaNTPassword: " + vexotest::kUserNtHash + "\n-\n");
}

// Samba on the directory: the library's Ldapsam mode, the real smbd and
// smbclient; then password changes through the library, checked by PAM and
// by Samba against the NT hash the library wrote.
TEST_F(ApplianceTest, PasswordChangesReachPamAndSamba) {
    const std::string oldpw = vexotest::kUserPassword, newpw = "N3w-Passw0rd!", adminpw = "Adm1n-Set-pw";
    struct Restore {
        const Slapd &l;
        ~Restore() { RestorePassword(l, "alice"); }
    } restore{ldap_};
    ASSERT_EQ(Join(ldap_, vexotest::kAdminDN, vexotest::kAdminPassword), 0);
    ASSERT_TRUE(Appliance::WaitForUser("alice", 10));
    ASSERT_NO_THROW(Appliance::StartSmbd());
    ASSERT_EQ(VEXOLDAPSetSMBSupportLdapsam(), 0);
    ASSERT_EQ(VEXOLDAPIsSMBSupportEnable(), LDAP_SMB_SUPPORT_LDAPSAM);
    ASSERT_TRUE(Appliance::SmbdRunning());

    vexotest::ProcessResult r = Appliance::SmbLogin("alice", oldpw);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("readme.txt"), std::string::npos) << r.out;
    EXPECT_NE(Appliance::SmbLogin("alice", "wrong-password").status, 0);

    // The user's own change: ldappasswd as alice, then the Samba hashes.
    ASSERT_EQ(VEXOLDAPUserSetPwd("alice", oldpw.c_str(), newpw.c_str()), 0);
    struct Check {
        std::string pw;
        bool accepted;
    };
    auto expect_only = [&](const std::string &good, const std::string &bad) {
        EXPECT_EQ(Appliance::PamLogin("alice", good), 0) << good;
        EXPECT_NE(Appliance::PamLogin("alice", bad), 0) << bad;
        vexotest::ProcessResult ok = Appliance::SmbLogin("alice", good);
        EXPECT_EQ(ok.status, 0) << good << "\n" << ok.out << ok.err;
        vexotest::ProcessResult no = Appliance::SmbLogin("alice", bad);
        EXPECT_NE(no.status, 0) << bad << "\n" << no.out;
        EXPECT_NE(no.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << no.out;
    };
    expect_only(newpw, oldpw);

    // The administrator's change: ldappasswd bound as the admin, then the
    // Samba half bound as the user with the password just set.
    {
        vexotest::HostRecord admin(ldap_.HostPort(), ldap_.BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword,
                                   LDAP_SSL_START_TLS);
        ASSERT_EQ(VEXOLDAPPasswd(&admin.h, ldap_.UserDN("alice").c_str(), adminpw.c_str()), 0);
        std::string dn = ldap_.UserDN("alice");
        vexotest::HostRecord self(ldap_.HostPort(), ldap_.BaseDN(), dn.c_str(), adminpw.c_str(), LDAP_SSL_START_TLS);
        ASSERT_EQ(VEXOLDAPSambaPasswd(&self.h, adminpw.c_str()), 0);
    }
    expect_only(adminpw, newpw);
}

// The attribute profile written through the library: after SSSD restarts on
// it, the old answers stay cached until the library's own expiry call; then
// SSSD answers with the new user filter and name attribute.
TEST_F(ApplianceTest, ProfileChangesWhatSssdReturnsAfterCacheExpiry) {
    ASSERT_EQ(Join(ldap_, vexotest::kReaderDN, vexotest::kReaderPassword), 0);
    ASSERT_TRUE(Appliance::WaitForUser("alice", 10));
    ASSERT_EQ(Appliance::Getent("passwd", "user0001").status, 0);

    KELBSzHash *filter = KELBCSzHashAlloc(16);
    KELBSzHash *map = KELBCSzHashAlloc(16);
    ASSERT_TRUE(filter && map);
    ASSERT_GE(KELBCSzHashSetValue(&filter, "passwd", "(&(objectClass=posixAccount)(loginShell=/bin/bash))"), 0);
    ASSERT_GE(KELBCSzHashSetValue(&map, "passwd uid", "givenName"), 0);
    int rc = VEXOLDAPSSSDProfileSet("/etc/sssd/conf.d/profile.conf", filter, map);
    KELBCSzHashFree(filter);
    KELBCSzHashFree(map);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(vexotest::RunProcess({"/usr/bin/systemctl", "restart", "sssd"}).status, 0);

    EXPECT_EQ(Appliance::Getent("passwd", "alice").status, 0) << "cached until expired";
    ASSERT_EQ(VEXOLDAPSSSDCacheExpire(), 0);

    struct Lookup {
        const char *name;
        int status;
        const char *line;
    };
    const Lookup lookups[] = {
        {"Alice", 0, "Alice:*:1001:100:Alice:/home/alice:/bin/bash"},  // the new name attribute
        {"Bob", 0, "Bob:*:1002:"},
        {"alice", 2, ""},      // the old name no longer
        {"User 0001", 2, ""},  // /bin/sh: outside the new filter
        {"user0001", 2, ""},
    };
    for (const Lookup &l : lookups) {
        vexotest::ProcessResult r = Appliance::Getent("passwd", l.name);
        EXPECT_EQ(r.status, l.status) << l.name << ": " << r.out;
        EXPECT_NE(r.out.find(l.line), std::string::npos) << l.name << ": " << r.out;
    }
    // A single user's expiry through the library works on the new profile too.
    EXPECT_EQ(VEXOLDAPSSSDCacheExpireUser("Alice"), 0);
    EXPECT_EQ(Appliance::Getent("passwd", "Alice").status, 0);
}

// Rejoin, a move to another domain and the leave, with Samba on the directory.
TEST_F(ApplianceTest, RejoinMoveToAnotherDomainAndLeave) {
    ASSERT_EQ(Join(ldap_, vexotest::kAdminDN, vexotest::kAdminPassword), 0);
    ASSERT_TRUE(Appliance::WaitForUser("alice", 10));
    ASSERT_NO_THROW(Appliance::StartSmbd());
    ASSERT_EQ(VEXOLDAPSetSMBSupportLdapsam(), 0);
    EXPECT_EQ(Appliance::SmbLogin("alice", vexotest::kUserPassword).status, 0);

    // The same domain again: still resolving, still the same users.
    ASSERT_EQ(Join(ldap_, vexotest::kAdminDN, vexotest::kAdminPassword), 0);
    EXPECT_TRUE(Appliance::WaitForUser("alice", 10));
    EXPECT_EQ(Appliance::Getent("passwd", "olga").status, 2);

    // Another domain: the first one is left (Samba back on local accounts,
    // smbd restarted on them), the new one's users resolve.
    ASSERT_EQ(Join(ldap_, vexotest::kAdminDN, vexotest::kAdminPassword, vexotest::kSecondBaseDN), 0);
    EXPECT_NE(vexotest::ReadFile("/etc/sssd/sssd.conf").find("[domain/example.org]"), std::string::npos);
    EXPECT_TRUE(Appliance::WaitForUser("olga", 10));
    EXPECT_NE(Appliance::Id("olga").out.find("3000(orgstaff)"), std::string::npos);
    EXPECT_EQ(Appliance::Getent("passwd", "alice").status, 2);
    EXPECT_EQ(Appliance::PamLogin("olga", vexotest::kUserPassword), 0);
    EXPECT_NE(Appliance::PamLogin("alice", vexotest::kUserPassword), 0);
    EXPECT_EQ(VEXOLDAPIsSMBSupportEnable(), LDAP_SMB_SUPPORT_DISABLE);
    EXPECT_TRUE(Appliance::SmbdRunning());
    EXPECT_NE(vexotest::ReadFile(std::string(vexotest::kApplianceRunDir) + "/samba/smb.conf")
                  .find("passdb backend = smbpasswd"),
              std::string::npos);
    vexotest::ProcessResult smb = Appliance::SmbLogin("alice", vexotest::kUserPassword);
    EXPECT_NE(smb.status, 0) << smb.out;
    EXPECT_NE(smb.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << smb.out;

    // The leave: nobody of the directory resolves, SSSD is stopped.
    ASSERT_EQ(VEXOLDAPUnBind(), 0);
    EXPECT_FALSE(Appliance::SssdRunning());
    EXPECT_EQ(Appliance::Getent("passwd", "olga").status, 2);
    EXPECT_EQ(Appliance::Getent("group", "orgstaff").status, 2);
    EXPECT_EQ(Appliance::Getent("passwd", "root").status, 0);
    EXPECT_NE(Appliance::PamLogin("olga", vexotest::kUserPassword), 0);
}

// The tool against the real parts: its bind check trusts what SSSD will
// (/etc/ssl/certs, "demand"), so a join SSSD could not use is refused before
// anything changes; with --no-check such a join goes through, SSSD comes up,
// nothing resolves, and the status says so from a real name-service lookup.
TEST_F(ApplianceTest, ToolRefusesJoinsSssdCannotUseAndStatusTellsResolution) {
    const std::string tool = VEXO_BINARY_DIR "/tools/vexoldap/vexoldap";
    std::string dir = vexotest::MakeTempDir("vexo-appliance-pw-");
    vexotest::WriteFile(dir + "/good", std::string(vexotest::kReaderPassword) + "\n", 0600);
    vexotest::WriteFile(dir + "/bad", "not-the-password\n", 0600);
    auto join = [&](const std::string &pwfile, std::vector<std::string> extra) {
        std::vector<std::string> argv{tool,     "join",         "--host",          ldap_.HostPort(),
                                      "--base", ldap_.BaseDN(), "--bind-dn",       vexotest::kReaderDN,
                                      "--ssl",  "start_tls",    "--password-file", dir + "/" + pwfile};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return vexotest::RunProcess(argv);
    };
    auto status = [&] { return vexotest::RunProcess({tool, "status"}).out; };
    struct Refusal {
        const char *what;
        const char *pwfile;
        bool ca_installed;
    };
    const Refusal refusals[] = {
        {"wrong bind password", "bad", true},
        // LDAPTLS_CACERT still names the CA, but /etc/ssl/certs does not hold it.
        {"certificate not verifiable against /etc/ssl/certs", "good", false},
    };
    auto snapshot = [] {
        std::string s;
        for (const char *f : {"/etc/sssd/sssd.conf", "/etc/nsswitch.conf", "/usr/vexo/etc/private/ldap.secret"})
            s += std::string(f) + (vexotest::PathExists(f) ? ":\n" + vexotest::ReadFile(f) : " absent\n");
        return s;
    };
    for (const Refusal &r : refusals) {
        std::string before = snapshot();
        if (!r.ca_installed) vexotest::RemoveSystemCa();
        vexotest::ProcessResult p = join(r.pwfile, {});
        vexotest::InstallSystemCa();
        EXPECT_NE(p.status, 0) << r.what << "\n" << p.out << p.err;
        EXPECT_NE(p.err.find("nothing was changed"), std::string::npos) << r.what << "\n" << p.err;
        EXPECT_EQ(snapshot(), before) << r.what;
        EXPECT_FALSE(Appliance::SssdRunning()) << r.what;
    }

    // --no-check with the wrong password: joined, SSSD running, nobody resolves.
    vexotest::ProcessResult p = join("bad", {"--no-check"});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_TRUE(Appliance::SssdRunning());
    EXPECT_EQ(Appliance::Getent("passwd", "alice").status, 2);
    std::string st = status();
    EXPECT_NE(st.find("directory users resolve: no"), std::string::npos) << st;

    // The right password: the status's lookup finds a directory user.
    p = join("good", {});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_TRUE(Appliance::WaitForUser("alice", 10));
    st = status();
    EXPECT_NE(st.find("directory users resolve: yes"), std::string::npos) << st;
    vexotest::RemoveTree(dir);
}

// scripts/setup installs the packages of the real parts without changing the
// machine: what libnss-sss and libpam-sss edit on install is put back byte for
// byte, and no service may start while packages are installed. Here apt-get
// and dpkg-query are stand-ins that play those edits (inside the sandbox).
TEST(Setup, PackageInstallLeavesNameServiceAndPamAsTheyWere) {
    const std::string bin = vexotest::MakeTempDir("vexo-setup-bin-");
    vexotest::WriteFile(bin + "/dpkg-query", "#!/bin/sh\nexit 1\n", 0755);  // nothing installed
    vexotest::WriteFile(bin + "/apt-get",
                        "#!/bin/sh\n"
                        "[ \"$1\" = update ] && exit 0\n"
                        "/usr/sbin/policy-rc.d; echo \"policy $?\" > " +
                            bin +
                            "/seen\n"
                            "sed -i 's/^passwd:.*/passwd: files sss/' /etc/nsswitch.conf\n"
                            "echo 'auth [success=1 default=ignore] pam_sss.so' >> /etc/pam.d/common-auth\n",
                        0755);
    vexotest::MakeDirs("/etc/pam.d");
    vexotest::WriteFile("/etc/nsswitch.conf", "passwd:         files systemd\ngroup: files\n", 0644);
    vexotest::WriteFile("/etc/pam.d/common-auth", "auth required pam_unix.so\n", 0644);
    ::unlink("/usr/sbin/policy-rc.d");
    vexotest::ProcessResult r = vexotest::RunProcess(
        {"env", "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin", VEXO_SOURCE_DIR "/scripts/setup"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(vexotest::ReadFile(bin + "/seen"), "policy 101\n") << "services were allowed to start";
    EXPECT_FALSE(vexotest::PathExists("/usr/sbin/policy-rc.d"));
    EXPECT_EQ(vexotest::ReadFile("/etc/nsswitch.conf"), "passwd:         files systemd\ngroup: files\n");
    EXPECT_EQ(vexotest::ReadFile("/etc/pam.d/common-auth"), "auth required pam_unix.so\n");
    vexotest::RemoveTree(bin);
}

}  // namespace
