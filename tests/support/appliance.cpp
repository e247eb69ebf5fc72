// The appliance for real inside the sandbox; see appliance.h.
#include "support/appliance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/sandbox_check.h"
#include "support/slapd_fixture.h"
#include "support/tls_material.h"

namespace vexotest {
namespace {

constexpr const char *kSssdTemplateText =
    "# SSSD configuration of the appliance\n"
    "[sssd]\n"
    "config_file_version = 2\n"
    "services = nss, pam\n"
    "domains = example.com\n"
    "\n"
    "[nss]\n"
    "filter_users = root\n"
    "filter_groups = root\n"
    "\n"
    "[pam]\n"
    "\n"
    "[domain/example.com]\n"
    "id_provider = ldap\n"
    "auth_provider = ldap\n"
    "chpass_provider = ldap\n"
    "ldap_schema = rfc2307\n"
    "ldap_uri = ldap://ldap.example.com\n"
    "ldap_search_base = dc=example,dc=com\n"
    "cache_credentials = false\n"
    "enumerate = false\n"
    "ldap_network_timeout = 3\n"
    "ldap_opt_timeout = 5\n";

// The passdb backend starts as plain smbpasswd. The adapter rewrites only a value that begins with
// "multi:smbpasswd,ldapsam:", so this line reaches smbd unchanged until the library has written
// its own.
constexpr const char *kSmbConfText =
    "[global]\n"
    // A standalone server's own SAM domain carries its NetBIOS name: EXAMPLE,
    // the test directory's sambaDomainName.
    "\tworkgroup = WORKGROUP\n"
    "\tnetbios name = EXAMPLE\n"
    "\tserver role = standalone server\n"
    "\tsecurity = user\n"
    "\tpassdb backend = smbpasswd\n"
    "\tencrypt passwords = yes\n"
    "\tinterfaces = lo\n"
    "\tbind interfaces only = yes\n"
    "\tsmb ports = 445\n"
    "\tdisable netbios = yes\n"
    "\tload printers = no\n"
    "\tprintcap name = /dev/null\n"
    "\tdisable spoolss = yes\n"
    "\tlog file = /var/log/samba/log.%m\n"
    "\n"
    "[data]\n"
    "\tpath = /var/lib/vexo-share\n"
    "\tread only = no\n";

constexpr const char *kPamText =
    "# pam_sss alone: a directory login through SSSD\n"
    "auth     required pam_sss.so\n"
    "account  required pam_sss.so\n"
    "password required pam_sss.so\n"
    "session  required pam_permit.so\n";

// The path needs a slash, since the part before the last one is created as directories:
// "/usr/bin/sss_cache" gives "/usr/bin". The old entry is unlinked because symlink() refuses an
// existing name, and Install may run again.
void Link(const std::string &target, const std::string &path) {
    MakeDirs(path.substr(0, path.rfind('/')));
    ::unlink(path.c_str());
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path + " to " + target);
}

// Reads the pid from the first line of the file and looks the process up in /proc. A missing or
// empty file counts as not running.
bool Alive(const std::string &pidfile) {
    if (!PathExists(pidfile)) return false;
    std::string pid = ReadFile(pidfile);
    pid = pid.substr(0, pid.find_first_of("\r\n"));
    if (pid.empty()) return false;
    std::string stat;
    try {
        stat = ReadFile("/proc/" + pid + "/stat");
    } catch (const std::exception &) {
        // A pid file can outlive its process; then there is no /proc entry to read.
        return false;
    }
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // search takes the last ") ". In "412 (smbd) S 1" the letter after it is S, a live process; Z
    // is a zombie, which has ended and only waits to be reaped.
    size_t p = stat.rfind(") ");
    return p != std::string::npos && stat.compare(p + 2, 1, "Z") != 0;
}

// For steps that have to succeed. The checks call RunProcess directly instead, because there a
// failing status is an answer for the test.
void Tool(const std::vector<std::string> &argv) {
    ProcessResult r = RunProcess(argv);
    if (r.status != 0) throw std::runtime_error(JoinArgs(argv) + ": " + r.out + r.err);
}

}  // namespace

Appliance::Appliance() { Install(); }
// An exception leaving a destructor would end the whole test program, so a failed stop is dropped
// here.
Appliance::~Appliance() {
    try {
        StopDaemons();
    } catch (...) {
    }
}

