// Host records from the command line or from the joined directory.
#include "connection.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd_util.h"
#include "join_state.h"
#include "output.h"
#include "server_note.h"
#include "vexosdk_config.h"

namespace vexocli {

// Turns the connection options, or the joined directory's stored configuration, into a filled host
// record. BuildHost drives this: ServersOf parses the named servers, and when there are none
// BuildJoinedHost reads the stored configuration instead. For named servers it then settles the
// connection mode, CA file, base and bind identity. Invalid options end in a thrown usage error
// rather than a return code. The CA choice is process-wide state in the LDAPTLS_* environment
// variables: ApplyCaFile sets it for the run, and VerifiesLikeSssd swaps it for one check and puts
// it back.
std::vector<OptionSpec> ConnectionOptions(int parts) {
    std::vector<OptionSpec> o;
    if (parts & kConnAddress) {
        // kConnNoDefault changes only the help text; the option itself is the same.
        o.push_back({"host", "HOST[:PORT]",
                     (parts & kConnNoDefault) ? "the directory server, or several separated by commas"
                                              : "the directory server, or several separated by commas (default: the "
                                                "joined directory)",
                     false});
        o.push_back({"uri", "URI",
                     "the server as ldap://HOST[:PORT] or ldaps://HOST[:PORT] (-H URI); several: "
                     "separate them by commas or give --uri again",
                     true});
        o.push_back({"ssl", "MODE", "no, yes (LDAPS) or start_tls (default: no, or yes for ldaps://)", false});
        o.push_back({"start-tls", nullptr, "StartTLS on ldap:// (the same as --ssl start_tls; -ZZ)", false});
        o.push_back({"ca-file", "FILE",
                     "trust the CA certificates in FILE (PEM) for this run (default: the "
                     "caller's LDAPTLS_CACERT or LDAPTLS_CACERTDIR when root's or the caller's "
                     "and writable by nobody else, else TLS_CACERT of /etc/ldap/ldap.conf)",
                     false});
    }
    if (parts & kConnBase) o.push_back({"base", "DN", "the search base DN (with --host or --uri)", false});
    if (parts & kConnBind) {
        o.push_back({"bind-dn", "DN", "bind as DN (with --host or --uri; default: anonymous)", false});
        o.push_back(kPasswordStdinOption);
        o.push_back(kPasswordFileOption);
    }
    return o;
}

namespace {

// An empty string is not a number here, so a trailing colon as in "host:" is rejected by
// CheckPort.
bool IsDigits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

void CheckPort(const std::string &port, const std::string &what) {
    if (!IsDigits(port)) ThrowUsage(what + ": the port \"" + port + "\" is not a number");
    // The length test comes first so that std::stoul never sees a number too long for it, which
    // would throw std::out_of_range instead of a usage error. "99999" passes the length test and
    // fails the range test.
    if (port.size() > 5 || std::stoul(port) < 1 || std::stoul(port) > 65535)
        ThrowUsage(what + ": the port " + port + " is outside 1..65535");
}

}  // namespace

// Accepts NAME, NAME:PORT, [IPV6] and [IPV6]:PORT, and keeps the brackets and the port text in
// hostPort. The parameter what names the source of the text in every error message.
ServerAddress ParseHostPort(const std::string &text, const std::string &what) {
    if (text.empty()) ThrowUsage(what + " names no server");
    // Refusing separators and control bytes up front means the later steps only have to deal with
    // colons and brackets. The comma matters most, because BuildHost joins several servers with
    // commas into one string.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == ',')
            ThrowUsage(what + ": \"" + Printable(text) + "\" is not a server name or address");
    std::string host, port;
    if (text[0] == '[') {
        // For "[::1]:389" close is 4, so host is "[::1]", rest is ":389" and port is "389". A
        // close of 1 means empty brackets, which are refused like missing ones.
        size_t close = text.find(']');
        if (close == std::string::npos || close == 1) ThrowUsage(what + ": unterminated IPv6 address \"" + text + "\"");
        host = text.substr(0, close + 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') ThrowUsage(what + ": unexpected \"" + rest + "\" after the address");
            port = rest.substr(1);
            CheckPort(port, what);
        }
    } else {
        // A second colon can only come from an IPv6 address without brackets, where the port could
        // not be told from the address.
        size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
            ThrowUsage(what + ": write an IPv6 address in brackets, e.g. [" + text + "]:389");
        // Without a colon, find gives npos and substr then takes the whole text as the host.
        host = text.substr(0, colon);
        if (host.empty()) ThrowUsage(what + " names no server");
        if (colon != std::string::npos) {
            port = text.substr(colon + 1);
            CheckPort(port, what);
        }
    }
    ServerAddress a;
    a.hostPort = port.empty() ? host : host + ":" + port;
    return a;
}

// Checks the scheme and the absence of a path here, then leaves the server part to ParseHostPort.
// The scheme survives only as the ldaps flag; hostPort carries none.
ServerAddress ParseUri(const std::string &uri) {
    const std::string what = "URI \"" + Printable(uri) + "\"";
    size_t sep = uri.find("://");
    if (sep == std::string::npos) ThrowUsage(what + " has no scheme; write ldap://HOST[:PORT] or ldaps://HOST[:PORT]");
    std::string scheme = uri.substr(0, sep);
    for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "ldap" && scheme != "ldaps")
        ThrowUsage(what + ": the scheme " + scheme + ":// is not supported (ldap:// or ldaps://)");
    std::string rest = uri.substr(sep + 3);
    // A path or query is caught before ParseHostPort, which would also refuse it but without
    // pointing to --base. The single "/" gets its own wording.
    size_t slash = rest.find_first_of("/?");
    if (slash != std::string::npos) {
        if (rest.substr(slash) == "/")
            ThrowUsage(what + " ends in \"/\"; a server address has no path (give the base with --base)");
        ThrowUsage(what + " holds a path or query \"" + rest.substr(slash) +
                   "\"; a server address has none (give the base with --base)");
    }
    if (rest.empty()) ThrowUsage(what + " names no server");
    ServerAddress a = ParseHostPort(rest, what);
    a.ldaps = scheme == "ldaps";
    return a;
}

