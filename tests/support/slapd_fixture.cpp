/*
 * Runs a private slapd on loopback ports with a directory of its own. The start writes the
 * configuration from a template, loads each suffix offline with slapadd, spawns the server and
 * polls it until an admin search succeeds; the loading has to come before the spawn because it
 * writes the database files directly. Changes and searches then go through the OpenLDAP command
 * line tools, bound as the admin with a password file from that directory. An error in a start
 * step that reaches Fail() is thrown together with the server's log, and Stop() acts only in the
 * process that did the start.
 */
#include "support/slapd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/password_hash.h"
#include "support/process.h"
#include "support/sandbox_check.h"
#include "support/templates.h"
#include "support/tls_material.h"

namespace vexotest {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// An empty result adds no restriction. The other two differ in reach: disallow bind_anon turns
// away the anonymous bind itself, while require authc demands an authenticated client before
// directory operations, so a client that never binds is stopped too.
std::string AnonymousDirective(Anonymous a) {
    switch (a) {
    case Anonymous::kRead:
        return "";
    case Anonymous::kBindRefused:
        return "disallow bind_anon";
    case Anonymous::kAuthRequired:
        return "require authc";
    }
    return "";
}

// The reader's limits: n entries per request and per page, any number in
// total over the pages of a paged search.
std::string ReaderLimits(int n) {
    // Zero or a negative number means no limits directive for the reader.
    if (n <= 0) return "";
    const std::string N = std::to_string(n);
    // With n = 500, a plain search stops after 500 entries, while a paged one can fetch 1600
    // entries as pages of 500, 500, 500 and 100.
    return std::string("limits dn.exact=\"") + kReaderDN + "\" size.soft=" + N + " size.hard=" + N + " size.pr=" + N +
           " size.prtotal=unlimited";
}

// An explicit layout wins; the vexoconf and apple options decide only under kAuto.
bool CnLayout(const SlapdOptions &o) {
    if (o.layout == Layout::kAuto) return o.vexoconf || o.apple;
    return o.layout == Layout::kCnUsers;
}

}  // namespace

std::string EscapeDnValue(const std::string &value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool edge_space = c == ' ' && (i == 0 || i + 1 == value.size());
        if (c == '\0') {
            out += "\\00";
        } else if (edge_space || (c == '#' && i == 0) || std::strchr(",+\"\\<>;=", c) != nullptr) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

Slapd::Slapd(SlapdOptions options) : options_(std::move(options)) {
    try {
        Start();
    } catch (...) {
        Stop();
        throw;
    }
}

Slapd::~Slapd() { Stop(); }

Slapd &Slapd::Shared() {
    static std::mutex mu;
    static std::unique_ptr<Slapd> shared;
    std::lock_guard<std::mutex> lock(mu);
    if (!shared) shared = std::make_unique<Slapd>();
    return *shared;
}

std::string Slapd::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Slapd::LdapsHostPort() const { return "127.0.0.1:" + std::to_string(ldaps_port_); }
std::string Slapd::Uri() const { return "ldap://" + HostPort(); }
std::string Slapd::LdapsUri() const { return "ldaps://" + LdapsHostPort(); }
std::string Slapd::CaFile() const { return SharedTlsMaterial().ca_file; }

std::string Slapd::UserDN(const std::string &uid) const {
    return "uid=" + EscapeDnValue(uid) + "," + context_.users_dn;
}

std::string Slapd::GroupDN(const std::string &cn) const { return "cn=" + EscapeDnValue(cn) + "," + context_.groups_dn; }

namespace {
constexpr const char *kSystemCaPem = "/etc/ssl/certs/vexo-test-ca.pem";
// OpenSSL looks a CA up in a directory by a file name made of the subject hash and a counter. If
// the tool prints 1a2b3c4d and a newline, the newline is cut off and the link is
// /etc/ssl/certs/1a2b3c4d.0.
std::string SystemCaLink() {
    ProcessResult h = RunProcess({"openssl", "x509", "-hash", "-noout", "-in", SharedTlsMaterial().ca_file});
    if (h.status != 0) throw std::runtime_error("openssl x509 -hash: " + h.err);
    return "/etc/ssl/certs/" + h.out.substr(0, h.out.find_first_of("\r\n")) + ".0";
}
}  // namespace

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        // Saved because close() may overwrite errno.
        int e = errno;
        close(fd);
        throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(e));
    }
    close(fd);
    return ntohs(addr.sin_port);
}

std::string InstallSystemCa() {
    RequireSandbox("installing the test CA into /etc/ssl/certs");
    MakeDirs("/etc/ssl/certs");
    WriteFile(kSystemCaPem, ReadFile(SharedTlsMaterial().ca_file), 0644);
    std::string link = SystemCaLink();
    // symlink() fails when the name exists, so an old link is removed first and the function can
    // be called repeatedly.
    unlink(link.c_str());
    if (symlink("vexo-test-ca.pem", link.c_str()) != 0)
        throw std::runtime_error("cannot link " + link + ": " + std::strerror(errno));
    return link;
}

