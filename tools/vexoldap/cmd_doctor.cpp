// doctor: walks the path a directory login takes on a joined appliance and
// says where it breaks. Each step reports ok, warn, fail or skip, with a hint
// on failure; a step that depends on a failed one is skipped with the reason,
// and the hints name the configured values.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ad_names.h"
#include "cmd_util.h"
#include "join_state.h"
#include "kelbc_bdb.h"
#include "output.h"
#include "password.h"
#include "vexosdk_config.h"
#include "vexosystemd.h"

namespace vexocli {
namespace {

// Checks the stages of a directory login in order and reports where it breaks, as text and as
// JSON. RunDoctor registers its steps up front, and later checks use what earlier ones found (a
// server that answers, the TLS state, the first user's name) to choose between running and
// skipping. Connect and OpenStore return an empty string for success and otherwise a reason, which
// becomes the step's detail. The TLS check sets the CA in the process environment and so has to
// come before the bind check. The exit status is worked out from the finished steps and from
// whether the appliance is joined.
constexpr const char *kUidStore = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr const char *kGidStore = "/usr/vexo/etc/private/nslcd.gid.bdb";
constexpr const char *kIdLock = "/run/vexo_nslcd_db.lock";
// The limit holds for each address, not each server: a name with three silent addresses can take
// nine seconds.
constexpr int kConnectTimeoutMs = 3000;

// Only kFail changes the exit status; a warning is shown with its hint but still lets the run
// succeed.
enum class State { kOk, kWarn, kFail, kSkip };

// One line of the report. It starts as skipped, so a step that no check touches does not pass for
// a success. An empty hint gives null in the JSON and no hint line in the text.
struct Step {
    std::string id, title;
    State state = State::kSkip;
    std::string detail, hint;
};

// Holds the steps in the order they are shown. Add hands out a reference, and the static setters
// work on that reference alone. Ok and Skip leave the hint as it is, so a step is meant to get its
// result once: Ok after Fail would still show the old hint.
class Report {
public:
    Step &Add(const std::string &id, const std::string &title) {
        steps_.push_back({id, title, State::kSkip, "", ""});
        return steps_.back();
    }
    static void Ok(Step &s, const std::string &detail) { s.state = State::kOk, s.detail = detail; }
    static void Fail(Step &s, const std::string &detail, const std::string &hint) {
        s.state = State::kFail, s.detail = detail, s.hint = hint;
    }
    static void Skip(Step &s, const std::string &why) { s.state = State::kSkip, s.detail = why; }
    static void Warn(Step &s, const std::string &detail, const std::string &hint) {
        s.state = State::kWarn, s.detail = detail, s.hint = hint;
    }
    bool Failed() const {
        for (const Step &s : steps_)
            if (s.state == State::kFail) return true;
        return false;
    }
    const std::deque<Step> &Steps() const { return steps_; }

private:
    std::deque<Step> steps_;  // references handed out stay valid as steps are added
};

// The text report pads these words to five columns by subtracting their length, so a word longer
// than five letters would make that count wrap around.
const char *Word(State s) {
    return s == State::kOk ? "ok" : s == State::kWarn ? "warn" : s == State::kFail ? "fail" : "skip";
}

// The port a server is reached on: its own, else the scheme's.
std::string PortOf(const ServerAddress &server, bool ldaps) {
    const std::string &hp = server.hostPort;
    size_t colon = hp.rfind(':');
    size_t close = hp.rfind(']');
    // A colon counts as the port separator only behind a closing bracket, since an IPv6 address
    // has colons of its own: "[::1]:1389" gives "1389", while "[::1]" falls through to the
    // scheme's port.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) return hp.substr(colon + 1);
    return ldaps ? "636" : "389";
}

// A key that is not set and one that cannot be read both give "", so callers treat the two alike.
std::string Config(const char *key) {
    char value[4096] = "";
    return VEXOLDAPConfigGet(key, value, sizeof value) == 1 ? value : "";
}

// What a failed library call left, for a step's detail.
std::string Why(const std::string &what) { return LibraryErrorInfo(what).message; }

// Opens a TCP connection to server within kConnectTimeoutMs; "" when it
// answers, else why not.
std::string Connect(const ServerAddress &server, bool ldaps) {
    // Splits the address into what getaddrinfo expects: "[2001:db8::1]:1636" becomes host
    // "2001:db8::1" and port "1636", the brackets being only notation. Without a port the scheme's
    // own is kept.
    std::string host = server.hostPort, port = ldaps ? "636" : "389";
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    // The address family stays unspecified, so IPv4 and IPv6 are both tried; naming the stream
    // type avoids getting each address once per socket type.
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) return std::string("cannot resolve ") + host + ": " + ::gai_strerror(gai);
    // Stands when no socket could be made for any address; otherwise it is overwritten with the
    // latest failure.
    std::string why = "no address";
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        // On a non-blocking socket connect returns at once with EINPROGRESS, which lets poll bound
        // the wait; a blocking one could hang for the system's much longer timeout.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p {
                fd, POLLOUT, 0
            };
            rc = ::poll(&p, 1, kConnectTimeoutMs);
            if (rc == 0) {
                why = "no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " seconds";
                // poll returns 0 on a timeout, which the test after the close would take for a
                // connection, so it is turned into a failure.
                rc = -1;
            } else if (rc > 0) {
                // poll also wakes when the connection is refused, so the socket's own error
                // decides whether it was made.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                if (err) why = std::strerror(err);
            } else {
                why = std::strerror(errno);
            }
        } else if (rc != 0) {
            why = std::strerror(errno);
        }
        ::close(fd);
        // One address that accepts is enough, and the remaining ones are not tried. The address
        // list is freed on this path and after the loop.
        if (rc == 0) {
            ::freeaddrinfo(res);
            return "";
        }
    }
    ::freeaddrinfo(res);
    // With several addresses, this is the reason recorded last, not a list of them.
    return why;
}