namespace {

// Splits at commas, spaces and tabs and drops empty pieces, so "a,, b" gives "a" and "b". Text
// made of separators alone gives an empty list, which the callers with options report as an error.
std::vector<std::string> SplitList(const std::string &text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// An empty result means that neither --host nor --uri was given; BuildHost takes it as the request
// for the joined directory. An option that is present but names nothing throws instead, so it
// cannot fall through to that default.
std::vector<ServerAddress> ServersOf(const Invocation &inv) {
    std::vector<ServerAddress> servers;
    if (inv.Has("uri") && inv.Has("host")) ThrowUsage("give the server with --host or with --uri, not both");
    if (inv.Has("host")) {
        std::string address = inv.Get("host");
        if (address.find("://") != std::string::npos)
            ThrowUsage("--host takes HOST[:PORT] without a scheme; give a URI with --uri (-H)");
        std::vector<std::string> hosts = SplitList(address);
        if (hosts.empty()) ThrowUsage("--host names no server");
        for (const std::string &h : hosts) servers.push_back(ParseHostPort(h, "--host"));
        return servers;
    }
    for (const std::string &value : inv.All("uri")) {
        std::vector<std::string> uris = SplitList(value);
        if (uris.empty()) ThrowUsage("--uri needs a URI");
        for (const std::string &u : uris) servers.push_back(ParseUri(u));
    }
    // Comparing each entry with the first is enough to prove them all alike. SslModeOfInvocation
    // relies on this when it looks at the first server only.
    for (const ServerAddress &s : servers)
        if (s.ldaps != servers.front().ldaps)
            ThrowUsage("the URIs mix ldap:// and ldaps://; one run uses one kind of connection");
    return servers;
}

// Parses servers that are already configured, for display and notes. Unlike ServersOf it accepts
// bare addresses and URIs side by side and does not compare their schemes.
std::vector<ServerAddress> ServersOfConfig(const std::string &value) {
    std::vector<ServerAddress> servers;
    for (const std::string &u : SplitList(value)) {
        try {
            servers.push_back(u.find("://") != std::string::npos ? ParseUri(u) : ParseHostPort(u, "server"));
        } catch (const Failure &) {
            // An entry that does not parse is kept word for word, so one odd entry neither stops
            // the run nor vanishes from the list.
            ServerAddress raw;
            raw.hostPort = u;
            servers.push_back(raw);
        }
    }
    return servers;
}

int SslModeOfInvocation(const Invocation &inv, const std::vector<ServerAddress> &servers) {
    bool startTls = inv.Has("start-tls");
    bool fromUri = inv.Has("uri");
    bool ldaps = !servers.empty() && servers.front().ldaps;
    if (inv.Has("ssl")) {
        int mode = SslModeOf(inv.Get("ssl"));
        if (startTls && mode != LDAP_SSL_START_TLS) ThrowUsage("--start-tls (-ZZ) contradicts --ssl " + inv.Get("ssl"));
        if (ldaps && mode != LDAP_SSL_LDAPS)
            ThrowUsage("ldaps:// is LDAPS already; --ssl " + inv.Get("ssl") + " contradicts it");
        if (fromUri && !ldaps && mode == LDAP_SSL_LDAPS) ThrowUsage("--ssl yes means LDAPS: write the URI as ldaps://");
        return mode;
    }
    if (ldaps) {
        if (startTls) ThrowUsage("StartTLS (--start-tls, -ZZ) runs on ldap://, not on ldaps://");
        return LDAP_SSL_LDAPS;
    }
    return startTls ? LDAP_SSL_START_TLS : LDAP_SSL_NONE;
}

// Only describes the CA source for messages and changes nothing. The first hit wins:
// LDAPTLS_CACERT, then LDAPTLS_CACERTDIR, then the two ldap.conf paths in order. An empty variable
// counts as unset.
std::string DefaultCaDescription() {
    const char *env = std::getenv("LDAPTLS_CACERT");
    if (env && *env) return std::string(env) + " (LDAPTLS_CACERT)";
    const char *dir = std::getenv("LDAPTLS_CACERTDIR");
    if (dir && *dir)
        return std::string(dir) +
               (std::string(dir) == kSystemCaDir ? " (ldap_tls_cacertdir: what SSSD trusts)" : " (LDAPTLS_CACERTDIR)");
    for (const char *conf : {"/etc/ldap/ldap.conf", "/etc/openldap/ldap.conf"}) {
        std::ifstream in(conf);
        // A missing file simply yields no lines. The value ends at the first blank, and a
        // commented-out line does not match because its first word starts with "#".
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string key, value;
            words >> key >> value;
            if ((key == "TLS_CACERT" || key == "TLS_CACERTDIR") && !value.empty())
                return value + " (" + key + " in " + conf + ")";
        }
    }
    return "the OpenLDAP library's built-in default";
}

// Returns the text that describes the CA source, and with --ca-file also changes the environment.
// It must therefore run before the library starts a tool that should trust the file. All checks
// come before the change, so a refused file leaves the environment as it was.
std::string ApplyCaFile(const Invocation &inv) {
    if (!inv.Has("ca-file")) return DefaultCaDescription();
    const std::string path = inv.Get("ca-file");
    if (path.empty()) ThrowUsage("--ca-file needs a file name");
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The file type is then checked on the open
    // descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ThrowUsage("cannot open --ca-file " + path + ": " + std::strerror(errno));
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string head;
    if (regular) {
        char buf[65536];
        // One read of at most 65536 bytes looks for the PEM marker. A failed read leaves head
        // empty and ends in the "holds no PEM certificate" message.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) head.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!regular) ThrowUsage("--ca-file " + path + " is not a regular file");
    if (head.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        ThrowUsage("--ca-file " + path + " holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
    // The environment gets an absolute path, which stays valid whatever directory a child process
    // runs in.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        ThrowUsage("cannot resolve --ca-file " + path + ": " + std::strerror(errno));
    // The library's children inherit the environment: every ldapsearch,
    // ldapmodify and ldappasswd of this run trusts exactly this file.
    ::setenv("LDAPTLS_CACERT", resolved, 1);
    ::unsetenv("LDAPTLS_CACERTDIR");
    return std::string(resolved) + " (--ca-file)";
}

// The inverse is not SslWord's job to guarantee: this accepts exactly three lower-case words and
// relies on ThrowUsage not returning for anything else.
int SslModeOf(const std::string &word) {
    if (word == "no") return LDAP_SSL_NONE;
    if (word == "yes") return LDAP_SSL_LDAPS;
    if (word == "start_tls") return LDAP_SSL_START_TLS;
    ThrowUsage("--ssl must be no, yes or start_tls, not \"" + word + "\"");
}

std::string SslWord(int mode) {
    char word[32] = "";
    VEXOLDAPSSLToString(mode, word, sizeof word);
    return word;
}

// Joins the values of the dc components with dots and skips the other components: "ou=people,
// DC=example,dc=com" gives "example.com". A base without dc components gives an empty string.
std::string DomainOfBaseDN(const std::string &baseDN) {
    std::string domain;
    size_t pos = 0;
    // The last component sets pos to size + 1, which ends the loop. An empty DN makes one pass
    // that finds no "=".
    while (pos <= baseDN.size()) {
        size_t end = baseDN.find(',', pos);
        if (end == std::string::npos) end = baseDN.size();
        std::string rdn = baseDN.substr(pos, end - pos);
        size_t eq = rdn.find('=');
        if (eq != std::string::npos) {
            std::string type = rdn.substr(0, eq);
            std::string value = rdn.substr(eq + 1);
            auto trim = [](std::string &s) {
                while (!s.empty() && s.front() == ' ') s.erase(0, 1);
                while (!s.empty() && s.back() == ' ') s.pop_back();
            };
            trim(type);
            trim(value);
            if (type.size() == 2 && std::tolower(static_cast<unsigned char>(type[0])) == 'd' &&
                std::tolower(static_cast<unsigned char>(type[1])) == 'c' && !value.empty()) {
                if (!domain.empty()) domain += '.';
                domain += value;
            }
        }
        pos = end + 1;
    }
    return domain;
}

std::string DescribeAddress(const VEXOLDAP_HOST *host) {
    std::string s = host->szUri ? host->szUri : "?";
    const char *how = host->nSSLType == LDAP_SSL_LDAPS       ? "LDAPS"
                      : host->nSSLType == LDAP_SSL_START_TLS ? "StartTLS"
                                                             : "plain LDAP";
    return s + " (" + how + ")";
}

std::string ClearTextBindWarning() {
    return "the bind password crosses the network in clear (plain LDAP); use StartTLS (--ssl start_tls) or LDAPS "
           "(ldaps://)";
}

// Recognises the error by its message key. Zero means no library error, so no lookup is made.
bool IsUnreadableSecret(int libraryError) {
    const char *key = libraryError ? VEXOLDAPErrGetString(libraryError, nullptr) : nullptr;
    return key && std::strcmp(key, kUnreadableSecretKey) == 0;
}

// Probes the stored secret directly, for failures whose library error does not name the cause. It
// is true only when a bind DN is configured, the secret file exists, and reading it fails or gives
// an empty password. A missing file is false, because there is nothing to decrypt.
bool StoredSecretUnreadable() {
    char dn[1024] = "";
    if (VEXOLDAPConfigGet("ldap_default_bind_dn", dn, sizeof dn) != 1 || !dn[0]) return false;
    if (::access(SDK_LDAP_SECRET_FILE, F_OK) != 0) return false;
    char pw[1024] = "";
    const int rc = VEXOLDAPSecretGet(pw, sizeof pw);
    // The emptiness is noted before the buffer is wiped, since the wipe would make every password
    // look empty. explicit_bzero is used because a compiler may drop a plain memset of a buffer
    // that is not read again.
    const bool empty = pw[0] == '\0';
    explicit_bzero(pw, sizeof pw);
    return rc < 0 || empty;
}

// Builds the failure by hand, so that the cases found by probing carry the same error number,
// section and key as one the library reports itself.
void ThrowUnreadableSecret() {
    ErrorInfo info;
    info.exitStatus = kExitFailed;
    info.libraryError = LDAP_ERR_SECRET_UNREADABLE;
    info.section = "ldap_error";
    info.key = kUnreadableSecretKey;
    info.message = std::string("the stored bind secret (") + SDK_LDAP_SECRET_FILE +
                   ") cannot be read or decrypted: " + info.section + "/" + info.key +
                   "; join again to store the bind password anew (vexoldap join), "
                   "or see vexoldap doctor";
    throw Failure(info);
}

// The domain pointer may be null when only the answer matters. It is written even when the result
// is false.
bool JoinedDomain(std::string *domain) {
    JoinState st = ReadJoinState();
    if (domain) *domain = st.domain;
    return st.configured;
}

// Repeats the bind check under SSSD's trust settings, so a certificate accepted only through
// --ca-file does not count. Any result other than 0 is a failure, not only a certificate problem.
bool VerifiesLikeSssd(const VEXOLDAP_HOST *host) {
    struct Saved {
        const char *name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved;
    for (const char *name : {"LDAPTLS_CACERT", "LDAPTLS_CACERTDIR", "LDAPTLS_REQCERT"}) {
        const char *v = std::getenv(name);
        // The values are copied because setenv may invalidate the pointer from getenv. The had
        // flag separates an unset variable from an empty one, so the restore can unset the former.
        saved.push_back({name, v != nullptr, v ? v : ""});
    }
    TrustLikeSssd();
    ResetErrors();
    int rc = VEXOLDAPClientCheckBindInfo(host);
    // Restoring before the return keeps later tool runs on the caller's CA choice.
    for (const Saved &s : saved) {
        if (s.had)
            ::setenv(s.name, s.value.c_str(), 1);
        else
            ::unsetenv(s.name);
    }
    return rc == 0;
}

// The message promises that nothing was changed, so callers must make this check before their
// first change.
void RequireSystemTrust(const VEXOLDAP_HOST *host, const std::string &where) {
    if (!VerifiesLikeSssd(host))
        ThrowLibrary(
            "the server verifies against --ca-file but not against the system's certificate store, which "
            "SSSD uses (" +
            std::string(kSystemCaDir) +
            "); install the CA first (cp FILE "
            "/usr/local/share/ca-certificates/NAME.crt; update-ca-certificates). " +
            where + ": nothing was changed");
}

void BuildJoinedHost(Host &host, bool withServerType, bool takesHost) {
    // The stored configuration is enough: a listing needs neither SSSD nor
    // the name-service switch.
    if (!JoinedDomain(nullptr)) ThrowNotConfigured(takesHost);
    // A caller who is not root and cannot read the existing secret is told so here, before the
    // library would fail with a less direct error.
    if (::geteuid() != 0 && ::access(SDK_LDAP_SECRET_FILE, F_OK) == 0 && ::access(SDK_LDAP_SECRET_FILE, R_OK) != 0)
        ThrowPlain("reading the joined directory's bind secret needs root: run it as root (e.g. with sudo)" +
                   std::string(takesHost ? ", or name a directory with --host and --base" : ""));
    ResetErrors();
    int rc = withServerType ? VEXOLDAPHostInitByBindConfigWithServerType(host.get())
                            : VEXOLDAPHostInitByBindConfigOnly(host.get());
    // The secret is tested before the general error, because its message says how to recover. The
    // direct probe runs only when the library's own error does not already name the secret.
    if (rc < 0 && (IsUnreadableSecret(VEXOLDAPErrGet()) || StoredSecretUnreadable())) ThrowUnreadableSecret();
    if (rc < 0) ThrowLibrary("cannot read the joined directory's bind configuration");
    // A bind DN whose stored secret is there but does not decrypt would bind
    // without a password, which the server refuses in words that say
    // nothing of the cause.
    const VEXOLDAP_HOST *h = host.get();
    if (h->szBindDN && *h->szBindDN && (!h->szBindPW || !*h->szBindPW) && ::access(SDK_LDAP_SECRET_FILE, F_OK) == 0)
        ThrowUnreadableSecret();
    NoteServers(ServersOfConfig(h->szUri ? h->szUri : ""), h->nSSLType, DefaultCaDescription());
    // When the server type is asked for, a result of 0 is treated as an unreachable server.
    // Without that request 0 is accepted, as this function then does not insist on contact.
    if (withServerType && rc == 0) ThrowLibrary("cannot reach the joined directory at " + DescribeAddress(host.get()));
    // Set last, so a host is marked as joined only after every check has passed. UserOption
    // depends on this flag.
    host.joined = true;
}

// Fills host from the options or, when no server is named, from the joined directory.
// HostNeeds::kBase makes --base mandatory, but only for a named server; the joined directory
// brings its own.
void BuildHost(const Invocation &inv, PasswordSource &passwords, Host &host, HostNeeds needs) {
    // A password without an identity to bind as would be dropped, and the
    // run silently anonymous.
    // (On the joined directory the stored identity binds, and a subcommand
    // may take the password source for the user it asks for.)
    if ((inv.Has("host") || inv.Has("uri")) && !inv.Has("bind-dn") && !inv.Has("user") &&
        (inv.Has("password-file") || inv.Has("password-stdin")))
        ThrowUsage(std::string(inv.Has("password-file") ? "--password-file" : "--password-stdin") +
                   " needs --bind-dn DN (without it the bind is anonymous and no password is used)");
    std::vector<ServerAddress> servers = ServersOf(inv);
    if (servers.empty()) {
        // These options describe a named server and would have no effect on the stored
        // configuration, so they are refused. --ca-file is not in the list and stays usable with
        // the joined directory.
        for (const char *companion : {"base", "bind-dn", "ssl", "start-tls"})
            if (inv.Has(companion)) ThrowUsage(std::string("--") + companion + " needs --host or --uri");
        ApplyCaFile(inv);
        const std::string ca = ApplyCaFile(inv);
        BuildJoinedHost(host, false);
        host.servers = ServersOfConfig(host.get()->szUri ? host.get()->szUri : "");
        NoteServers(host.servers, host.get()->nSSLType, ca);
        return;
    }
    // Contradictory modes are refused here, before ApplyCaFile touches the environment.
    int mode = SslModeOfInvocation(inv, servers);
    NoteServers(servers, mode, ApplyCaFile(inv));
    std::string base = inv.Get("base");
    if (needs == HostNeeds::kBase && base.empty()) ThrowUsage("the server needs --base DN");
    VEXOLDAP_HOST *h = host.get();
    ResetErrors();
    if (VEXOLDAPHostInit(h) < 0) ThrowLibrary("cannot make a host record");
    // The host record takes every server ("a,b:3389"): the library's tool
    // runs get them all and the tools try them in turn.
    std::string list;
    // hostPort has no scheme, so the kind of connection reaches the record only through nSSLType
    // below.
    for (const ServerAddress &s : servers) list += (list.empty() ? "" : ",") + s.hostPort;
    VEXOLDAPHostSet(h, LDAP_HOST_ATTR_URI, list.c_str());
    host.servers = servers;
    if (!base.empty()) VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BASE_DN, base.c_str());
    // Without a base the suffix is an empty string, which is still stored.
    std::string suffix = DomainOfBaseDN(base);
    VEXOLDAPHostSet(h, LDAP_HOST_ATTR_LOGIN_SUFFIX, suffix.c_str());
    h->nSSLType = mode;
    if (inv.Has("bind-dn")) {
        std::string dn = inv.Get("bind-dn");
        // An empty DN is refused before the password is asked for, so nobody types one in vain.
        if (dn.empty()) ThrowUsage("--bind-dn needs a DN");
        Secret pw;
        passwords.Next("Password for " + dn + ": ", &pw);
        VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BIND_DN, dn.c_str());
        // A failure must stop the run, because a bind DN without its password would not
        // authenticate as that identity.
        if (VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BIND_PW, pw.c_str()) < 0) ThrowLibrary("cannot store the password");
    }
}

}  // namespace vexocli
