// status, check, suggest-base.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ad_names.h"
#include "cmd_util.h"
#include "join_state.h"
#include "output.h"
#include "stderr.h"

namespace vexocli {
namespace {

struct SchemaName {
    VEXOLDAP_SCHEMA flag;
    const char *name;
};

const SchemaName kSchemaNames[] = {
    {LDAP_SCHEMA_TOP, "top"},
    {LDAP_SCHEMA_DOMAIN, "domain"},
    {LDAP_SCHEMA_EXTENSIBLE_OBJECT, "extensibleObject"},
    {LDAP_SCHEMA_ORGANIZATIONAL_PERSON, "organizationalPerson"},
    {LDAP_SCHEMA_PERSON, "person"},
    {LDAP_SCHEMA_POSIX_ACCOUNT, "posixAccount"},
    {LDAP_SCHEMA_POSIX_GROUP, "posixGroup"},
    {LDAP_SCHEMA_INET_ORG_PERSON, "inetOrgPerson"},
    {LDAP_SCHEMA_SHADOW_ACCOUNT, "shadowAccount"},
    {LDAP_SCHEMA_APPLE_USER, "apple-user"},
    {LDAP_SCHEMA_APPLE_GROUP, "apple-group"},
    {LDAP_SCHEMA_SAMBA_SAM_ACCOUNT, "sambaSamAccount"},
    {LDAP_SCHEMA_SAMBA_GROUP_MAPPING, "sambaGroupMapping"},
};

std::string Joined(const std::vector<std::string> &items, const char *sep) {
    std::string s;
    for (const std::string &i : items) s += (s.empty() ? "" : sep) + i;
    return s;
}

// The password page's address as a browser is sent to it: the "{0}" of the
// published template stands for the server's host name or address, which is
// the host's address without its port.
std::string ExpandPageUrl(const std::string &url, const std::string &server) {
    std::string host = server;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos) host = host.substr(0, close + 1);
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos) host = host.substr(0, colon);
    }
    std::string out = url;
    size_t at = out.find("{0}");
    if (at != std::string::npos) out.replace(at, 3, host);
    return out;
}

// Whether the base holds at least one user, by a listing cut at one entry.
bool BaseHoldsUsers(const Host &host) {
    Search search;
    ResetErrors();
    if (VEXOLDAPBrowserUserEnumRequestInit(&search.request) < 0) ThrowLibrary("cannot build the user listing");
    search.request.nSizeLimit = 1;
    if (VEXOLDAPSearchInit(host.get(), &search.request, &search.result) < 0)
        ThrowLibrary("cannot list the users below " + BaseOf(host));
    bool found = false;
    for (;;) {
        int rc = VEXOLDAPSearchGetNext(&search.request, &search.result);
        if (rc == 1) found = true;
        if (rc == 1) continue;
        if (rc == 0) break;
        if (search.result.nExitStatus == 4) return true;  // size limit: more than one
        ThrowLibrary("cannot list the users below " + BaseOf(host));
    }
    return found;
}

std::string TlsWord(int mode) {
    switch (mode) {
    case LDAP_SSL_LDAPS:
        return "yes (LDAPS)";
    case LDAP_SSL_START_TLS:
        return "yes (StartTLS, required)";
    default:
        return "no (plain LDAP)";
    }
}

// The first directory user without a local namesake, "" when none can be
// read. Only the first few entries are asked for: the probe must cost one
// short search however large the directory is.
std::string DirectoryUserToLookUp(const VEXOLDAP_HOST *h) {
    constexpr int kProbeEntries = 32;
    std::set<std::string> local;
    if (FILE *f = std::fopen("/etc/passwd", "re")) {
        struct passwd pw {};
        struct passwd *entry = nullptr;
        std::vector<char> buf(4096);
        for (;;) {
            const int rc = fgetpwent_r(f, &pw, buf.data(), buf.size(), &entry);
            if (rc == ERANGE && buf.size() < (1u << 20)) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc != 0 || !entry) break;
            local.insert(entry->pw_name);
        }
        std::fclose(f);
    }
    // Active Directory's users carry no posixAccount: when the standard
    // listing reads no user there, AD's users are read.
    auto probe = [&](bool ad, bool *none) -> std::string {
        Search search;
        ResetErrors();
        if (VEXOLDAPBrowserUserEnumRequestInit(&search.request) < 0) return "";
        if (ad && !ad::UseAdUsers(&search.request)) return "";
        search.request.nSizeLimit = kProbeEntries;
        if (VEXOLDAPSearchInit(h, &search.request, &search.result) < 0) return "";
        std::string found;
        int rc;
        bool any = false;
        while ((rc = VEXOLDAPSearchGetNext(&search.request, &search.result)) == 1) {
            any = true;
            const char *uid = VEXOLDAPResultGetFirst(&search.result, ad ? ad::kUserName : "uid");
            if (found.empty() && uid && *uid && !local.count(uid)) found = uid;
        }
        *none = !any && rc == 0;
        ResetErrors();  // the size limit ends the probe; it is no failure of status
        return found;
    };
    bool none = false;
    std::string found = probe(false, &none);
    return none && ad::IsActiveDirectory(h) ? probe(true, &none) : found;
}