// Results of unlink() are ignored, so files already gone are no error. The link name is computed
// from the shared CA file, not from the installed copy.
void RemoveSystemCa() {
    RequireSandbox("removing the test CA from /etc/ssl/certs");
    unlink(SystemCaLink().c_str());
    unlink(kSystemCaPem);
}

void Slapd::Start() {
    owner_ = getpid();
    const TlsMaterial &tls = SharedTlsMaterial();
    // InstallSystemCa() throws outside the sandbox; with this test the fixture can start there
    // too, without the system-wide CA.
    if (InSandbox()) InstallSystemCa();
    dir_ = MakeTempDir("vexotest-slapd.");
    MakeDirs(dir_ + "/db");
    MakeDirs(dir_ + "/shell");
    if (options_.second_domain) MakeDirs(dir_ + "/org");
    port_ = FreeLoopbackPort();
    // Nothing holds the first port once FreeLoopbackPort() has returned, so the second call may
    // name it again.
    do {
        ldaps_port_ = FreeLoopbackPort();
    } while (ldaps_port_ == port_);

    // The context must be complete before the LDIF builders below use it, and UserDN() and
    // GroupDN() read it later. Its default provider address needs port_, chosen above.
    bool cn = CnLayout(options_);
    context_.users_dn = std::string(cn ? "cn=users," : "ou=people,") + kBaseDN;
    context_.groups_dn = std::string(cn ? "cn=groups," : "ou=groups,") + kBaseDN;
    context_.provider = options_.provider_addr.empty() ? HostPort() : options_.provider_addr;
    context_.now = std::time(nullptr);

    const std::string conf = dir_ + "/slapd.conf";
    WriteFile(conf, LoadTemplate("slapd.conf.in",
                                 {
                                     {"FIXTURES", FixturePath("")},
                                     {"DIR", dir_},
                                     {"TLS_CA", tls.ca_file},
                                     {"TLS_CERT", tls.cert_file},
                                     {"TLS_KEY", tls.key_file},
                                     {"SIZE_LIMIT", std::to_string(options_.size_limit)},
                                     {"ANONYMOUS", AnonymousDirective(options_.anonymous)},
                                     {"ROOT_DSE_ACL", options_.root_dse_without_subschema
                                                          ? "access to dn.base=\"\" attrs=subschemaSubentry by * none"
                                                          : ""},
                                     {"BASE", kBaseDN},
                                     {"READER_LIMITS", ReaderLimits(options_.reader_page_limit)},
                                     {"ADMIN_DN", kAdminDN},
                                     {"ADMIN_HASH", SshaHash(kAdminPassword)},
                                 }));
    // A database line opens a new section that takes in all that follows, so the second domain is
    // added at the very end of the configuration.
    if (options_.second_domain) {
        std::string text = ReadFile(conf);
        text += std::string("\n# A second directory domain.\ndatabase mdb\nsuffix \"") + kSecondBaseDN +
                "\"\nrootdn \"" + kAdminDN + "\"\ndirectory " + dir_ +
                "/org\nmaxsize 67108864\naccess to attrs=userPassword by self write by anonymous auth by * none\n"
                "access to * by * read\n";
        WriteFile(conf, text);
    }
    WriteFile(dir_ + "/admin.pw", kAdminPassword, 0600);

    struct Load {
        const char *suffix;
        const char *file;
        std::string ldif;
    };
    Load loads[] = {
        {kBaseDN, "base.ldif", BaseSuffixLdif(options_, context_)},
        {"cn=shell", "shell.ldif", ShellSuffixLdif(options_, context_)},
    };
    std::vector<Load> all(std::begin(loads), std::end(loads));
    if (options_.second_domain)
        all.push_back(
            {kSecondBaseDN, "org.ldif",
             LoadTemplate("ldif/org.ldif.in", {{"BASE", kSecondBaseDN}, {"USER_HASH", SshaHash(kUserPassword)}})});
    // slapadd works on the database files without a server, and -b picks the database by its
    // suffix. An LDIF file is deleted once loaded; after a failure, Fail() removes it with the
    // directory.
    for (Load &l : all) {
        const std::string file = dir_ + "/" + l.file;
        WriteFile(file, l.ldif);
        l.ldif.clear();
        ProcessResult r = RunProcess({"slapadd", "-q", "-f", conf, "-b", l.suffix, "-l", file});
        if (r.status != 0) {
            Fail("slapadd of " + file + " into " + l.suffix + " failed (" + std::to_string(r.status) + "):\n" + r.out +
                 r.err);
        }
        unlink(file.c_str());
    }

    const std::string urls = "ldap://" + HostPort() + "/ ldaps://" + LdapsHostPort() + "/";
    // "-d" keeps slapd in the foreground (its pid is the child's); level 32768
    // ("none") prints only its uncategorised messages, errors among them.
    pid_ = SpawnProcess({"slapd", "-f", conf, "-h", urls, "-d", "32768"}, dir_ + "/slapd.log");
    WaitReady();
}

