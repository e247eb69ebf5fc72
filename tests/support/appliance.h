// The appliance around the library for real, inside the sandbox: the real
// SSSD, glibc NSS through the nsswitch.conf the library writes, PAM through
// pam_sss, and Samba's smbd, all running on what the library wrote.
//
//   vexotest::Slapd& ldap = vexotest::Slapd::Shared();
//   vexotest::Appliance box;                 // templates, stand-ins, links, CA
//   ... VEXOLDAPBind(&info) ...              // starts the real sssd
//   EXPECT_TRUE(box.WaitForUser("alice"));
//   EXPECT_EQ(box.PamLogin("alice", "Passw0rd1"), 0);
//
// What it installs (every path lies in the sandbox's private overlays):
//   /usr/bin/systemctl          tests/sandbox/fakes/appliance-systemctl, which
//                               starts and stops the real sssd and smbd by pid
//                               file after the adapter made their runtime copies
//   /usr/local/libexec/vexo-appliance/vexo-runtime-conf   the adapter
//                               (tests/sandbox/adapter/runtime_conf.cpp)
//   /usr/bin/sss_cache          link to Debian's /usr/sbin/sss_cache
//   /usr/local/bin/smbpasswd    link to Debian's /usr/bin/smbpasswd
//   /etc.defaults/sssd/sssd.conf.template, /etc/sssd/conf.d/profile.conf,
//   /etc/samba/smb.conf (share "data"), /etc/nsswitch.conf (files only),
//   /etc/pam.d/vexo-login (pam_sss)
//   the test CA in /etc/ssl/certs with its hash link, so that SSSD's
//   "ldap_tls_cacertdir /etc/ssl/certs" with "demand" trusts the test servers.
// The destructor stops the daemons.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace vexotest {

inline constexpr const char *kApplianceSystemctlDir = "/run/appliance-systemctl";
inline constexpr const char *kApplianceRunDir = "/run/vexo-appliance";
inline constexpr const char *kPamService = "vexo-login";
inline constexpr const char *kSambaShare = "data";
inline constexpr const char *kSambaDomainSid = "S-1-5-21-1000-2000-3000";

class Appliance {
public:
    Appliance();   // Install()
    ~Appliance();  // StopDaemons()
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Puts the files above in place (again). Throws std::runtime_error.
    static void Install();
    // Stops sssd and smbd if they run, and forgets the stand-in's state.
    static void StopDaemons();

    static bool SssdRunning();
    static bool SmbdRunning();
    // Gives Samba the directory domain's SID and starts smbd the way the
    // appliance's boot does (the library itself only try-restarts it).
    static void StartSmbd();

    // getent DB [KEY]; status 0 found, 2 not found.
    static ProcessResult Getent(const std::string &db, const std::string &key = "");
    static ProcessResult Id(const std::string &user);
    // Polls `getent passwd USER` until it is found (true) or `seconds` pass.
    static bool WaitForUser(const std::string &user, double seconds = 15);
    // Polls until `getent passwd USER` finds nothing (true) or `seconds` pass.
    static bool WaitUserGone(const std::string &user, double seconds = 15);
    // pamtester vexo-login USER authenticate, the password on its standard
    // input; its exit status (0 accepted).
    static int PamLogin(const std::string &user, const std::string &password);
    // smbclient //127.0.0.1/data as USER, the password in an owner-only
    // authentication file (never an argument); lists the share.
    static ProcessResult SmbLogin(const std::string &user, const std::string &password);
    // sssctl config-check on the runtime copy the adapter made.
    static ProcessResult SssdConfigCheck();
    // The stand-in's calls ("verb unit" lines) and the daemons' logs, for failure messages.
    static std::string Diagnostics();
};

}  // namespace vexotest