// Whether the system's name service knows the user (getpwnam_r: the other
// reads of status run on threads beside this one).
bool NameServiceKnows(const std::string &name) {
    std::vector<char> buf(4096);
    for (;;) {
        struct passwd pw {};
        struct passwd *found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

// A piece of work on a thread of its own, joined when it goes away. What the
// work throws is kept and thrown again by Wait(). When no thread can be made
// the work runs at once in the caller's thread.
class Beside {
public:
    template <class F>
    explicit Beside(F &&work) {
        auto guarded = [this, w = std::forward<F>(work)]() mutable {
            try {
                w();
            } catch (...) {
                error_ = std::current_exception();
            }
        };
        try {
            thread_ = std::thread(guarded);
        } catch (const std::system_error &) {
            guarded();
        }
    }
    ~Beside() {
        if (thread_.joinable()) thread_.join();
    }
    Beside(const Beside &) = delete;
    Beside &operator=(const Beside &) = delete;
    void Wait() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::thread thread_;
    std::exception_ptr error_;
};

// The reads of the joined directory beside its server type and schema probe,
// made at the same time on threads, each with a host of its own from the
// stored configuration (the library's error state is per thread). They start
// only once the stored credentials have bound (the library says so as soon as
// the type check's first search has answered): with a wrong password each
// read would be one more failed bind, and a directory that locks accounts
// after a few of them (password policy) would lock the appliance's own.
struct SideReads {
    // The provider's published address.
    bool providerFound = false;
    std::string provider;
    // The password page and its policy switch.
    int pageAllowed = -1;
    std::string pageUrl, pageServer;
    // The directory user looked up, and whether the name service knows it.
    std::string probe;
    bool resolves = false;
};

// A host from the stored configuration as the type probe's was, or false
// when it holds no address or base (the configuration changed meanwhile).
bool SideHost(Host &host) {
    ResetErrors();
    if (VEXOLDAPHostInitByBindConfigOnly(host.get()) < 0) return false;
    return host.get()->szUri && host.get()->szBaseDN;
}

// The side reads, started when the credentials are proven: the user probe at
// once, the provider and the password page once the directory is known to be
// of the appliance's make. Joined when this goes away.
class SideRound {
public:
    explicit SideRound(SideReads &side) : side_(side) {}
    // The library's notice (VEXOLDAP_BOUND_FN): nothing may escape it.
    static void Bound(void *pArg, int nServerType) {
        auto *self = static_cast<SideRound *>(pArg);
        try {
            self->Start(nServerType == LDAP_SERVER_TYPE_VEXO);
        } catch (...) {
            // Whatever did not start starts after the type check (Start again).
        }
    }
    // Starts what has not started yet; `vexo`: the appliance's make.
    void Start(bool vexo) {
        SideReads &side = side_;
        if (!probeRead_) {
            probeRead_.emplace([&side] {
                Host own;
                if (!SideHost(own)) return;
                // A real name-service lookup of one directory user: does the system
                // (SSSD through the name-service switch) know the directory's users?
                side.probe = DirectoryUserToLookUp(own.get());
                side.resolves = !side.probe.empty() && NameServiceKnows(side.probe);
            });
        }
        if (vexo && !providerRead_) {
            providerRead_.emplace([&side] {
                Host own;
                char addr[1024] = "";
                if (!SideHost(own)) return;
                if (VEXOLDAPBrowserServerAddrGetByHost(own.get(), addr, sizeof addr) == 0) {
                    side.providerFound = true;
                    side.provider = addr;
                }
            });
        }
        if (vexo && !pageRead_) {
            pageRead_.emplace([&side] {
                char url[1024] = "", server[1024] = "";
                ResetErrors();
                side.pageAllowed = VEXOLDAPBrowserPwdPageGet(url, sizeof url, server, sizeof server);
                side.pageUrl = url;
                side.pageServer = server;
            });
        }
    }
    void Wait() {
        for (std::optional<Beside> *read : {&probeRead_, &providerRead_, &pageRead_})
            if (*read) (*read)->Wait();
    }

private:
    SideReads &side_;
    std::optional<Beside> probeRead_, providerRead_, pageRead_;
};

}  // namespace

// The bind check trusts exactly what the configuration a join writes makes
// SSSD trust: the certificates in /etc/ssl/certs ("ldap_tls_cacertdir"), and
// a server certificate that does not verify is refused ("ldap_tls_reqcert
// demand"). A CA file named by LDAPTLS_CACERT would let a check pass that
// SSSD then fails, so it does not count here.
void TrustLikeSssd() {
    ::unsetenv("LDAPTLS_CACERT");
    ::setenv("LDAPTLS_CACERTDIR", "/etc/ssl/certs", 1);
    ::setenv("LDAPTLS_REQCERT", "demand", 1);
}

namespace {

int RunStatus(Invocation &inv) {
    std::string domain;
    JoinState state;
    {
        // Every host read from the stored configuration decrypts the bind
        // secret with OpenSSL, whose one-time start-up (its configuration
        // file, the default provider) costs about a millisecond, and three
        // when the reads below meet it at once on their threads: it is done
        // here, beside the joined check. Nothing else is touched.
        Beside warm([] {
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
            EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
        });
        state = ReadJoinState();
        domain = state.domain;
    }
    // "joined" is the SDK's test; a configured directory with a broken part
    // says which part, and the stored configuration is shown as ever.
    const bool configured = state.configured;
    Json doc = Json::Object();
    Fields f;
    doc.Set("joined", Json::Bool(state.Joined()));
    doc.Set("configured", Json::Bool(configured));
    doc.Set("broken", Json::StringArray(state.Broken()));
    f.push_back({"joined", state.Joined() ? "yes, to " + domain : state.Describe()});
    std::string resolveLine;  // after the aligned fields
    std::vector<std::string> warnings;
    if (configured) {
        Host host;
        SideReads side;
        int rc;
        {
            // The type check and the schema probe; the other reads start as
            // soon as the library says the credentials have bound.
            SideRound round(side);
            ResetErrors();
            rc = VEXOLDAPHostInitByBindConfigNotify(host.get(), SideRound::Bound, &round);
            if (rc == 1) round.Start(host.get()->nServerType == LDAP_SERVER_TYPE_VEXO);
            round.Wait();
        }
        if (rc < 0) ThrowLibrary("cannot read the joined directory's bind configuration");
        host.joined = true;
        const VEXOLDAP_HOST *h = host.get();
        doc.Set("domain", Json::String(domain));
        doc.Set("server", Json::StringOrNull(h->szUri));
        doc.Set("ssl", Json::String(SslWord(h->nSSLType)));
        doc.Set("baseDN", Json::StringOrNull(h->szBaseDN));
        doc.Set("bindDN", (h->szBindDN && *h->szBindDN) ? Json::String(h->szBindDN) : Json::Null());
        doc.Set("reachable", Json::Bool(rc == 1));
        f.push_back({"server", DescribeAddress(h)});
        f.push_back({"base DN", h->szBaseDN ? h->szBaseDN : ""});
        f.push_back({"bind DN", (h->szBindDN && *h->szBindDN) ? h->szBindDN : "(anonymous)"});
        if (h->nSSLType == LDAP_SSL_NONE && h->szBindDN && *h->szBindDN) warnings.push_back(ClearTextBindWarning());
        if (rc == 1) {
            std::vector<std::string> classes;
            for (const SchemaName &s : kSchemaNames)
                if (h->schema & s.flag) classes.push_back(s.name);
            doc.Set("serverType", Json::String(ServerTypeWord(h->nServerType)));
            doc.Set("objectClasses", Json::StringArray(classes));
            doc.Set("serverError", Json::Null());
            f.push_back({"server type", ServerTypeWord(h->nServerType)});
            f.push_back({"schema classes", Joined(classes, " ")});
            Json provider = Json::Null();
            Json page = Json::Null();
            if (h->nServerType == LDAP_SERVER_TYPE_VEXO) {
                if (side.providerFound) {
                    provider = Json::String(side.provider);
                    f.push_back({"provider", side.provider});
                }
                if (side.pageAllowed >= 0) {
                    std::string address = ExpandPageUrl(side.pageUrl, side.pageServer);
                    page = Json::Object();
                    page.Set("url", Json::String(address));
                    page.Set("template", Json::String(side.pageUrl));
                    page.Set("server", Json::String(side.pageServer));
                    page.Set("expiredChange", Json::Bool(side.pageAllowed == 1));
                    f.push_back({"password page", address});
                }
            }
            doc.Set("provider", provider);
            doc.Set("passwordPage", page);
        } else {
            ErrorInfo why = LibraryErrorInfo("server type check or schema probe failed");
            doc.Set("serverType", Json::Null());
            doc.Set("objectClasses", Json::Null());
            doc.Set("serverError", Json::String(why.message));
            doc.Set("provider", Json::Null());
            doc.Set("passwordPage", Json::Null());
            f.push_back({"server type", "unknown (" + why.message + ")"});
        }
        const std::string probe = rc == 1 ? side.probe : "";
        const bool resolves = rc == 1 && side.resolves;
        doc.Set("directoryUsersResolve", Json::Bool(resolves));
        doc.Set("lookedUpUser", probe.empty() ? Json::Null() : Json::String(probe));
        resolveLine = std::string("directory users resolve: ") + (resolves ? "yes" : "no") +
                      (probe.empty() ? " (no directory user could be read)" : " (looked up " + probe + ")") + "\n";
    }
    // Without Samba's configuration the library's answer would read "ldapsam".
    bool samba = ::access("/etc/samba/smb.conf", F_OK) == 0;
    int mode = samba ? VEXOLDAPIsSMBSupportEnable() : -1;
    bool usersReady = VEXOLDAPIsUserDBReady() == 1;
    bool groupsReady = VEXOLDAPIsGroupDBReady() == 1;
    doc.Set("samba", samba ? Json::String(SambaModeWord(mode)) : Json::Null());
    Json db = Json::Object();
    db.Set("users", Json::Bool(usersReady));
    db.Set("groups", Json::Bool(groupsReady));
    doc.Set("database", db);
    f.push_back({"samba", samba ? SambaModeWord(mode) : "not configured (no /etc/samba/smb.conf)"});
    // The lists of directory users and groups the management interface
    // shows; logins and this tool do not read them.
    const char *notBuilt =
        "not ready (the management interface's list, built by the appliance's vexoldapclientd "
        "service; logins and vexoldap do not need it)";
    f.push_back({"user database", usersReady ? "ready" : notBuilt});
    f.push_back({"group database", groupsReady ? "ready" : notBuilt});
    doc.Set("warnings", Json::StringArray(warnings));
    std::string warningLines;
    for (const std::string &w : warnings) warningLines += "warning: " + w + "\n";
    inv.out->Result(doc, FormatFields(f) + resolveLine + warningLines);
    return kExitOk;
}

int RunCheck(Invocation &inv) {
    // The CA is the one every subcommand trusts (--ca-file, else the
    // caller's LDAPTLS_CACERT or LDAPTLS_CACERTDIR, else the system's); what
    // SSSD will trust is checked apart below and warned about.
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    const VEXOLDAP_HOST *h = host.get();
    const bool tls = h->nSSLType != LDAP_SSL_NONE;
    const std::string ca = !tls                 ? ""
                           : inv.Has("ca-file") ? std::string(std::getenv("LDAPTLS_CACERT")) + " (--ca-file)"
                                                : DefaultCaDescription();
    ResetErrors();
    int rc = VEXOLDAPClientCheckBindInfo(host.joined ? nullptr : h);
    std::string where = DescribeAddress(h) + ", base " + BaseOf(host) + ", " +
                        ((h->szBindDN && *h->szBindDN) ? std::string("bound as ") + h->szBindDN : "anonymous");
    if (rc != 0) {
        std::string trust = tls ? " (TLS trusting " + ca + ")" : "";
        ThrowLibrary("bind information check failed for " + where + trust);
    }
    const bool users = BaseHoldsUsers(host);
    std::vector<std::string> notes;  // warnings that do not fail the check
    if (!tls && h->szBindDN && *h->szBindDN) notes.push_back(ClearTextBindWarning());
    if (tls && ca.find(kSystemCaDir) != 0 && !VerifiesLikeSssd(h))
        notes.push_back("the server verifies against " + ca + " but not against " + kSystemCaDir +
                        ", which SSSD uses: install the CA there before joining (update-ca-certificates)");
    const bool warn = !users && !inv.Has("allow-empty");
    std::vector<std::string> servers;
    for (const ServerAddress &s : host.servers) servers.push_back(s.hostPort);
    Json doc = Json::Object();
    doc.Set("check", Json::String(warn ? "warning" : "passed"));
    doc.Set("joined", Json::Bool(host.joined));
    doc.Set("server", Json::StringOrNull(h->szUri));
    doc.Set("servers", Json::StringArray(servers));
    doc.Set("ssl", Json::String(SslWord(h->nSSLType)));
    doc.Set("tls", Json::Bool(tls));
    doc.Set("ca", tls ? Json::String(ca) : Json::Null());
    doc.Set("baseDN", Json::StringOrNull(h->szBaseDN));
    doc.Set("bindDN", (h->szBindDN && *h->szBindDN) ? Json::String(h->szBindDN) : Json::Null());
    doc.Set("usersFound", Json::Bool(users));
    Json warnings = Json::Array();
    const std::string empty = "no users below " + BaseOf(host) + ": the bind works but the base holds no posixAccount";
    if (!users) warnings.Push(Json::String(empty));
    for (const std::string &n : notes) warnings.Push(Json::String(n));
    doc.Set("warnings", warnings);
    Fields f = {
        {"TLS negotiated", TlsWord(h->nSSLType)},
        {"CA", tls ? ca : "not used"},
        {"users", users ? "found" : "none"},
    };
    if (servers.size() > 1) f.insert(f.begin(), {"servers", std::to_string(servers.size()) + " given, tried in turn"});
    const std::string head =
        std::string(warn ? "bind information check: warning: " : "bind information check passed: ") + where + "\n";
    inv.out->Result(doc, head + FormatFields(f));
    if (!inv.out->IsJson())
        for (const std::string &n : notes) std::fprintf(Err(), "vexoldap check: warning: %s\n", n.c_str());
    if (!users) {
        if (!inv.out->IsJson())
            std::fprintf(Err(), "vexoldap check: warning: %s%s\n", empty.c_str(),
                         warn ? " (give --allow-empty when that is expected)" : "");
        if (warn) return kExitFailed;
    }
    return kExitOk;
}

int RunSuggestBase(Invocation &inv) {
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host, HostNeeds::kAddress);
    List list;
    ResetErrors();
    if (VEXOLDAPBrowserSuggestBaseDN(host.get(), list.address()) < 0)
        ThrowLibrary("cannot read the naming contexts of " + DescribeAddress(host.get()));
    int code = VEXOLDAPErrGet();
    bool refused = code == 47 || code == 48 || code == 49 || code == 50 || code == 53;
    std::vector<std::string> dns = list.Items();
    Json doc = Json::Object();
    doc.Set("server", Json::StringOrNull(host.get()->szUri));
    doc.Set("baseDNs", Json::StringArray(dns));
    doc.Set("anonymousRefused", Json::Bool(refused));
    std::string text;
    for (const std::string &dn : dns) text += Printable(dn) + "\n";
    if (refused && !inv.out->IsJson())
        std::fprintf(Err(),
                     "vexoldap suggest-base: the server refuses anonymous reads of its root entry "
                     "(LDAP result %d); no suggestion\n",
                     code);
    inv.out->Result(doc, text);
    return kExitOk;
}

}  // namespace

