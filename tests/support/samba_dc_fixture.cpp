// The Active Directory test bed; see samba_dc_fixture.h.
#include "support/samba_dc_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "support/sandbox_check.h"
#include "support/slapd_fixture.h"
#include "support/slapd_options.h"
#include "support/templates.h"
#include "support/tls_material.h"

namespace vexotest {
namespace {

// The limit is compared only after a probe has failed, so samba gets at least one ldapsearch and a
// slow probe can overrun it.
constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// Cuts by bytes, not lines, so the first line returned may be a fragment. A missing file counts as
// empty, which lets Log() be called before samba was started.
std::string Tail(const std::string &path, size_t n) {
    if (!PathExists(path)) return "";
    std::string t = ReadFile(path);
    return t.size() > n ? t.substr(t.size() - n) : t;
}

// Encodes three bytes as four characters and pads a shorter rest with '='. The casts to unsigned
// char keep bytes above 0x7f from turning negative and indexing outside the table. For the two
// bytes 0x22 0x00, v is 0x220000, the indexes are 8, 32 and 0, and the result is "IgA=".
std::string Base64(const std::string &in) {
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

// A constructor that throws gets no destructor call, so what a half-finished start left behind is
// cleaned up here. After Fail() this is a second Stop(), which finds pid_ at -1 and dir_ empty.
SambaDc::SambaDc(SambaDcOptions options) : options_(options) {
    try {
        Start();
    } catch (...) {
        Stop();
        throw;
    }
}

SambaDc::~SambaDc() { Stop(); }

// The lock is held through the whole start, so a second thread waits for a ready DC. If the start
// throws, shared stays empty and the next call tries again.
SambaDc &SambaDc::Shared() {
    static std::mutex mu;
    static std::unique_ptr<SambaDc> shared;
    std::lock_guard<std::mutex> lock(mu);
    if (!shared) shared = std::make_unique<SambaDc>();
    return *shared;
}

std::string SambaDc::CaFile() const { return SharedTlsMaterial().ca_file; }
std::string SambaDc::AdminDN() const { return UserDN("Administrator"); }
std::string SambaDc::ReaderDN() const { return UserDN("reader"); }
std::string SambaDc::ReaderPassword() const { return kReaderPassword; }
std::string SambaDc::UsersDN() const { return std::string("CN=Users,") + kAdBaseDN; }
std::string SambaDc::UserDN(const std::string &name) const { return "CN=" + EscapeDnValue(name) + "," + UsersDN(); }
std::string SambaDc::GroupDN(const std::string &name) const { return UserDN(name); }
// alice, bob, carol, dave, jose and the generated users.
int SambaDc::RfcUsers() const { return 5 + options_.users; }
// staff, dev, empty, everyone.
int SambaDc::RfcGroups() const { return 4; }

void SambaDc::Start() {
    // Comes before any change to the system. If it throws, owner_ is still -1, which makes Stop()
    // return at once.
    RequireSandbox("the Active Directory test bed");
    owner_ = getpid();
    const TlsMaterial &tls = SharedTlsMaterial();
    InstallSystemCa();
    dir_ = MakeTempDir("vexotest-ad.");
    const std::string run = dir_ + "/run";
    MakeDirs(run);
    std::vector<std::string> provision{"samba-tool",
                                       "domain",
                                       "provision",
                                       "--use-rfc2307",
                                       "--server-role=dc",
                                       "--dns-backend=NONE",
                                       std::string("--realm=") + kAdRealm,
                                       std::string("--domain=") + kAdDomain,
                                       "--targetdir=" + dir_};
    provision.push_back(std::string("--adminpass=") + kAdAdminPassword);
    for (const std::string &o :
         {"pid directory = " + run, "ncalrpc dir = " + run + "/ncalrpc",
          "winbindd socket directory = " + run + "/winbindd", std::string("server services = ldap"),
          std::string("interfaces = lo"), std::string("bind interfaces only = yes")})
        provision.push_back("--option=" + o);
    // The provisioning tool takes the administrator's password only as an
    // argument; it is the test domain's own, made for this run.
    ProcessResult p = RunProcess(provision);
    if (p.status != 0) Fail("samba-tool domain provision failed (" + std::to_string(p.status) + "):\n" + p.out + p.err);

    // TLS with the test CA's certificate, and whether plain simple binds pass.
    const std::string conf = dir_ + "/etc/smb.conf";
    std::string text = ReadFile(conf);
    // The settings go right below the section header; appended to the file, they would belong to
    // whichever section stands last.
    const std::string global = "[global]\n";
    size_t at = text.find(global);
    if (at == std::string::npos) Fail("no [global] in " + conf);
    text.insert(at + global.size(),
                "\ttls enabled = yes\n\ttls keyfile = " + tls.key_file + "\n\ttls certfile = " + tls.cert_file +
                    "\n\ttls cafile = " + tls.ca_file +
                    "\n\tldap server require strong auth = " + (options_.require_strong_auth ? "yes" : "no") + "\n");
    WriteFile(conf, text, 0644);

    // The script gets the users' password and then the reader's on standard input, in that order.
    // The server is started only after the data is loaded.
    ProcessResult load =
        RunProcess({"/usr/bin/python3", FixturePath("ad/organisation.py"), conf, std::to_string(options_.users)},
                   std::string(kUserPassword) + "\n" + kReaderPassword + "\n");
    if (load.status != 0)
        Fail("loading the organisation failed (" + std::to_string(load.status) + "):\n" + load.out + load.err);

    // Written without a newline, because the LDAP tools' -y option takes the whole file as the
    // password.
    WriteFile(dir_ + "/admin.pw", kAdAdminPassword, 0600);
    // -i keeps samba in the foreground and -M single in one process, so pid_ is the server itself
    // for waitpid() and Stop().
    pid_ = SpawnProcess({"samba", "-i", "-M", "single", "-s", conf}, dir_ + "/samba.log");
    WaitReady();
}

void SambaDc::WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    std::string last;
    for (;;) {
        int st = 0;
        // Getting pid_ back means the child has ended and is now reaped. pid_ is reset before
        // Fail() so that Stop() cannot signal a later process with the same number.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            Fail("samba ended while starting (wait status " + std::to_string(st) + ")");
        }
        // Reads the root entry with an administrator bind. -ZZ insists on StartTLS, so success
        // shows that the listener, TLS and the password all work.
        ProcessResult r = RunProcess({"ldapsearch", "-x", "-LLL", "-ZZ", "-H", Uri(), "-D", AdminDN(), "-y",
                                      dir_ + "/admin.pw", "-s", "base", "-b", "", "forestFunctionality"});
        if (r.status == 0) return;
        last = r.err;
        if (std::chrono::steady_clock::now() > deadline) Fail("samba does not answer: " + last);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SambaDc::Apply(const std::string &ldif, bool add) const {
    std::vector<std::string> argv{"ldapmodify", "-x", "-ZZ", "-H", Uri(), "-D", AdminDN(), "-y", dir_ + "/admin.pw"};
    if (add) argv.push_back("-a");
    ProcessResult r = RunProcess(argv, ldif);
    if (r.status != 0)
        throw std::runtime_error("ldapmodify failed (" + std::to_string(r.status) + "):\n" + r.out.substr(0, 4000) +
                                 r.err);
}

std::string SambaDc::Search(const std::string &base, const std::string &filter, const std::vector<std::string> &attrs,
                            const std::string &scope) const {
    std::vector<std::string> argv{"ldapsearch", "-x",  "-LLL", "-ZZ",     "-o",  "ldif-wrap=no",
                                  "-H",         Uri(), "-D",   AdminDN(), "-y",  dir_ + "/admin.pw",
                                  "-b",         base,  "-s",   scope,     filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    ProcessResult r = RunProcess(argv);
    if (r.status != 0)
        throw std::runtime_error(JoinArgs(argv) + " failed (" + std::to_string(r.status) + "):\n" + r.err);
    return r.out;
}

// Active Directory takes a new password as the quoted text in little-endian UTF-16, and the double
// colon marks the value as base64. The password Ab becomes the bytes 22 00 41 00 62 00 22 00, sent
// as IgBBAGIAIgA=.
void SambaDc::SetPassword(const std::string &name, const std::string &password) const {
    std::string quoted = "\"" + password + "\"", utf16;
    for (char c : quoted) {  // the test passwords are ASCII
        utf16 += c;
        utf16 += '\0';
    }
    Apply("dn: " + UserDN(name) + "\nchangetype: modify\nreplace: unicodePwd\nunicodePwd:: " + Base64(utf16) + "\n-\n");
}

std::string SambaDc::Log() const { return dir_.empty() ? "" : Tail(dir_ + "/samba.log", 6000); }

void SambaDc::Fail(const std::string &what) {
    // Read before Stop(), which deletes the log with the directory.
    std::string log = Log();
    Stop();
    throw std::runtime_error("Samba AD DC fixture: " + what + (log.empty() ? "" : "\n--- samba output:\n" + log));
}

void SambaDc::Stop() {
    if (owner_ != getpid()) return;  // forked children leave the DC alone
    // The server goes first, so that it no longer writes into the tree being removed.
    StopChild(pid_, kStopTimeout);
    pid_ = -1;
    if (!dir_.empty()) {
        // Stop() runs in the destructor and while another exception is being handled, so an error
        // from the removal must not leave it.
        try {
            RemoveTree(dir_);
        } catch (...) {
        }
        dir_.clear();
    }
}

}  // namespace vexotest