// The CA SSSD verifies the server with, made the CA of this run's tools.
std::string UseSssdCa() {
    // Sets the CA for the whole process, not for one connection, and returns the path with its
    // configuration key for the report. The file takes precedence over the directory.
    // TrustLikeSssd runs before setenv, so the configured value is the one that stays.
    std::string file = Config("ldap_tls_cacert");
    if (!file.empty()) {
        // SSSD reads both the file and the directory.
        TrustLikeSssd();
        ::setenv("LDAPTLS_CACERT", file.c_str(), 1);
        return file + " (ldap_tls_cacert)";
    }
    std::string dir = Config("ldap_tls_cacertdir");
    TrustLikeSssd();
    // The system directory, with or without its trailing slash, needs no override; what
    // TrustLikeSssd set up is kept then.
    if (!dir.empty() && dir != kSystemCaDir && dir != std::string(kSystemCaDir) + "/")
        ::setenv("LDAPTLS_CACERTDIR", dir.c_str(), 1);
    return (dir.empty() ? std::string(kSystemCaDir) : dir) + " (ldap_tls_cacertdir)";
}

// The first user's name below the base, "" when there is none. On Active
// Directory, whose users carry no posixAccount, AD's users are read when the
// standard listing finds none.
std::string FirstUser(const Host &host, std::string *why, bool ad = false) {
    // The caller tells the outcomes apart by two strings: a name is a success, a reason in why is
    // a failure, and both empty means the listing worked but found nobody.
    Search search;
    ResetErrors();
    // The order matters: the request has to be initialised before UseAdUsers replaces its filter
    // and adds to its attribute list.
    if (VEXOLDAPBrowserUserEnumRequestInit(&search.request) < 0 || (ad && !ad::UseAdUsers(&search.request))) {
        *why = Why("cannot build the user listing");
        return "";
    }
    // One entry is enough. A directory with more users then ends the search with LDAP's
    // sizeLimitExceeded, code 4, which is why that exit status is not reported as a failure below.
    search.request.nSizeLimit = 1;
    if (VEXOLDAPSearchInit(host.get(), &search.request, &search.result) < 0) {
        *why = Why("cannot list the users");
        return "";
    }
    std::string name;
    // Keeps reading after the first name, so the loop ends on the search's own final result and an
    // error at the end is still seen.
    for (;;) {
        int rc = VEXOLDAPSearchGetNext(&search.request, &search.result);
        if (rc == 1) {
            const char *uid = VEXOLDAPResultGetFirst(&search.result, ad ? ad::kUserName : "uid");
            // The name is copied, since the pointer belongs to a result that the next read reuses.
            if (uid && name.empty()) name = uid;
            continue;
        }
        if (rc < 0 && search.result.nExitStatus != 4) *why = Why("cannot list the users");
        break;
    }
    // The retry needs an empty listing without an error, so a refused search is reported and not
    // repeated. Passing true also blocks a further retry, which limits the recursion to one level.
    if (name.empty() && why->empty() && !ad && ad::IsActiveDirectory(host.get())) return FirstUser(host, why, true);
    return name;
}

