/*
 * Runs two slapd processes on loopback ports, where the consumer copies the base suffix from the
 * provider through syncrepl. Construction writes configurations, loads data offline with slapadd,
 * starts the provider and then the consumer, and returns once a known user has arrived. Tests then
 * act through the LDAP command line tools, which log in with a password file in each server's
 * directory. That directory and the pid are the state which Stop clears, and startup failures
 * collect the logs before it does so.
 */
#include "support/replica_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/ldif_data.h"
#include "support/password_hash.h"
#include "support/process.h"
#include "support/slapd_fixture.h"
#include "support/templates.h"
#include "support/tls_material.h"

namespace vexotest {
namespace {

// Each wait starts its own deadline, so construction as a whole may take longer than this.
constexpr auto kTimeout = std::chrono::seconds(15);

// Inserts `text` after the first line equal to `anchor` (without its line end).
std::string InsertAfter(const std::string &conf, const std::string &anchor, const std::string &text) {
    // The surrounding newlines make the anchor match a whole line only, so a commented or longer
    // line is not taken. An anchor on the very first line would not be found, as no newline
    // precedes it.
    const std::string needle = "\n" + anchor + "\n";
    size_t at = conf.find(needle);
    if (at == std::string::npos) throw std::runtime_error("replica pair: no line \"" + anchor + "\" in slapd.conf.in");
    // The position is now the start of the next line, so the inserted text has to bring its own
    // final newline.
    at += needle.size();
    return conf.substr(0, at) + text + conf.substr(at);
}

// An explicit layout wins; kAuto picks the cn containers when either vexoconf or apple is set.
bool CnLayout(const SlapdOptions &o) {
    if (o.layout == Layout::kAuto) return o.vexoconf || o.apple;
    return o.layout == Layout::kCnUsers;
}

}  // namespace

// Wrapping is off so that each value stays on one line, which Values relies on. Any nonzero status
// throws, including the one for a base entry that does not exist.
std::string ReplicaServer::Search(const std::string &base, const std::string &filter,
                                  const std::vector<std::string> &attrs, const std::string &scope) const {
    std::vector<std::string> argv{"ldapsearch", "-x", "-LLL",   "-o",  "ldif-wrap=no",     "-H",
                                  Uri(),        "-D", kAdminDN, "-y",  dir_ + "/admin.pw", "-b",
                                  base,         "-s", scope,    filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    ProcessResult r = RunProcess(argv);
    if (r.status != 0)
        throw std::runtime_error(JoinArgs(argv) + " failed (" + std::to_string(r.status) + "):\n" + r.err);
    return r.out;
}

// Returns the exit status and does not throw when the server refuses, so a caller can check for an
// expected refusal. The LDIF travels over standard input.
int ReplicaServer::Modify(const std::string &ldif, bool relax) const {
    std::vector<std::string> argv{"ldapmodify", "-x", "-H", Uri(), "-D", kAdminDN, "-y", dir_ + "/admin.pw"};
    if (relax) {
        argv.push_back("-e");
        argv.push_back("relax");
    }
    return RunProcess(argv, ldif).status;
}

std::string ReplicaServer::Log() const {
    // Stop clears dir_, so the log reads as empty afterwards.
    if (dir_.empty() || !PathExists(dir_ + "/slapd.log")) return "";
    return ReadFile(dir_ + "/slapd.log");
}

SlapdOptions ReplicaPair::DefaultOptions() {
    SlapdOptions o;
    o.vexoconf = true;
    // Twenty users give each of the ten generated teams two members, such as 3 and 13 for team03.
    o.users = 20;
    return o;
}

// The destructor does not run when a constructor throws, so servers and directories are cleaned up
// here. Fail has already called Stop in some cases; the second call then finds no pid and no
// directory and does nothing.
ReplicaPair::ReplicaPair(SlapdOptions options) : options_(std::move(options)) {
    try {
        Start();
    } catch (...) {
        Stop();
        throw;
    }
}

ReplicaPair::~ReplicaPair() { Stop(); }

std::string ReplicaPair::UserDN(const std::string &uid) const { return "uid=" + EscapeDnValue(uid) + "," + users_dn_; }

void ReplicaPair::Start() {
    const TlsMaterial &tls = SharedTlsMaterial();
    provider_.dir_ = MakeTempDir("vexotest-provider.");
    consumer_.dir_ = MakeTempDir("vexotest-consumer.");
    provider_.port_ = FreeLoopbackPort();
    // Nothing listens on the provider's port yet, so the same number could be handed out twice.
    do consumer_.port_ = FreeLoopbackPort();
    while (consumer_.port_ == provider_.port_);

    const bool cn = CnLayout(options_);
    users_dn_ = std::string(cn ? "cn=users," : "ou=people,") + kBaseDN;
    DataSetContext context;
    context.users_dn = users_dn_;
    context.groups_dn = std::string(cn ? "cn=groups," : "ou=groups,") + kBaseDN;
    // One timestamp serves both servers and is kept in now_, so password times in both data sets
    // derive from the same instant.
    context.now = now_ = std::time(nullptr);

    // Both servers start from the same text; what makes one a provider and the other a consumer is
    // inserted afterwards.
    auto conf = [&](const ReplicaServer &s) {
        return LoadTemplate("slapd.conf.in", {
                                                 {"FIXTURES", FixturePath("")},
                                                 {"DIR", s.dir_},
                                                 {"TLS_CA", tls.ca_file},
                                                 {"TLS_CERT", tls.cert_file},
                                                 {"TLS_KEY", tls.key_file},
                                                 {"SIZE_LIMIT", std::to_string(options_.size_limit)},
                                                 {"ANONYMOUS", ""},
                                                 {"READER_LIMITS", ""},
                                                 {"ROOT_DSE_ACL", ""},
                                                 {"BASE", kBaseDN},
                                                 {"ADMIN_DN", kAdminDN},
                                                 {"ADMIN_HASH", SshaHash(kAdminPassword)},
                                             });
    };
    std::string providerConf = conf(provider_);
    // The module has to be loaded before the overlay line further down can name it.
    providerConf = InsertAfter(providerConf, "moduleload ppolicy", "moduleload syncprov\n");
    // syncprov sits on the base database, next to ppolicy.
    providerConf = InsertAfter(providerConf, "index uid,cn,memberUid,uidNumber,gidNumber,mail eq",
                               "index entryCSN,entryUUID eq\noverlay syncprov\nsyncprov-checkpoint 10 1\n");

    std::string consumerConf = conf(consumer_);
    // The retry setting means every second without limit, so the consumer finds the provider again
    // after StopProvider and StartProvider. updateref makes the consumer answer writes with a
    // referral to the provider.
    consumerConf =
        InsertAfter(consumerConf, "index uid,cn,memberUid,uidNumber,gidNumber,mail eq",
                    "index entryCSN,entryUUID eq\n"
                    "syncrepl rid=001 provider=" +
                        provider_.Uri() + " type=refreshAndPersist retry=\"1 +\" interval=00:00:00:01 searchbase=\"" +
                        kBaseDN + "\" scope=sub schemachecking=off bindmethod=simple binddn=\"" + kAdminDN +
                        "\" credentials=" + kAdminPassword +
                        "\n"
                        "updateref " +
                        provider_.Uri() + "\n");

    struct Node {
        // A reference, so the pid set by StartServer lands in the pair's own member, where Stop
        // finds it.
        ReplicaServer &server;
        std::string conf;
        std::string base;   // LDIF of the base suffix ("" for none)
        std::string shell;  // LDIF of cn=shell
    };
    DataSetContext providerContext = context;
    providerContext.provider = provider_.HostPort();
    DataSetContext consumerContext = context;
    // The consumer can announce a different provider address than the one it replicates from;
    // syncrepl above always uses the real one.
    consumerContext.provider = options_.provider_addr.empty() ? provider_.HostPort() : options_.provider_addr;
    // The provider comes first so that it is answering when the consumer starts. The consumer gets
    // no base data, since that must arrive by replication. cn=shell lies outside the syncrepl
    // search base, so each server loads its own.
    Node nodes[] = {
        {provider_, providerConf, BaseSuffixLdif(options_, providerContext),
         ShellSuffixLdif(options_, providerContext)},
        {consumer_, consumerConf, "", ShellSuffixLdif(options_, consumerContext)},
    };
    for (Node &n : nodes) {
        MakeDirs(n.server.dir_ + "/db");
        MakeDirs(n.server.dir_ + "/shell");
        const std::string confFile = n.server.dir_ + "/slapd.conf";
        WriteFile(confFile, n.conf);
        WriteFile(n.server.dir_ + "/admin.pw", kAdminPassword, 0600);
        const std::pair<const char *, std::string *> loads[] = {{kBaseDN, &n.base}, {"cn=shell", &n.shell}};
        for (const auto &[suffix, ldif] : loads) {
            if (ldif->empty()) continue;
            const std::string file = n.server.dir_ + "/load.ldif";
            WriteFile(file, *ldif);
            // Quick mode must not run against a database that a slapd is using, so loading comes
            // before StartServer.
            ProcessResult r = RunProcess({"slapadd", "-q", "-f", confFile, "-b", suffix, "-l", file});
            unlink(file.c_str());
            if (r.status != 0) Fail("slapadd into " + std::string(suffix) + " failed:\n" + r.out + r.err);
        }
        StartServer(n.server, confFile);
    }
    // Ready once the consumer holds a user entry of the provider.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    const std::string probe = "uid=alice," + users_dn_;
    for (;;) {
        // Search is not used here because it throws while the entry is missing, which is the
        // normal state until replication has caught up.
        ProcessResult r = RunProcess({"ldapsearch", "-x", "-LLL", "-H", consumer_.Uri(), "-D", kAdminDN, "-y",
                                      consumer_.dir_ + "/admin.pw", "-s", "base", "-b", probe, "dn"});
        if (r.status == 0 && r.out.find("dn:") != std::string::npos) return;
        if (std::chrono::steady_clock::now() > deadline) Fail("the consumer does not replicate: " + r.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ReplicaPair::StartServer(ReplicaServer &s, const std::string &conf) {
    // With -d, even at level 0, slapd stays in the foreground, so this pid is the server itself
    // and not a parent that exits.
    s.pid_ = SpawnProcess({"slapd", "-f", conf, "-h", s.Uri() + "/", "-d", "0"}, s.dir_ + "/slapd.log");
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
        int st = 0;
        if (waitpid(s.pid_, &st, WNOHANG) == s.pid_) {
            // waitpid has reaped the child, so the pid must be forgotten before Fail reaches Stop,
            // which would otherwise signal a number that may have been reused.
            s.pid_ = -1;
            Fail("slapd ended while starting (wait status " + std::to_string(st) + ")");
        }
        // An anonymous read of the root DSE (the empty base) shows that the server answers without
        // depending on loaded data.
        ProcessResult r =
            RunProcess({"ldapsearch", "-x", "-LLL", "-H", s.Uri(), "-s", "base", "-b", "", "namingContexts"});
        if (r.status == 0) return;
        if (std::chrono::steady_clock::now() > deadline) Fail("slapd does not answer: " + r.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ReplicaPair::StopProvider() {
    if (provider_.pid_ <= 0) return;
    kill(provider_.pid_, SIGTERM);
    int st = 0;
    // Waiting for the exit lets the server release its port and database before StartProvider uses
    // them again.
    waitpid(provider_.pid_, &st, 0);
    provider_.pid_ = -1;
}

void ReplicaPair::StartProvider() {
    if (provider_.pid_ > 0) return;
    // Port, configuration and database are unchanged, so earlier writes are still there and the
    // consumer's syncrepl address stays valid.
    StartServer(provider_, provider_.dir_ + "/slapd.conf");
}

// The entry must already exist on the consumer, because Values throws through Search otherwise.
// The value is compared as ldapsearch prints it, so one shown in base64 ("attr:: ...") does not
// match its plain form.
bool ReplicaPair::WaitReplicated(const std::string &dn, const std::string &attr, const std::string &value) const {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    const std::string line = attr + ": " + value;
    for (;;) {
        for (const std::string &v : Values(consumer_, dn, attr))
            if (v == line) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> ReplicaPair::Values(const ReplicaServer &server, const std::string &dn,
                                             const std::string &attr) {
    std::vector<std::string> out;
    const std::string text = server.Search(dn, "(objectClass=*)", {attr}, "base");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Including the colon keeps "mail" from matching "mailHost: ...". The name is compared
        // case-sensitively with the printed one.
        if (line.compare(0, attr.size() + 1, attr + ":") == 0) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

void ReplicaPair::Fail(const std::string &what) {
    // The logs are read first because Stop deletes the directories that hold them.
    std::string logs = "\n--- provider:\n" + provider_.Log() + "\n--- consumer:\n" + consumer_.Log();
    Stop();
    throw std::runtime_error("replica pair: " + what + logs);
}

void ReplicaPair::Stop() {
    // The consumer stops first, so it is not left retrying a provider that has gone.
    for (ReplicaServer *s : {&consumer_, &provider_}) {
        StopChild(s->pid_, std::chrono::seconds(5));
        s->pid_ = -1;
        if (!s->dir_.empty()) {
            try {
                // Errors are swallowed because the destructor runs this too, and one failed
                // removal must not keep the other server from being stopped.
                RemoveTree(s->dir_);
            } catch (...) {
            }
            s->dir_.clear();
        }
    }
}

}  // namespace vexotest