void Appliance::Install() {
    // Has to come first: what follows overwrites system files such as /usr/bin/systemctl and
    // /etc/nsswitch.conf.
    RequireSandbox("the appliance harness");
    std::string fake = std::string(VEXOTEST_SANDBOX_DIR) + "/fakes/appliance-systemctl";
    WriteFile("/usr/bin/systemctl", ReadFile(fake), 0755);
    Link(VEXOTEST_RUNTIME_CONF, "/usr/local/libexec/vexo-appliance/vexo-runtime-conf");
    Link("/usr/sbin/sss_cache", "/usr/bin/sss_cache");
    Link("/usr/bin/smbpasswd", "/usr/local/bin/smbpasswd");

    MakeDirs("/etc.defaults/sssd");
    WriteFile("/etc.defaults/sssd/sssd.conf.template", kSssdTemplateText, 0644);
    MakeDirs("/etc/sssd/conf.d");
    WriteFile("/etc/sssd/conf.d/profile.conf", "[domain/example.com]\n", 0644);
    MakeDirs("/etc/samba");
    WriteFile("/etc/samba/smb.conf", kSmbConfText, 0644);
    // With "files" as the only source, getent finds no directory user until this file names SSSD
    // as well.
    WriteFile("/etc/nsswitch.conf",
              "passwd:         files\ngroup:          files\nshadow:         files\nhosts:          files\n", 0644);
    WriteFile(std::string("/etc/pam.d/") + kPamService, kPamText, 0644);
    for (const char *d : {"/var/lib/sss/db", "/var/lib/sss/mc", "/var/lib/sss/pipes/private", "/var/lib/sss/pubconf",
                          "/var/lib/sss/gpo_cache", "/var/log/sssd", "/var/lib/samba/private", "/var/cache/samba",
                          "/var/log/samba", "/run/samba", "/var/lib/vexo-share"})
        MakeDirs(d);
    ::chmod("/var/lib/vexo-share", 01777);
    WriteFile("/var/lib/vexo-share/readme.txt", "the appliance's share\n", 0644);
    InstallSystemCa();
}

void Appliance::StopDaemons() {
    if (PathExists("/usr/bin/systemctl")) {
        RunProcess({"/usr/bin/systemctl", "stop", "sssd"});
        RunProcess({"/usr/bin/systemctl", "stop", "pkg-vexosamba-smbd"});
    }
    RemoveTree(kApplianceSystemctlDir);
}

bool Appliance::SssdRunning() { return Alive("/run/sssd.pid"); }
bool Appliance::SmbdRunning() { return Alive("/run/samba/smbd.pid"); }

// The SID is stored before the start, so smbd comes up with the directory domain's SID already in
// place.
void Appliance::StartSmbd() {
    Tool({"net", "-s", "/etc/samba/smb.conf", "setlocalsid", kSambaDomainSid});
    Tool({"/usr/bin/systemctl", "start", "pkg-vexosamba-smbd"});
}

// An empty key lists the whole database. The template sets "enumerate = false", and under that
// setting SSSD leaves directory users out of such a list, so look them up by name.
ProcessResult Appliance::Getent(const std::string &db, const std::string &key) {
    std::vector<std::string> argv{"getent", db};
    if (!key.empty()) argv.push_back(key);
    return RunProcess(argv);
}

ProcessResult Appliance::Id(const std::string &user) { return RunProcess({"id", user}); }

// Looks up first and checks the clock afterwards, so even a wait of 0 seconds makes one attempt.
bool Appliance::WaitForUser(const std::string &user, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (Getent("passwd", user).status == 0) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Any non-zero getent status ends this wait, not just the 2 for a missing key.
bool Appliance::WaitUserGone(const std::string &user, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (Getent("passwd", user).status != 0) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int Appliance::PamLogin(const std::string &user, const std::string &password) {
    return RunProcess({"pamtester", kPamService, user, "authenticate"}, password + "\n").status;
}

ProcessResult Appliance::SmbLogin(const std::string &user, const std::string &password) {
    std::string dir = MakeTempDir("vexo-smbauth-");
    std::string auth = dir + "/auth";
    WriteFile(auth, "username = " + user + "\npassword = " + password + "\n", 0600);
    ProcessResult r;
    try {
        r = RunProcess({"smbclient", std::string("//127.0.0.1/") + kSambaShare, "-A", auth, "-m", "SMB3", "-c", "ls"});
    } catch (...) {
        // The directory holds the password in a file, so it is also removed when running smbclient
        // throws.
        RemoveTree(dir);
        throw;
    }
    RemoveTree(dir);
    return r;
}

// Needs the runtime copy, which exists only after the adapter has run for sssd.
ProcessResult Appliance::SssdConfigCheck() {
    return RunProcess({"sssctl", "config-check", "-c", std::string(kApplianceRunDir) + "/sssd/sssd.conf"});
}

std::string Appliance::Diagnostics() {
    std::string out;
    for (const char *f : {"/run/vexo-appliance/sssd/conf.d/profile.conf", "/etc/sssd/conf.d/profile.conf",
                          "/run/appliance-systemctl/calls", "/run/appliance-systemctl/sssd.log",
                          "/run/appliance-systemctl/pkg-vexosamba-smbd.log", "/var/log/sssd/sssd.log",
                          "/var/log/sssd/sssd_example.com.log", "/var/log/samba/log.smbd"}) {
        if (!PathExists(f)) continue;
        std::string text = ReadFile(f);
        // Keeps the end of a long log, where the latest messages are: of 10000 bytes, the first
        // 6000 are cut.
        if (text.size() > 4000) text = text.substr(text.size() - 4000);
        out += std::string("---- ") + f + "\n" + text;
    }
    return out;
}

}  // namespace vexotest
