// The appliance state a join through the tool needs inside the sandbox: the
// SSSD template under /etc.defaults, SSSD's profile, the name-service switch,
// Samba's configuration, SSSD's cache directories, a service manager that
// remembers which units run (tests/sandbox/fakes/join-systemctl) and
// recording sss_cache and smbpasswd. The destructor removes what a join left.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/sandbox_check.h"

namespace clitest {

inline constexpr const char *kSssdConf = "/etc/sssd/sssd.conf";
inline constexpr const char *kSecretFile = "/usr/vexo/etc/private/ldap.secret";
inline constexpr const char *kSystemctlCalls = "/run/join-systemctl/calls";

inline constexpr const char *kSssdTemplate =
    "[sssd]\n"
    "config_file_version = 2\n"
    "services = nss, pam\n"
    "domains = example.com\n"
    "\n"
    "[nss]\n"
    "filter_users = root\n"
    "\n"
    "[domain/example.com]\n"
    "id_provider = ldap\n"
    "auth_provider = ldap\n"
    "ldap_schema = rfc2307\n"
    "cache_credentials = true\n";

class Appliance {
public:
    Appliance() {
        vexotest::RequireSandbox("clitest::Appliance");
        vexotest::MakeDirs("/etc.defaults/sssd");
        vexotest::WriteFile("/etc.defaults/sssd/sssd.conf.template", kSssdTemplate, 0644);
        vexotest::MakeDirs("/etc/sssd/conf.d");
        ::unlink(kSssdConf);
        vexotest::WriteFile("/etc/sssd/conf.d/profile.conf", "[domain/example.com]\n", 0644);
        vexotest::WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n",
                            0644);
        vexotest::MakeDirs("/etc/samba");
        vexotest::WriteFile("/etc/samba/smb.conf",
                            "[global]\n\tworkgroup = WORKGROUP\n\tpassdb backend = smbpasswd\n"
                            "\tencrypt passwords = yes\n",
                            0644);
        vexotest::RemoveTree("/var/lib/sss");
        vexotest::MakeDirs("/var/lib/sss/db");
        vexotest::MakeDirs("/var/lib/sss/mc");
        vexotest::RemoveTree("/run/join-systemctl");
    }
    ~Appliance() {
        ::unlink(kSssdConf);
        ::unlink(kSecretFile);
    }
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // "verb unit" of every systemctl call so far.
    std::vector<std::string> SystemctlCalls() const {
        return vexotest::PathExists(kSystemctlCalls) ? Lines(vexotest::ReadFile(kSystemctlCalls))
                                                     : std::vector<std::string>{};
    }

    vexotest::FakeTool systemctl{"/usr/bin/systemctl",
                                 vexotest::ReadFile(VEXO_SOURCE_DIR "/tests/sandbox/fakes/join-systemctl")};
    vexotest::FakeRecorder sssCache{"/usr/bin/sss_cache"};
    vexotest::FakeRecorder smbpasswd{"/usr/local/bin/smbpasswd"};
};

}  // namespace clitest
