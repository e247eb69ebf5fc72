// The appliance around a join, inside the sandbox, in the two states the
// tests start from.
//
// Before a join (Appliance): the SSSD template under /etc.defaults, SSSD's
// profile directory, the name-service switch, Samba's configuration, SSSD's
// cache directories, a stateful service manager
// (tests/sandbox/fakes/join-systemctl), recording sss_cache and smbpasswd
// fakes and real plug-in executables (tests/sandbox/fakes/join-plugin) that
// log what they were told.
//
//   vexotest::join::Appliance app;     // fresh files, fakes installed
//   ... VEXOLDAPBind(&info) or "vexoldap join ..." ...
//   app.systemctl.Calls()              // "enable sssd", "start sssd", ...
//   app.plugins.Lines()                // "10-first dirsvs_join before RESULT=0 ..."
//
// Joined to a directory (Joined): SSSD's main configuration names the domain
// and its settings, the bind password is in the encrypted secret file, the
// name-service switch uses "sss" and a recording systemctl answers.
//
//   vexotest::join::Joined joined({ldap.HostPort(), ldap.BaseDN(), ldap.AdminDN(), ldap.AdminPassword()});
//
// Both undo what they wrote in their destructors.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelbc_crypt.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "vexosdk_config.h"

namespace vexotest::join {

inline constexpr const char *kSssdConf = "/etc/sssd/sssd.conf";
inline constexpr const char *kSssdTemplate = "/etc.defaults/sssd/sssd.conf.template";
inline constexpr const char *kProfile = "/etc/sssd/conf.d/profile.conf";
inline constexpr const char *kNsswitch = "/etc/nsswitch.conf";
inline constexpr const char *kSmbConf = "/etc/samba/smb.conf";
inline constexpr const char *kSecret = "/usr/vexo/etc/private/ldap.secret";
inline constexpr const char *kPluginDir = "/usr/vexo/plugin/dirsvs";
inline constexpr const char *kPluginLog = "/run/join-plugins.log";
inline constexpr const char *kSystemctlDir = "/run/join-systemctl";

// The SSSD template as the appliance installs it.
inline constexpr const char *kTemplateText =
    "# SSSD configuration of the appliance\n"
    "[sssd]\n"
    "config_file_version = 2\n"
    "services = nss, pam\n"
    "domains = example.com\n"
    "\n"
    "[nss]\n"
    "filter_users = root\n"
    "\n"
    "[pam]\n"
    "offline_credentials_expiration = 2\n"
    "\n"
    "[domain/example.com]\n"
    "id_provider = ldap\n"
    "auth_provider = ldap\n"
    "ldap_schema = rfc2307\n"
    "ldap_uri = ldap://ldap.example.com\n"
    "ldap_search_base = dc=example,dc=com\n"
    "ldap_tls_cert = /old/client.crt\n"
    "cache_credentials = true\n"
    "enumerate = true\n";

inline constexpr const char *kNsswitchText =
    "# /etc/nsswitch.conf\n"
    "passwd:         files winbind\n"
    "group:          files winbind\n"
    "shadow:         files\n"
    "hosts:          files dns\n";

inline constexpr const char *kSmbText =
    "# Samba of the appliance\n"
    "[global]\n"
    "\tworkgroup = WORKGROUP\n"
    "\tpassdb backend = smbpasswd\n"
    "\tencrypt passwords = yes\n"
    "\n"
    "[share]\n"
    "\tpath = /share\n";

inline constexpr const char *kProfileText =
    "[domain/example.com]\n"
    "ldap_user_name = uid\n"
    "ldap_group_member = memberUid\n";

inline std::string SourceFile(const std::string &relative) {
    return vexotest::ReadFile(std::string(VEXO_SOURCE_DIR) + "/" + relative);
}

inline void Remove(const std::string &path) { ::unlink(path.c_str()); }

inline mode_t Mode(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The sandbox overlays /etc, /usr and /var/lib but has no /etc.defaults: the
// test program then moves into a private root (a tmpfs holding every top-level
// entry of "/" again, bound recursively) that has one. Nothing of the host changes.
inline void EnsureDefaultsRoot() {
    static bool done = false;
    if (done) return;
    vexotest::RequireSandbox("join::EnsureDefaultsRoot");
    struct stat st {};
    if (::stat("/etc.defaults", &st) == 0) {
        done = true;
        return;
    }
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd failed");
    const std::string root = "/run/vexo-join-root";
    vexotest::MakeDirs(root);
    if (::mount("vexo-join-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        throw std::runtime_error("cannot mount the private root: " + std::string(std::strerror(errno)));
    DIR *d = ::opendir("/");
    if (!d) throw std::runtime_error("cannot list /");
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string &n : names) {
        std::string src = "/" + n, dst = root + "/" + n;
        if (::lstat(src.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t len = ::readlink(src.c_str(), target, sizeof target - 1);
            if (len < 0) continue;
            target[len] = '\0';
            if (::symlink(target, dst.c_str()) != 0) throw std::runtime_error("symlink " + dst);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ::mkdir(dst.c_str(), st.st_mode & 07777);
        } else {
            vexotest::WriteFile(dst, "", 0600);
        }
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            throw std::runtime_error("cannot bind " + src + ": " + std::strerror(errno));
    }
    ::mkdir((root + "/etc.defaults").c_str(), 0755);
    if (::chdir(root.c_str()) != 0 || ::chroot(".") != 0 || ::chdir(cwd) != 0)
        throw std::runtime_error("cannot enter the private root: " + std::string(std::strerror(errno)));
    done = true;
}

// A service manager that remembers which units run (tests/sandbox/fakes/join-systemctl).
class Systemctl {
public:
    Systemctl() : tool_("/usr/bin/systemctl", Script()) {
        vexotest::RemoveTree(kSystemctlDir);
        vexotest::MakeDirs(std::string(kSystemctlDir) + "/active");
        vexotest::MakeDirs(std::string(kSystemctlDir) + "/enabled");
    }
    ~Systemctl() {
        try {
            vexotest::RemoveTree(kSystemctlDir);
        } catch (...) {
        }
    }
    // Every call as "verb unit", in order; the queries ("is-active",
    // "is-enabled") only when asked.
    std::vector<std::string> Calls(bool withIsActive = false) const {
        std::string path = std::string(kSystemctlDir) + "/calls";
        if (!vexotest::PathExists(path)) return {};
        std::vector<std::string> out;
        for (const std::string &l : Lines(vexotest::ReadFile(path)))
            if (withIsActive || (l.rfind("is-active ", 0) != 0 && l.rfind("is-enabled ", 0) != 0)) out.push_back(l);
        return out;
    }
    void Clear() { Remove(std::string(kSystemctlDir) + "/calls"); }
    // The verb exits with status for the unit.
    void Fail(const std::string &verb, const std::string &unit, int status = 1) {
        vexotest::WriteFile(std::string(kSystemctlDir) + "/fail." + verb + "." + unit, std::to_string(status));
    }
    void Heal(const std::string &verb, const std::string &unit) {
        Remove(std::string(kSystemctlDir) + "/fail." + verb + "." + unit);
    }
    // The verb never returns for the unit, until Unhang.
    void Hang(const std::string &verb, const std::string &unit) {
        vexotest::WriteFile(std::string(kSystemctlDir) + "/hang." + verb + "." + unit, "");
    }
    void Unhang(const std::string &verb, const std::string &unit) {
        Remove(std::string(kSystemctlDir) + "/hang." + verb + "." + unit);
    }
    // Starting the unit succeeds but it never comes up.
    void NeverActive(const std::string &unit) { vexotest::WriteFile(std::string(kSystemctlDir) + "/dead." + unit, ""); }
    void SetActive(const std::string &unit, bool on) {
        std::string path = std::string(kSystemctlDir) + "/active/" + unit;
        if (on) {
            vexotest::WriteFile(path, "");
        } else {
            Remove(path);
        }
    }
    bool Active(const std::string &unit) const {
        return vexotest::PathExists(std::string(kSystemctlDir) + "/active/" + unit);
    }
    bool Enabled(const std::string &unit) const {
        return vexotest::PathExists(std::string(kSystemctlDir) + "/enabled/" + unit);
    }

private:
    static std::string Script() { return SourceFile("tests/sandbox/fakes/join-systemctl"); }
    vexotest::FakeTool tool_;
};

// Real plug-in executables that log what they were told (tests/sandbox/fakes/join-plugin).
class Plugins {
public:
    Plugins() {
        created_ = vexotest::MakeDirs(kPluginDir);
        std::string script = SourceFile("tests/sandbox/fakes/join-plugin");
        for (const char *name : {"20-second", "10-first"}) {
            std::string path = std::string(kPluginDir) + "/" + name;
            vexotest::WriteFile(path, script, 0755);
            ::chmod(path.c_str(), 0755);
        }
        vexotest::WriteFile(std::string(kPluginDir) + "/30-not-executable", script, 0644);
        Clear();
    }
    ~Plugins() {
        try {
            vexotest::RemoveTree(kPluginDir);
            for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
            Remove(kPluginLog);
        } catch (...) {
        }
    }
    // One line per plug-in run: "<name> <action> <phase> <NAME>=<value> ..." (arguments sorted).
    std::vector<std::string> Lines() const {
        if (!vexotest::PathExists(kPluginLog)) return {};
        return join::Lines(vexotest::ReadFile(kPluginLog));
    }
    void Clear() { Remove(kPluginLog); }

private:
    std::vector<std::string> created_;
};

// A fresh appliance state: template, profile, name-service switch, Samba,
// caches; no SSSD configuration, no secret; fakes installed.
class Appliance {
public:
    Appliance() {
        EnsureDefaultsRoot();
        vexotest::MakeDirs("/etc.defaults/sssd");
        vexotest::WriteFile(kSssdTemplate, kTemplateText, 0644);
        vexotest::MakeDirs("/etc/sssd/conf.d");
        Remove(kSssdConf);
        vexotest::WriteFile(kProfile, kProfileText, 0644);
        vexotest::WriteFile(kNsswitch, kNsswitchText, 0644);
        vexotest::MakeDirs("/etc/samba");
        vexotest::WriteFile(kSmbConf, kSmbText, 0644);
        vexotest::MakeDirs("/usr/vexo/etc/private/vexoldap");
        ::chmod("/usr/vexo/etc/private", 0700);
        Remove(kSecret);
        for (const char *f :
             {"/usr/vexo/etc/private/ldap_user", "/usr/vexo/etc/private/ldap_group",
              "/usr/vexo/etc/private/vexoldap//db.ldap_user", "/usr/vexo/etc/private/vexoldap//db.ldap_group"})
            vexotest::WriteFile(f, "old\n", 0600);
        vexotest::RemoveTree("/var/lib/sss");
        vexotest::MakeDirs("/var/lib/sss/db/sub");
        vexotest::MakeDirs("/var/lib/sss/mc");
        vexotest::WriteFile("/var/lib/sss/db/cache_example.com.ldb", "cache", 0600);
        vexotest::WriteFile("/var/lib/sss/db/sub/config.ldb", "cache", 0600);
        vexotest::WriteFile("/var/lib/sss/mc/passwd", "cache", 0600);
    }
    ~Appliance() {
        for (const char *f : {kSssdConf, kSecret}) Remove(f);
    }
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    Systemctl systemctl;
    vexotest::FakeRecorder sssCache{"/usr/bin/sss_cache"};
    vexotest::FakeRecorder smbpasswd{"/usr/local/bin/smbpasswd"};
    Plugins plugins;
};

// What Joined writes: the server, the base and the bind account.
struct JoinSettings {
    std::string hostPort;  // "127.0.0.1:PORT"
    std::string baseDN;
    std::string bindDN;
    std::string bindPW;
    std::string ssl = "no";
    bool nssSss = true;  // the name-service switch uses sss
};

// The appliance joined to a test directory, as the SDK reads it.
class Joined {
public:
    explicit Joined(const JoinSettings &s) {
        vexotest::RequireSandbox("join::Joined");
        vexotest::MakeDirs("/etc/sssd");
        vexotest::WriteFile(SDK_SSSD_CONF,
                            "[sssd]\ndomains = example.com\nservices = nss, pam\n\n[domain/example.com]\n"
                            "id_provider = ldap\nldap_uri = ldap://" +
                                s.hostPort + "\nldap_search_base = " + s.baseDN +
                                "\nldap_default_bind_dn = " + s.bindDN + "\nssl = " + s.ssl + "\n",
                            0600);
        vexotest::MakeDirs("/usr/vexo/etc/private");
        char text[2048];
        if (!KELBCCryptSzEncrypt(s.bindPW.c_str(), text, sizeof text)) throw std::runtime_error("encrypt failed");
        vexotest::WriteFile(SDK_LDAP_SECRET_FILE, std::string(SDK_LDAP_SECRET_VERSION_LINE) + "\n" + text + "\n", 0600);
        vexotest::WriteFile("/etc/nsswitch.conf",
                            std::string("passwd: files") + (s.nssSss ? " sss" : "") + "\ngroup: files" +
                                (s.nssSss ? " sss" : "") + "\n",
                            0644);
        systemctl_ = std::make_unique<vexotest::FakeRecorder>("/usr/bin/systemctl");
    }
    ~Joined() {
        systemctl_.reset();
        ::unlink(SDK_SSSD_CONF);
        ::unlink(SDK_LDAP_SECRET_FILE);
    }
    Joined(const Joined &) = delete;
    Joined &operator=(const Joined &) = delete;

private:
    std::unique_ptr<vexotest::FakeRecorder> systemctl_;
};

}  // namespace vexotest::join