// Kills the server without a chance to shut down, then starts it on the same files and ports, so
// data and addresses stay valid for the caller. waitpid() makes sure the old process is gone
// before the new one needs its ports and database.
void Slapd::Restart() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    const std::string conf = dir_ + "/slapd.conf";
    const std::string urls = "ldap://" + HostPort() + "/ ldaps://" + LdapsHostPort() + "/";
    pid_ = SpawnProcess({"slapd", "-f", conf, "-h", urls, "-d", "32768"}, dir_ + "/slapd.log");
    WaitReady();
}

void Slapd::WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    std::string last;
    for (;;) {
        int st = 0;
        // The child is reaped at this point, so pid_ must be cleared before Fail() calls Stop().
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            Fail("slapd ended while starting (wait status " + std::to_string(st) + ")");
        }
        ProcessResult r = RunProcess({"ldapsearch", "-x", "-LLL", "-H", Uri(), "-D", kAdminDN, "-y", dir_ + "/admin.pw",
                                      "-s", "base", "-b", "", "namingContexts"});
        if (r.status == 0) return;
        last = r.err;
        if (std::chrono::steady_clock::now() > deadline) Fail("slapd does not answer: " + last);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Slapd::Apply(const std::string &ldif, bool add, bool relax) const {
    std::vector<std::string> argv{"ldapmodify", "-x", "-H", Uri(), "-D", kAdminDN, "-y", dir_ + "/admin.pw"};
    if (add) argv.push_back("-a");
    // The relax control asks slapd to accept changes it normally refuses, such as writes to
    // attributes it maintains itself.
    if (relax) {
        argv.push_back("-e");
        argv.push_back("relax");
    }
    ProcessResult r = RunProcess(argv, ldif);
    if (r.status != 0) {
        throw std::runtime_error("ldapmodify failed (" + std::to_string(r.status) + "):\n" + r.out + r.err +
                                 "--- LDIF:\n" + ldif);
    }
}

std::string Slapd::Search(const std::string &base, const std::string &filter, const std::vector<std::string> &attrs,
                          const std::string &scope) const {
    // Without ldif-wrap=no, ldapsearch would fold long values over several lines and a caller's
    // text match could miss them.
    std::vector<std::string> argv{"ldapsearch", "-x", "-LLL",   "-o",  "ldif-wrap=no",     "-H",
                                  Uri(),        "-D", kAdminDN, "-y",  dir_ + "/admin.pw", "-b",
                                  base,         "-s", scope,    filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    ProcessResult r = RunProcess(argv);
    if (r.status != 0) {
        throw std::runtime_error(JoinArgs(argv) + " failed (" + std::to_string(r.status) + "):\n" + r.err);
    }
    return r.out;
}

// Counts the pwdFailureTime values the password policy overlay keeps on the entry, so two recorded
// failures give 2 and none give 0. A failed search gives -1, which callers must tell apart from
// zero. The attribute is operational and has to be requested by name.
int Slapd::FailedBinds(const std::string &dn) const {
    const std::string aside = "/usr/bin/ldapsearch.vexotest-real";  // FakeTool's place for the real tool
    const std::string tool = PathExists(aside) ? aside : "/usr/bin/ldapsearch";
    ProcessResult r = RunProcess({tool, "-x", "-LLL", "-o", "ldif-wrap=no", "-H", Uri(), "-D", kAdminDN, "-y",
                                  dir_ + "/admin.pw", "-b", dn, "-s", "base", "pwdFailureTime"});
    if (r.status != 0) return -1;
    int n = 0;
    // The leading newline ties the match to the start of a line; the dn line comes first in the
    // output, so each value line has one before it.
    for (size_t at = r.out.find("\npwdFailureTime:"); at != std::string::npos;
         at = r.out.find("\npwdFailureTime:", at + 1))
        ++n;
    return n;
}

std::string Slapd::Log() const {
    if (dir_.empty() || !PathExists(dir_ + "/slapd.log")) return "";
    return ReadFile(dir_ + "/slapd.log");
}

void Slapd::Fail(const std::string &what) {
    // Stop() deletes the log file, so it is read beforehand.
    std::string log = Log();
    Stop();
    throw std::runtime_error("slapd fixture: " + what + (log.empty() ? "" : "\n--- slapd output:\n" + log));
}

void Slapd::Stop() {
    if (owner_ != getpid()) return;  // forked children (death tests) leave the server alone
    StopChild(pid_, kStopTimeout);
    pid_ = -1;
    if (!dir_.empty()) {
        // A removal error is dropped because it would end the program when thrown from the
        // destructor, or hide the error that led here.
        try {
            RemoveTree(dir_);
        } catch (...) {
        }
        dir_.clear();
    }
}

}  // namespace vexotest
