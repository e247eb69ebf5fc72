// The 389 Directory Server test bed; see ds389_fixture.h.
#include "support/ds389_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/ldif_data.h"
#include "support/password_hash.h"
#include "support/process.h"
#include "support/sandbox_check.h"
#include "support/slapd_fixture.h"
#include "support/slapd_options.h"
#include "support/templates.h"
#include "support/tls_material.h"

namespace vexotest {
namespace {

// Runs a private 389 Directory Server on loopback ports and fills it with the tests' users and
// groups. The constructor does all the work: dscreate builds an instance, the test certificates
// are imported, ns-slapd is started as a child process, and once it answers, the entries are
// loaded through ldapmodify. Later searches and changes also go through the LDAP command-line
// tools, bound as the administrator with the password file in the temporary directory. A failure
// on the way collects the server's logs, stops the child and removes its directories before the
// exception reaches the caller.
constexpr char kDsAdminDN[] = "cn=Directory Manager";
constexpr char kDefaultsInf[] = "/usr/share/dirsrv/inf/defaults.inf";
constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// Only counts up, so every instance of this process gets a name of its own (vexotest1, vexotest2),
// even after an earlier one failed to start.
std::atomic<int> instances{0};

// dscreate asks systemd to start the instance unless its defaults say there
// is none; the sandbox's /usr is a private overlay, so the copy may change.
void WithoutSystemd() {
    // Once the text has been changed the search finds nothing, so later instances leave the file
    // alone.
    std::string text = ReadFile(kDefaultsInf);
    const std::string on = "with_systemd = 1";
    size_t at = text.find(on);
    if (at == std::string::npos) return;
    text.replace(at, on.size(), "with_systemd = 0");
    WriteFile(kDefaultsInf, text, 0644);
}

// Throws with the tool's full output. Start catches this around the dscreate and dsctl calls and
// passes the text to Fail, which adds the server's logs and cleans up.
void Must(const std::vector<std::string> &argv, const std::string &input = "") {
    ProcessResult r = RunProcess(argv, input);
    if (r.status != 0)
        throw std::runtime_error(JoinArgs(argv) + " failed (" + std::to_string(r.status) + "):\n" + r.out + r.err);
}

// A missing file gives an empty string, so the logs can be asked for at any stage of the start.
std::string Tail(const std::string &path, size_t n) {
    if (!PathExists(path)) return "";
    std::string t = ReadFile(path);
    return t.size() > n ? t.substr(t.size() - n) : t;
}

}  // namespace

std::string MachineName() {
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when it is
    // cut to 255 characters.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    return host;
}

Ds389::Ds389(Ds389Options options) : options_(options) {
    try {
        Start();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleanup has
        // to happen here. If Fail has already stopped the server, this second call finds pid_ at
        // -1 and dir_ empty.
        Stop();
        throw;
    }
}

Ds389::~Ds389() { Stop(); }

// The lock is held during construction, so threads that ask at the same time wait for one server.
// If the start throws, the pointer stays null and the next call tries again.
Ds389 &Ds389::Shared() {
    static std::mutex mu;
    static std::unique_ptr<Ds389> shared;
    std::lock_guard<std::mutex> lock(mu);
    if (!shared) shared = std::make_unique<Ds389>();
    return *shared;
}

std::string Ds389::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Ds389::LdapsHostPort() const { return "127.0.0.1:" + std::to_string(ldaps_port_); }
std::string Ds389::Uri() const { return "ldap://" + HostPort(); }
std::string Ds389::LdapsUri() const { return "ldaps://" + LdapsHostPort(); }
std::string Ds389::CaFile() const { return SharedTlsMaterial().ca_file; }
std::string Ds389::BaseDN() const { return kBaseDN; }
std::string Ds389::AdminDN() const { return kDsAdminDN; }
std::string Ds389::AdminPassword() const { return kAdminPassword; }
std::string Ds389::ReaderDN() const { return kReaderDN; }
std::string Ds389::ReaderPassword() const { return kReaderPassword; }
std::string Ds389::UsersDN() const { return std::string("ou=people,") + kBaseDN; }
std::string Ds389::GroupsDN() const { return std::string("ou=groups,") + kBaseDN; }
// The uid is escaped so that a comma or similar character in it stays part of the value and does
// not begin another DN component.
std::string Ds389::UserDN(const std::string &uid) const { return "uid=" + EscapeDnValue(uid) + "," + UsersDN(); }
std::string Ds389::GroupDN(const std::string &cn) const { return "cn=" + EscapeDnValue(cn) + "," + GroupsDN(); }
std::string Ds389::ReferralDN() const { return "ou=elsewhere," + UsersDN(); }
std::string Ds389::ReferralUri() const { return "ldap://127.0.0.1:1/ou=people,dc=example,dc=org"; }
// alice, bob, carol, dave, jose and the generated users.
int Ds389::PosixUsers() const { return 5 + options_.users; }
// staff, dev, empty, everyone.
int Ds389::PosixGroups() const { return 4; }

void Ds389::Start() {
    RequireSandbox("the 389 Directory Server test bed");
    // Set before anything is created, because Stop cleans up only in the process whose pid is
    // stored here.
    owner_ = getpid();
    now_ = std::time(nullptr);
    const TlsMaterial &tls = SharedTlsMaterial();
    InstallSystemCa();
    WithoutSystemd();
    instance_ = "vexotest" + std::to_string(++instances);
    dir_ = MakeTempDir("vexotest-ds389.");
    port_ = FreeLoopbackPort();
    // LDAP and LDAPS need separate ports, so the draw repeats while it returns the first one.
    do {
        ldaps_port_ = FreeLoopbackPort();
    } while (ldaps_port_ == port_);

    const std::string inf = dir_ + "/instance.inf";
    WriteFile(inf,
              LoadTemplate("ds389/instance.inf.in", {{"HOST", MachineName()},
                                                     {"INSTANCE", instance_},
                                                     {"PORT", std::to_string(port_)},
                                                     {"LDAPS_PORT", std::to_string(ldaps_port_)},
                                                     {"ADMIN_DN", kDsAdminDN},
                                                     {"ADMIN_PASSWORD", kAdminPassword},
                                                     {"BASE", kBaseDN}}),
              0600);
    try {
        Must({"dscreate", "from-file", inf});
    } catch (const std::exception &e) {
        Fail(e.what());
    }
    // The file holds the administrator's password and is not needed once the instance exists. If
    // dscreate fails, it goes with the temporary directory instead.
    unlink(inf.c_str());
    // The instance's own self-signed certificate names the machine only; the
    // test CA's names 127.0.0.1, localhost and the host name, and every client
    // of the tests trusts it. The import replaces Server-Cert.
    try {
        // Both imports come before the server is started, so ns-slapd presents the test
        // certificate from its first connection.
        Must({"dsctl", instance_, "tls", "import-ca", tls.ca_file, "vexotest-CA"});
        Must({"dsctl", instance_, "tls", "import-server-key-cert", tls.cert_file, tls.key_file});
    } catch (const std::exception &e) {
        Fail(e.what());
    }
    // Written without a line break: the LDAP tools take the whole file given with -y as the
    // password, so a trailing newline would make the bind fail.
    WriteFile(dir_ + "/admin.pw", kAdminPassword, 0600);
    // "-d 0" keeps ns-slapd in the foreground: its pid is the child's.
    MakeDirs("/run/dirsrv");
    MakeDirs("/run/lock/dirsrv/slapd-" + instance_);
    // The directories were just made by the user running the test; the server works as dirsrv and
    // must be able to write there.
    Must({"chown", "-R", "dirsrv:dirsrv", "/run/dirsrv", "/run/lock/dirsrv"});
    pid_ = SpawnProcess({"/usr/sbin/ns-slapd", "-D", "/etc/dirsrv/slapd-" + instance_, "-i",
                         "/run/dirsrv/slapd-" + instance_ + ".pid", "-d", "0"},
                        dir_ + "/ns-slapd.log");
    WaitReady();

    // Times are relative to now_, taken once at the start: SOON lies 259200 seconds (3 days) ahead
    // of it, EXPIRED 432000 seconds (5 days) behind.
    auto stamp = [this](long seconds) { return LdapTime(now_ + seconds); };
    try {
        Apply(LoadTemplate("ds389/policy.ldif.in", {}));
        std::string ldif =
            LoadTemplate("ds389/organisation.ldif.in", {{"BASE", kBaseDN},
                                                        {"USER_PASSWORD", kUserPassword},
                                                        {"USER_HASH", SshaHash(kUserPassword)},
                                                        {"READER_HASH", SshaHash(kReaderPassword)},
                                                        {"READER_LIMIT", std::to_string(options_.reader_size_limit)},
                                                        {"REFERRAL", ReferralUri()},
                                                        {"SOON", stamp(3 * 86400)},
                                                        {"EXPIRED", stamp(-5 * 86400)}});
        std::string members;
        // For n = 7 the user gets uidNumber 10007 and primary group 1000, which is the group
        // "everyone" added below. Each record opens with a newline, because a blank line is what
        // separates LDIF records. With no generated users the loop adds nothing, and "everyone" is
        // still created, without members.
        for (int n = 1; n <= options_.users; ++n) {
            const std::string uid = GeneratedUid(n), num = uid.substr(4);
            ldif += "\ndn: uid=" + uid + "," + UsersDN() +
                    "\nchangetype: add\nobjectClass: top\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                    "uid: " +
                    uid + "\ncn: User " + num + "\nsn: " + num + "\ngecos: User " + num +
                    "\nuidNumber: " + std::to_string(10000 + n) + "\ngidNumber: 1000\nhomeDirectory: /home/" + uid +
                    "\nloginShell: /bin/sh\n";
            members += "memberUid: " + uid + "\n";
        }
        ldif += "\ndn: cn=everyone," + GroupsDN() +
                "\nchangetype: add\nobjectClass: top\nobjectClass: posixGroup\ncn: everyone\ngidNumber: 1000\n" +
                members;
        // The records carry their own "changetype: add", so -a is not needed. The last argument
        // sends the ManageDsaIT control, which makes the server treat a referral entry as an
        // ordinary one.
        Apply(ldif, false, true);
    } catch (const std::exception &e) {
        Fail(e.what());
    }
}

// Polls until the server answers an administrator's bind and search, so a return also shows that
// the password file works. It ends early if the child exits, and otherwise fails after the
// timeout.
void Ds389::WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    std::string last;
    for (;;) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its pid may be given to another process; clearing
            // it keeps Stop from signalling that one.
            pid_ = -1;
            Fail("ns-slapd ended while starting (wait status " + std::to_string(st) + ")");
        }
        ProcessResult r = RunProcess({"ldapsearch", "-x", "-LLL", "-H", Uri(), "-D", kDsAdminDN, "-y",
                                      dir_ + "/admin.pw", "-s", "base", "-b", "", "namingContexts"});
        if (r.status == 0) return;
        last = r.err;
        // Checked only after an attempt has failed, so the server is asked at least once. Fail
        // throws, which is what ends the loop.
        if (std::chrono::steady_clock::now() > deadline) Fail("ns-slapd does not answer: " + last);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ldapmodify stops at the first record the server refuses, and the records before it stay applied.