// Opens one ID store read-only, under a shared lock as the library's lookups
// take it (given up after a few seconds rather than waiting without bound).
std::string OpenStore(const char *path) {
    // A missing store is no failure, as it is made on first use; RunDoctor looks at the paths
    // again to word that case.
    if (::access(path, F_OK) != 0) return "";
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. When the lock cannot be
    // opened, the loop below is skipped and the store is tried without it.
    int lock = ::open(kIdLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool locked = false;
    // Fifty attempts with pauses of 100000 microseconds make about five seconds before giving up.
    for (int i = 0; lock >= 0 && i < 50 && !locked; ++i) {
        locked = ::flock(lock, LOCK_SH | LOCK_NB) == 0;
        if (!locked) ::usleep(100000);
    }
    if (lock >= 0 && !locked) {
        ::close(lock);
        return std::string("the lock ") + kIdLock + " stays taken";
    }
    ResetErrors();
    KELBCBdb *db = KELBCBdbOpen(path, O_RDONLY, 0);
    std::string why = db ? "" : Why(std::string("cannot open ") + path);
    if (db) KELBCBdbClose(db);
    // Closing the descriptor releases the lock, so this comes after the store has been closed.
    if (lock >= 0) ::close(lock);
    return why;
}

// Runs the checks, renders the steps and returns the exit status. Checks do not end the run when
// they fail; they set their step, and the ones that depend on it skip themselves, so one pass
// shows independent faults together.
int RunDoctor(Invocation &inv) {
    Report report;
    // The order of these lines is the order of the report, whatever order the results arrive in.
    Step &config = report.Add("config", "stored configuration reads back");
    Step &secret = report.Add("secret", "bind secret decrypts");
    Step &servers = report.Add("servers", "servers answer");
    Step &tls = report.Add("tls", "TLS verifies against the configured CA");
    Step &bind = report.Add("bind", "bind succeeds");
    Step &users = report.Add("users", "base holds users");
    Step &sssd = report.Add("sssd", "SSSD is running");
    Step &nsswitch = report.Add("nsswitch", "name-service switch lists sss");
    Step &nss = report.Add("nss", "a directory user resolves through NSS");
    Step &idmap = report.Add("idmap", "ID map stores open");

    bool notJoined = false;
    Host host;
    // Read once, so the SSSD and name-service steps further down judge the same snapshot as this
    // one.
    const JoinState state = ReadJoinState();
    const std::string domain = state.domain;
    bool haveHost = false;
    if (!state.configured) {
        notJoined = true;
        Report::Fail(config, "the appliance is not joined to a directory", "join one: vexoldap join --help");
    } else {
        ResetErrors();
        int rc = VEXOLDAPHostInitByBindConfigOnly(host.get());
        const VEXOLDAP_HOST *h = host.get();
        // Later steps use the URI and the base without testing them again, so haveHost is set only
        // when both are present and not empty.
        if (rc < 0 || !h->szUri || !*h->szUri || !h->szBaseDN || !*h->szBaseDN) {
            Report::Fail(config,
                         rc < 0 ? Why("cannot read the bind configuration") : "ldap_uri or ldap_search_base is empty",
                         "rejoin the directory (vexoldap join) to rewrite /etc/sssd/sssd.conf");
        } else {
            host.joined = true;
            haveHost = true;
            Report::Ok(config, "domain " + domain + ", " + Config("ldap_uri") + ", base " + h->szBaseDN);
        }
    }

    if (haveHost) {
        const VEXOLDAP_HOST *h = host.get();
        // Without a bind DN no password is involved: the secret step is skipped and plain LDAP is
        // no longer worth a warning.
        const bool anonymous = !h->szBindDN || !*h->szBindDN;
        if (anonymous) {
            Report::Skip(secret, "anonymous bind: no secret is stored");
        } else {
            Secret pw;
            char buf[Secret::kMax + 1] = "";
            ResetErrors();
            int rc = VEXOLDAPSecretGet(buf, sizeof buf);
            // The secret moves into a Secret and the plain buffer is wiped with explicit_bzero,
            // which the compiler may not drop as it could a memset. Only success and emptiness are
            // judged; whether the password is right shows in the bind step.
            for (const char *c = buf; *c; ++c) pw.Append(*c);
            explicit_bzero(buf, sizeof buf);
            if (rc < 0 || pw.empty())
                Report::Fail(secret, rc < 0 ? Why("cannot read the secret") : "the stored secret is empty",
                             "store the bind password again by rejoining (vexoldap join)");
            else
                Report::Ok(secret, std::string(SDK_LDAP_SECRET_FILE) + " decrypts");
        }

        const bool ldaps = h->nSSLType == LDAP_SSL_LDAPS;
        // SSSD's "_srv_": the servers the library found in the DNS (the host's list).
        const std::string stored = Config("ldap_uri");
        std::vector<ServerAddress> list;
        // "_srv_" is a request for DNS discovery, not an address to connect to, so the list stays
        // empty and is filled from the host's URI instead.
        if (stored.find("_srv_") == std::string::npos) list = ServersOfConfig(stored);
        if (list.empty() && h->szUri) {
            const std::string all = h->szUri;
            // Splits at commas and passes over empty pieces: "a:389,,b:389" gives two servers.
            // After the last piece pos is one past the size, which ends the loop.
            for (size_t pos = 0; pos <= all.size();) {
                size_t comma = all.find(',', pos);
                if (comma == std::string::npos) comma = all.size();
                if (comma > pos) list.push_back(ParseHostPort(all.substr(pos, comma - pos), "server"));
                pos = comma + 1;
            }
        }
        std::string answered, silent, silentPorts;
        for (const ServerAddress &s : list) {
            std::string why = Connect(s, ldaps || s.ldaps);
            // Each server goes into one of two lists, separated by semicolons; a silent one
            // carries its reason, and its port is kept for the firewall hint.
            std::string &into = why.empty() ? answered : silent;
            into += (into.empty() ? "" : "; ") + s.hostPort + (why.empty() ? "" : ": " + why);
            if (!why.empty()) {
                const std::string port = PortOf(s, ldaps || s.ldaps);
                if (silentPorts.find(port) == std::string::npos)
                    silentPorts += (silentPorts.empty() ? "" : ", ") + port;
            }
        }
        // The steps that talk to the server need one that answers.
        const bool reachable = !answered.empty();
        if (silent.empty())
            Report::Ok(servers, answered);
        else
            Report::Fail(servers, silent,
                         "check that the directory server runs and that the network and firewall "
                         "let port " +
                             silentPorts + " through (the configured ldap_uri: " + Config("ldap_uri") + ")");

        if (h->nSSLType == LDAP_SSL_NONE) {
            if (anonymous)
                Report::Skip(tls, "plain LDAP (ssl = no), anonymous: no password is sent");
            else
                Report::Warn(tls, "plain LDAP (ssl = no): " + ClearTextBindWarning(),
                             "join again with --ssl start_tls (or an ldaps:// URI)");
        } else if (!reachable) {
            Report::Skip(tls, "no server answers");
        } else {
            // Has to run before the connection is tried, so that the check trusts what SSSD
            // trusts. The setting also remains in force for the bind and the user listing.
            std::string ca = UseSssdCa();
            // A separate host gets just the address and the transport, without the bind DN, so a
            // wrong password cannot show up here as a TLS problem.
            Host anon;
            VEXOLDAPHostInit(anon.get());
            VEXOLDAPHostSet(anon.get(), LDAP_HOST_ATTR_URI, h->szUri);
            anon.get()->nSSLType = h->nSSLType;
            List contexts;
            ResetErrors();
            // The suggested bases are not used; only whether the request got through over TLS
            // matters.
            if (VEXOLDAPBrowserSuggestBaseDN(anon.get(), contexts.address()) < 0)
                Report::Fail(tls, Why("no TLS connection trusting " + ca),
                             "install the CA that signed the server's certificate into the system store "
                             "(/usr/local/share/ca-certificates/, then update-ca-certificates)");
            else
                Report::Ok(tls, std::string(h->nSSLType == LDAP_SSL_LDAPS ? "LDAPS" : "StartTLS") + ", CA " + ca);
        }

        // Cleared so that the detail and the comparison with 49, LDAP's invalidCredentials, refer
        // to the listing tried below and not to an earlier step. Only a failed TLS step blocks the
        // bind; a warning about plain LDAP does not.
        ResetErrors();
        if (!reachable)
            Report::Skip(bind, "no server answers");
        else if (tls.state == State::kFail)
            Report::Skip(bind, "TLS does not verify");
        else if (VEXOLDAPPosixCheckEnumUser(h) != 0)
            Report::Fail(bind, Why(anonymous ? "anonymous listing refused" : std::string("bind as ") + h->szBindDN),
                         VEXOLDAPErrGet() == 49 ? "the stored password is wrong: rejoin with the right one"
                                                : "see the detail; vexoldap check --debug shows the tool's messages");
        else
            Report::Ok(bind, anonymous ? "anonymous" : std::string("as ") + h->szBindDN);

        std::string why;
        // Kept beyond the users step because the NSS step looks up this very name. It stays empty
        // when the bind did not succeed, which makes that step skip itself.
        std::string first = bind.state == State::kOk ? FirstUser(host, &why) : "";
        if (bind.state == State::kSkip)
            Report::Skip(users, "no bind was tried");
        else if (bind.state != State::kOk)
            Report::Skip(users, "the bind failed");
        else if (!why.empty())
            Report::Fail(users, why, "see the detail");
        else if (first.empty())
            Report::Fail(users, std::string("no posixAccount below ") + h->szBaseDN,
                         "check the base DN, and that the bind identity may read the users");
        else
            Report::Ok(users, "e.g. " + first);

        // This and the name-service step are local, so they are judged even when no server
        // answered.
        const bool active = state.sssdActive;
        if (active)
            Report::Ok(sssd, "sssd is active");
        else
            Report::Fail(sssd, "SSSD is not running", "systemctl start sssd; journalctl -u sssd shows why it stopped");

        if (state.nssListsSss)
            Report::Ok(nsswitch, state.nssLine);
        else
            Report::Fail(nsswitch, state.nssLine.empty() ? "/etc/nsswitch.conf has no passwd line" : state.nssLine,
                         "join again (vexoldap join) to add sss to passwd, group and shadow");

        // The reasons are tested from the nearest cause on, so a stopped SSSD is named before a
        // missing sss entry or a missing user.
        if (!active) {
            Report::Skip(nss, "SSSD is not running");
        } else if (!state.nssListsSss) {
            Report::Skip(nss, "the name-service switch does not list sss");
        } else if (first.empty()) {
            Report::Skip(nss, "no directory user to look up");
        } else {
            struct passwd pwd {};
            struct passwd *found = nullptr;
            std::vector<char> buf(16384);
            // A return of 0 with found still null means that no such user exists, so both are
            // tested. The strings of the entry live in buf, which has to outlast the use of found.
            int rc = ::getpwnam_r(first.c_str(), &pwd, buf.data(), buf.size(), &found);
            if (rc == 0 && found)
                Report::Ok(nss, first + " is uid " + std::to_string(found->pw_uid));
            else
                Report::Fail(nss, first + " does not resolve (getpwnam)",
                             "sss_cache -E clears SSSD's cache; sssctl domain-status shows its view");
        }
    } else {
        // The idmap step is left out here because its stores are local files and are checked
        // without a joined directory as well.
        for (Step *s : {&secret, &servers, &tls, &bind, &users, &sssd, &nsswitch, &nss})
            Report::Skip(*s, "no stored configuration");
    }

    std::string storeWhy;
    // Both stores are tried even when the first fails, and their reasons are joined into one
    // detail.
    for (const char *store : {kUidStore, kGidStore}) {
        std::string why = OpenStore(store);
        if (!why.empty()) storeWhy += (storeWhy.empty() ? "" : "; ") + why;
    }
    if (storeWhy.empty())
        Report::Ok(idmap, ::access(kUidStore, F_OK) == 0 || ::access(kGidStore, F_OK) == 0
                              ? "the stores open"
                              : "no store yet (made on the first number nslcd asks for)");
    else
        Report::Fail(idmap, storeWhy, "the store file may be damaged; keep a copy before anything else");

    Json steps = Json::Array();
    std::string text;
    // The longest title sets the column where the details begin; it is measured in display columns
    // because bytes would misalign titles with multi-byte characters.
    size_t width = 0;
    for (const Step &s : report.Steps()) width = std::max(width, DisplayWidth(s.title));
    for (const Step &s : report.Steps()) {
        Json j = Json::Object();
        j.Set("step", Json::String(s.id));
        j.Set("title", Json::String(s.title));
        j.Set("status", Json::String(Word(s.state)));
        j.Set("detail", Json::String(s.detail));
        j.Set("hint", s.hint.empty() ? Json::Null() : Json::String(s.hint));
        steps.Push(j);
        std::string word = Word(s.state);
        // Status words have at most four letters, so five columns leave at least one space: "ok"
        // is followed by three, "fail" by one. Hints are indented by the same five.
        std::string line = word + std::string(5 - word.size(), ' ') + s.title;
        if (!s.detail.empty()) line += std::string(width - DisplayWidth(s.title) + 2, ' ') + Printable(s.detail);
        text += line + "\n";
        if (!s.hint.empty()) text += std::string(5, ' ') + "hint: " + Printable(s.hint) + "\n";
    }
    Json doc = Json::Object();
    doc.Set("doctor", Json::String(report.Failed() ? "fail" : "ok"));
    doc.Set("steps", steps);
    inv.out->Result(doc, text);
    // Tested first because an appliance that is not joined has also failed its config step and
    // would otherwise return 1 instead of 4.
    if (notJoined) return kExitNotJoined;
    return report.Failed() ? kExitFailed : kExitOk;
}

}  // namespace

void AddDoctorCommands(std::vector<Command> &out) {
    out.push_back({"doctor",
                   "",
                   "walk the path of a directory login and say where it breaks",
                   "On a joined appliance, checks each step a directory login depends on and reports ok,\n"
                   "warn, fail or skip with a hint (a step that needs a failed one is skipped, with the\n"
                   "reason): the stored configuration reads back, the bind secret\n"
                   "decrypts, every configured server answers, TLS verifies against the CA SSSD is\n"
                   "configured with, the bind succeeds, the base holds users, SSSD is running, the\n"
                   "name-service switch lists sss, one directory user resolves through NSS, and the nslcd\n"
                   "ID map stores open. A bind password sent over plain LDAP is a warning. Exit status 0\n"
                   "when no step failed, 1 when one did (SSSD stopped, sss missing from the name-service\n"
                   "switch, ...), 4 when no directory is configured. Needs root.",
                   {},
                   0,
                   0,
                   RunDoctor});
}

}  // namespace vexocli
