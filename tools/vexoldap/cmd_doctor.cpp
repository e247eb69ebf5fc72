// doctor: walks the path a directory login takes on a joined appliance and
// says where it breaks. Each step reports ok, fail or skip, with a hint on
// failure; the steps after a failed one still run where they can.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "kelbc_bdb.h"
#include "output.h"
#include "password.h"
#include "vexosdk_config.h"
#include "vexosystemd.h"

namespace vexocli {
namespace {

constexpr const char *kUidStore = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr const char *kGidStore = "/usr/vexo/etc/private/nslcd.gid.bdb";
constexpr const char *kIdLock = "/run/vexo_nslcd_db.lock";
constexpr int kConnectTimeoutMs = 3000;

enum class State { kOk, kFail, kSkip };

struct Step {
    std::string id, title;
    State state = State::kSkip;
    std::string detail, hint;
};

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
    bool Failed() const {
        for (const Step &s : steps_)
            if (s.state == State::kFail) return true;
        return false;
    }
    const std::deque<Step> &Steps() const { return steps_; }

private:
    std::deque<Step> steps_;  // references handed out stay valid as steps are added
};

const char *Word(State s) { return s == State::kOk ? "ok" : s == State::kFail ? "fail" : "skip"; }

std::string Config(const char *key) {
    char value[4096] = "";
    return VEXOLDAPConfigGet(key, value, sizeof value) == 1 ? value : "";
}

// What a failed library call left, for a step's detail.
std::string Why(const std::string &what) { return LibraryErrorInfo(what).message; }

// Opens a TCP connection to server within kConnectTimeoutMs; "" when it
// answers, else why not.
std::string Connect(const ServerAddress &server, bool ldaps) {
    std::string host = server.hostPort, port = ldaps ? "636" : "389";
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) return std::string("cannot resolve ") + host + ": " + ::gai_strerror(gai);
    std::string why = "no address";
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p {fd, POLLOUT, 0};
            rc = ::poll(&p, 1, kConnectTimeoutMs);
            if (rc == 0) {
                why = "no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " seconds";
                rc = -1;
            } else if (rc > 0) {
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
        if (rc == 0) {
            ::freeaddrinfo(res);
            return "";
        }
    }
    ::freeaddrinfo(res);
    return why;
}

// The CA SSSD verifies the server with, made the CA of this run's tools.
std::string UseSssdCa() {
    std::string file = Config("ldap_tls_cacert");
    if (!file.empty()) {
        // SSSD reads both the file and the directory.
        TrustLikeSssd();
        ::setenv("LDAPTLS_CACERT", file.c_str(), 1);
        return file + " (ldap_tls_cacert)";
    }
    std::string dir = Config("ldap_tls_cacertdir");
    TrustLikeSssd();
    if (!dir.empty() && dir != kSystemCaDir && dir != std::string(kSystemCaDir) + "/")
        ::setenv("LDAPTLS_CACERTDIR", dir.c_str(), 1);
    return (dir.empty() ? std::string(kSystemCaDir) : dir) + " (ldap_tls_cacertdir)";
}

// The first user's name below the base, "" when there is none.
std::string FirstUser(const Host &host, std::string *why) {
    Search search;
    ResetErrors();
    if (VEXOLDAPBrowserUserEnumRequestInit(&search.request) < 0) {
        *why = Why("cannot build the user listing");
        return "";
    }
    search.request.nSizeLimit = 1;
    if (VEXOLDAPSearchInit(host.get(), &search.request, &search.result) < 0) {
        *why = Why("cannot list the users");
        return "";
    }
    std::string name;
    for (;;) {
        int rc = VEXOLDAPSearchGetNext(&search.request, &search.result);
        if (rc == 1) {
            const char *uid = VEXOLDAPResultGetFirst(&search.result, "uid");
            if (uid && name.empty()) name = uid;
            continue;
        }
        if (rc < 0 && search.result.nExitStatus != 4) *why = Why("cannot list the users");
        break;
    }
    return name;
}