// Without add, each record needs its own changetype line.
void Ds389::Apply(const std::string &ldif, bool add, bool manage_dsa_it) const {
    std::vector<std::string> argv{"ldapmodify", "-x", "-H", Uri(), "-D", kDsAdminDN, "-y", dir_ + "/admin.pw"};
    if (add) argv.push_back("-a");
    if (manage_dsa_it) argv.push_back("-M");
    ProcessResult r = RunProcess(argv, ldif);
    if (r.status != 0) {
        throw std::runtime_error("ldapmodify failed (" + std::to_string(r.status) + "):\n" + r.out.substr(0, 4000) +
                                 r.err);
    }
}

// Runs as the directory manager, whom access rules do not restrict, so a test sees what is stored
// and not what a user may read. Wrapping is off to keep each value on one line. A missing base
// throws, while a filter that matches nothing returns an empty string.
std::string Ds389::Search(const std::string &base, const std::string &filter, const std::vector<std::string> &attrs,
                          const std::string &scope) const {
    std::vector<std::string> argv{"ldapsearch", "-x", "-LLL",     "-o",  "ldif-wrap=no",     "-H",
                                  Uri(),        "-D", kDsAdminDN, "-y",  dir_ + "/admin.pw", "-b",
                                  base,         "-s", scope,      filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    ProcessResult r = RunProcess(argv);
    if (r.status != 0)
        throw std::runtime_error(JoinArgs(argv) + " failed (" + std::to_string(r.status) + "):\n" + r.err);
    return r.out;
}

// Counts from the present, not from now_, so it stays right late in a long run. A negative value
// puts the expiry in the past: -60 means it ran out a minute ago.
void Ds389::SetPasswordExpiry(const std::string &uid, long seconds) const {
    Apply("dn: " + UserDN(uid) + "\nchangetype: modify\nreplace: passwordExpirationTime\npasswordExpirationTime: " +
          LdapTime(std::time(nullptr) + seconds) + "\n");
}

std::string Ds389::Log() const {
    std::string out;
    if (!dir_.empty()) out += Tail(dir_ + "/ns-slapd.log", 4000);
    if (!instance_.empty()) out += Tail("/var/log/dirsrv/slapd-" + instance_ + "/errors", 4000);
    return out;
}

void Ds389::Fail(const std::string &what) {
    // The logs have to be read before Stop, which deletes the directories they lie in.
    std::string log = Log();
    Stop();
    throw std::runtime_error("389 Directory Server fixture: " + what +
                             (log.empty() ? "" : "\n--- server output:\n" + log));
}

// Can be called more than once and on a half-built instance. The server is stopped first so that
// it no longer writes into the directories being removed.
void Ds389::Stop() {
    if (owner_ != getpid()) return;  // forked children leave the server alone
    StopChild(pid_, kStopTimeout);
    pid_ = -1;
    if (!instance_.empty()) {
        const std::string s = "slapd-" + instance_;
        for (const std::string &d :
             {"/etc/dirsrv/" + s, "/var/lib/dirsrv/" + s, "/var/log/dirsrv/" + s, "/run/lock/dirsrv/" + s})
            try {
                // Each removal has its own try, so one that fails does not keep the rest from
                // being removed, and nothing is thrown out of the destructor.
                RemoveTree(d);
            } catch (...) {
            }
    }
    if (!dir_.empty()) {
        try {
            RemoveTree(dir_);
        } catch (...) {
        }
        dir_.clear();
    }
}

}  // namespace vexotest