void AddStatusCommands(std::vector<Command> &out) {
    out.push_back({"status",
                   "",
                   "joined or not, domain, server, server type, schema, Samba mode, databases",
                   "Shows whether the appliance is joined to a directory and, when it is, the domain, the\n"
                   "server and how it is reached, the server type (vexo, mac, other) and the object classes\n"
                   "of its schema; then the Samba mode and whether the directory user and group databases\n"
                   "are ready. Exit status 0 whether joined or not.",
                   {},
                   0,
                   0,
                   RunStatus});
    out.push_back(
        {"check", "[--host HOST[:PORT] | --uri URI] [--base DN] [--bind-dn DN] [OPTIONS]",
         "check bind information (joined directory or given details)",
         "Checks that users can be listed and the schema can be read: of the joined directory,\n"
         "or of the directory named with --host or --uri and --base (bound as --bind-dn when\n"
         "given). The report names the CA the TLS connection was verified with and whether TLS\n"
         "was negotiated. A base without any user is a warning and exit status 1, unless\n"
         "--allow-empty is given. Several servers are tried in turn.",
         Options(ConnectionOptions(), {{"allow-empty", nullptr, "a base without users passes (exit status 0)", false}}),
         0, 0, RunCheck});
    out.push_back({"suggest-base", "[--host HOST[:PORT] | --uri URI] [--ssl MODE]",
                   "suggest base DNs (the server's naming contexts)",
                   "Reads the naming contexts of the server's root entry without binding: the base DNs\n"
                   "to choose from before joining. Without --host or --uri, of the joined directory's\n"
                   "server.",
                   ConnectionOptions(kConnAddress), 0, 0, RunSuggestBase});
}

}  // namespace vexocli