bool NsswitchListsSss(std::string *line) {
    std::ifstream in("/etc/nsswitch.conf");
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string db;
        words >> db;
        if (db != "passwd:") continue;
        *line = l;
        for (std::string w; words >> w;)
            if (w == "sss") return true;
        return false;
    }
    *line = "";
    return false;
}

// Opens one ID store read-only, under a shared lock as the library's lookups
// take it (given up after a few seconds rather than waiting without bound).
std::string OpenStore(const char *path) {
    if (::access(path, F_OK) != 0) return "";
    int lock = ::open(kIdLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool locked = false;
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
    if (lock >= 0) ::close(lock);
    return why;
}

int RunDoctor(Invocation &inv) {
    Report report;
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
    std::string domain;
    bool haveHost = false;
    if (!JoinedDomain(&domain)) {
        notJoined = true;
        Report::Fail(config, "the appliance is not joined to a directory", "join one: vexoldap join --help");
    } else {
        ResetErrors();
        int rc = VEXOLDAPHostInitByBindConfigOnly(host.get());
        const VEXOLDAP_HOST *h = host.get();
        if (rc < 0 || !h->szUri || !*h->szUri || !h->szBaseDN || !*h->szBaseDN) {
            Report::Fail(config, rc < 0 ? Why("cannot read the bind configuration") : "ldap_uri or ldap_search_base is empty",
                         "rejoin the directory (vexoldap join) to rewrite /etc/sssd/sssd.conf");
        } else {
            host.joined = true;
            haveHost = true;
            Report::Ok(config, "domain " + domain + ", " + Config("ldap_uri") + ", base " + h->szBaseDN);
        }
    }

    if (haveHost) {
        const VEXOLDAP_HOST *h = host.get();
        const bool anonymous = !h->szBindDN || !*h->szBindDN;
        if (anonymous) {
            Report::Skip(secret, "anonymous bind: no secret is stored");
        } else {
            Secret pw;
            char buf[Secret::kMax + 1] = "";
            ResetErrors();
            int rc = VEXOLDAPSecretGet(buf, sizeof buf);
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
        if (stored.find("_srv_") == std::string::npos) list = ServersOfConfig(stored);
        if (list.empty() && h->szUri) {
            const std::string all = h->szUri;
            for (size_t pos = 0; pos <= all.size();) {
                size_t comma = all.find(',', pos);
                if (comma == std::string::npos) comma = all.size();
                if (comma > pos) list.push_back(ParseHostPort(all.substr(pos, comma - pos), "server"));
                pos = comma + 1;
            }
        }
        std::string answered, silent;
        for (const ServerAddress &s : list) {
            std::string why = Connect(s, ldaps || s.ldaps);
            std::string &into = why.empty() ? answered : silent;
            into += (into.empty() ? "" : "; ") + s.hostPort + (why.empty() ? "" : ": " + why);
        }
        if (silent.empty())
            Report::Ok(servers, answered);
        else
            Report::Fail(servers, silent, "check that the server runs and that the network and firewall let port "
                                          "389 (ldap) or 636 (ldaps) through");

        if (h->nSSLType == LDAP_SSL_NONE) {
            Report::Skip(tls, "plain LDAP (ssl = no): nothing is verified and the bind is sent in clear");
        } else {
            std::string ca = UseSssdCa();
            Host anon;
            VEXOLDAPHostInit(anon.get());
            VEXOLDAPHostSet(anon.get(), LDAP_HOST_ATTR_URI, h->szUri);
            anon.get()->nSSLType = h->nSSLType;
            List contexts;
            ResetErrors();
            if (VEXOLDAPBrowserSuggestBaseDN(anon.get(), contexts.address()) < 0)
                Report::Fail(tls, Why("no TLS connection trusting " + ca),
                             "install the CA that signed the server's certificate into the system store "
                             "(/usr/local/share/ca-certificates/, then update-ca-certificates)");
            else
                Report::Ok(tls, std::string(h->nSSLType == LDAP_SSL_LDAPS ? "LDAPS" : "StartTLS") + ", CA " + ca);
        }

        ResetErrors();
        if (VEXOLDAPPosixCheckEnumUser(h) != 0)
            Report::Fail(bind, Why(anonymous ? "anonymous listing refused" : std::string("bind as ") + h->szBindDN),
                         VEXOLDAPErrGet() == 49 ? "the stored password is wrong: rejoin with the right one"
                                                : "see the detail; vexoldap check --debug shows the tool's messages");
        else
            Report::Ok(bind, anonymous ? "anonymous" : std::string("as ") + h->szBindDN);

        std::string why;
        std::string first = bind.state == State::kOk ? FirstUser(host, &why) : "";
        if (bind.state != State::kOk)
            Report::Skip(users, "the bind failed");
        else if (!why.empty())
            Report::Fail(users, why, "see the detail");
        else if (first.empty())
            Report::Fail(users, std::string("no posixAccount below ") + h->szBaseDN,
                         "check the base DN, and that the bind identity may read the users");
        else
            Report::Ok(users, "e.g. " + first);

        bool active = VEXOCSystemdIsActive("sssd");
        if (active)
            Report::Ok(sssd, "sssd is active");
        else
            Report::Fail(sssd, "sssd is not active", "systemctl start sssd; journalctl -u sssd shows why it stopped");

        std::string line;
        if (NsswitchListsSss(&line))
            Report::Ok(nsswitch, line);
        else
            Report::Fail(nsswitch, line.empty() ? "/etc/nsswitch.conf has no passwd line" : line,
                         "rejoin (vexoldap join) to add sss to passwd, group and shadow");

        if (first.empty()) {
            Report::Skip(nss, "no directory user to look up");
        } else {
            struct passwd pwd {};
            struct passwd *found = nullptr;
            std::vector<char> buf(16384);
            int rc = ::getpwnam_r(first.c_str(), &pwd, buf.data(), buf.size(), &found);
            if (rc == 0 && found)
                Report::Ok(nss, first + " is uid " + std::to_string(found->pw_uid));
            else
                Report::Fail(nss, first + " does not resolve (getpwnam)",
                             active ? "sss_cache -E clears SSSD's cache; sssctl domain-status shows its view"
                                    : "SSSD must run for directory users to resolve");
        }
    } else {
        for (Step *s : {&secret, &servers, &tls, &bind, &users, &sssd, &nsswitch, &nss})
            Report::Skip(*s, "no stored configuration");
    }

    std::string storeWhy;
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
        std::string line = word + std::string(5 - word.size(), ' ') + s.title;
        if (!s.detail.empty()) line += std::string(width - DisplayWidth(s.title) + 2, ' ') + Printable(s.detail);
        text += line + "\n";
        if (!s.hint.empty()) text += std::string(5, ' ') + "hint: " + Printable(s.hint) + "\n";
    }
    Json doc = Json::Object();
    doc.Set("doctor", Json::String(report.Failed() ? "fail" : "ok"));
    doc.Set("steps", steps);
    inv.out->Result(doc, text);
    if (notJoined) return kExitNotJoined;
    return report.Failed() ? kExitFailed : kExitOk;
}

}  // namespace

void AddDoctorCommands(std::vector<Command> &out) {
    out.push_back({"doctor", "", "walk the path of a directory login and say where it breaks",
                   "On a joined appliance, checks each step a directory login depends on and reports ok,\n"
                   "fail or skip with a hint: the stored configuration reads back, the bind secret\n"
                   "decrypts, every configured server answers, TLS verifies against the CA SSSD is\n"
                   "configured with, the bind succeeds, the base holds users, SSSD is running, the\n"
                   "name-service switch lists sss, one directory user resolves through NSS, and the nslcd\n"
                   "ID map stores open. Exit status 0 when no step failed, 1 when one did, 4 when the\n"
                   "appliance is not joined.",
                   {}, 0, 0, RunDoctor});
}

}  // namespace vexocli
