// discover: the directory servers of a DNS domain (SRV records, RFC 2782
// order) and what each one is, read from its root entry without a bind.
#include <netdb.h>
#include <sys/socket.h>

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "commands.h"
#include "connection.h"
#include "discover.h"
#include "json.h"
#include "output.h"
#include "vexoldap.h"

namespace vexocli {
namespace {

// Finds the directory servers of a domain, probes them one after another without credentials and
// prints a report with a suggested join command. RunDiscover takes the ordered list from
// DiscoverServers, turns each entry into a Probed record through Probe, and builds the JSON
// document and the text side by side from those records. A server that fails a probe step keeps
// the reason in its record and the run goes on to the next one. The order of the records matters,
// because the join command follows the first one that has a base.
constexpr const char *kStartTlsOid = "1.3.6.1.4.1.1466.20037";

// A result record that is always released.
struct RootEntry {
    VEXOLDAP_RESULT r{};
    RootEntry() { VEXOLDAPResultInit(&r); }
    ~RootEntry() { VEXOLDAPResultFree(&r); }
    // Copying is barred because two copies would both free the same result in their destructors.
    RootEntry(const RootEntry &) = delete;
    RootEntry &operator=(const RootEntry &) = delete;
    // Collects the values of one attribute by walking the record's name and value pairs in order.
    // Names are compared without regard to case, as LDAP attribute names are, and an absent
    // attribute gives an empty vector. The values are copied, so they may outlive the record.
    std::vector<std::string> All(const char *attr) const {
        std::vector<std::string> out;
        int n = VEXOLDAPResultGetAttrCount(&r);
        for (int i = 0; i < n; ++i) {
            const char *value = nullptr;
            const char *name = VEXOLDAPResultGetAt(&r, i, &value);
            if (name && value && strcasecmp(name, attr) == 0) out.emplace_back(value);
        }
        return out;
    }
};

// Reads the library's current error, so it has to be called before another library call or
// ResetErrors replaces it. With no error code, or a code without a key, the word is "failed".
std::string ErrorKey() {
    int code = VEXOLDAPErrGet();
    const char *key = code ? VEXOLDAPErrGetString(code, nullptr) : "";
    return key && *key ? key : "failed";
}

// The name of "host:port" (no brackets: SRV targets and domains are names).
std::string NameOf(const std::string &hostPort) {
    // Cuts at the last colon: "dc1.example.com:389" gives "dc1.example.com", and a name without a
    // port comes back whole.
    size_t colon = hostPort.rfind(':');
    return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

// What one probe learned. The fields fill in stages, so those after the stage that failed keep
// their defaults; a non-empty error marks such an early end, and an empty base means there is
// nothing to suggest.
struct Probed {
    DiscoveredServer where;
    bool resolves = false, reachable = false, refused = false, startTls = false, ad = false;
    std::vector<std::string> contexts;
    std::string base, type, vendor, error;
};

// Goes from name resolution to the root entry, then to StartTLS, vendor and server type, returning
// at the first of the early stages that fails. Failures in the later stages only leave their own
// field unset.
Probed Probe(const DiscoveredServer &server) {
    Probed p;
    p.where = server;
    // Resolving first lets the report tell a DNS problem from a server that does not answer.
    p.resolves = NameResolves(NameOf(server.hostPort));
    if (!p.resolves) {
        p.error = "the name does not resolve";
        return p;
    }
    Host host;
    VEXOLDAPHostInit(host.get());
    VEXOLDAPHostSet(host.get(), LDAP_HOST_ATTR_URI, server.hostPort.c_str());
    // A server not marked for LDAPS is read in the clear first, since whether it offers StartTLS
    // is not known yet.
    host.get()->nSSLType = server.ldaps ? LDAP_SSL_LDAPS : LDAP_SSL_NONE;
    RootEntry root;
    ResetErrors();
    // Three outcomes are told apart: negative is a failure, 0 an answer that withholds the entry,
    // and anything above an entry that can be read.
    int rc = VEXOLDAPBrowserRootDSEGet(host.get(), &root.r);
    if (rc < 0) {
        p.error = "not reachable (" + ErrorKey() + ")";
        return p;
    }
    p.reachable = true;
    if (rc == 0) {
        // The server stays marked reachable, but its base remains empty, so RunDiscover passes
        // over it when it picks the server for the join command.
        p.refused = true;
        p.error = "refuses anonymous reads of its root entry";
        return p;
    }
    p.contexts = root.All("namingContexts");
    std::vector<std::string> def = root.All("defaultNamingContext");
    // The default context is preferred because Active Directory also lists its configuration and
    // schema partitions among the naming contexts, and those hold no users.
    p.base = !def.empty() ? def[0] : (!p.contexts.empty() ? p.contexts[0] : "");
    for (const std::string &ext : root.All("supportedExtension"))
        if (ext == kStartTlsOid) p.startTls = true;
    // Not every server names StartTLS in its root entry (Samba's AD DC does
    // not): then it is tried, the root entry read again over StartTLS. A
    // certificate that does not verify still shows that it is offered.
    if (!p.startTls && !server.ldaps) {
        // A second host and result keep this attempt apart from root, which is still read below.
        // The errors are reset first because the test looks at the error code afterwards: a
        // certificate error left from earlier would pass for an offer of StartTLS. A refused read
        // (0) counts as offered too, as the answer came over StartTLS.
        Host tls;
        VEXOLDAPHostInit(tls.get());
        VEXOLDAPHostSet(tls.get(), LDAP_HOST_ATTR_URI, server.hostPort.c_str());
        tls.get()->nSSLType = LDAP_SSL_START_TLS;
        RootEntry again;
        ResetErrors();
        p.startTls = VEXOLDAPBrowserRootDSEGet(tls.get(), &again.r) >= 0 ||
                     VEXOLDAPErrGet() == LDAP_ERR_CERTIFICATE_NOT_VERIFIED;
    }
    p.ad = VEXOLDAPBrowserRootDSEIsAD(&root.r) == 1;
    std::vector<std::string> vendor = root.All("vendorName");
    if (!vendor.empty()) p.vendor = vendor[0];
    // The type the library would find, looked for below the suggested base.
    if (!p.base.empty()) {
        // The host has carried only an address so far; the type check gets the suggested base to
        // search below and leaves its finding in the same host's nServerType. A failure is not an
        // error of the probe: the type stays empty and is shown as unknown.
        VEXOLDAPHostSet(host.get(), LDAP_HOST_ATTR_BASE_DN, p.base.c_str());
        ResetErrors();
        if (VEXOLDAPBrowserCheckServerType(host.get()) == 0) p.type = ServerTypeWord(host.get()->nServerType);
    }
    return p;
}

// A word as a POSIX shell reads it back unchanged.
std::string ShellWord(const std::string &s) {
    // An empty word starts out as not plain, because without quotes the shell would drop the
    // argument.
    bool plain = !s.empty();
    // One character outside the letters, digits and listed punctuation is enough to quote the
    // whole word. The cast keeps isalnum defined for bytes above 127 where char is signed.
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || std::strchr("@%_+=:,./-", c))) plain = false;
    if (plain) return s;
    std::string out = "'";
    // Nothing but the quote itself is special inside single quotes, so it is written by closing
    // the string, adding an escaped quote and opening it again: a'b becomes 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int RunDiscover(Invocation &inv) {
    const std::string domain = inv.args[0];
    Discovery found = DiscoverServers(domain);
    std::vector<Probed> probed;
    for (const DiscoveredServer &s : found.servers) probed.push_back(Probe(s));

    // The join: the discovered servers, the first readable server's base and transport.
    const Probed *first = nullptr;
    // The search stops at the first match, so discovery order decides which server shapes the
    // command.
    for (const Probed &p : probed)
        if (p.reachable && !p.base.empty()) {
            first = &p;
            break;
        }
    std::string join;
    if (first) {
        join = "vexoldap join --domain " + ShellWord(domain) + " --base " + ShellWord(first->base);
        // LDAPS comes before StartTLS since such a connection is encrypted already; a server with
        // neither gets a command without a transport option.
        if (first->where.ldaps)
            join += " --ssl yes";
        else if (first->startTls)
            join += " --start-tls";
        // Active Directory refuses anonymous searches by default, so the command asks for a bind
        // identity; BIND_DN is a placeholder the user replaces.
        if (first->ad) join += " --bind-dn BIND_DN";
    }

    Json doc = Json::Object();
    doc.Set("domain", Json::String(domain));
    doc.Set("srvRecords", Json::Bool(!found.fallback));
    doc.Set("fallback", found.fallback ? Json::String(domain) : Json::Null());
    Json servers = Json::Array();
    std::string text;
    if (found.fallback) {
        text += "no SRV records for " + SrvRecordName(domain, false) + " or " + SrvRecordName(domain, true) +
                ": trying the domain's own address\n";
    } else {
        text += "servers of " + domain + " from " + SrvRecordName(domain, false) + " and " +
                SrvRecordName(domain, true) + " (in RFC 2782 order):\n";
    }
    int n = 0;
    for (const Probed &p : probed) {
        Json s = Json::Object();
        s.Set("server", Json::String(p.where.hostPort));
        s.Set("record", Json::String(p.where.record));
        s.Set("ssl", Json::String(p.where.ldaps ? "yes" : "no"));
        s.Set("resolves", Json::Bool(p.resolves));
        s.Set("reachable", Json::Bool(p.reachable));
        s.Set("anonymousRefused", Json::Bool(p.refused));
        s.Set("namingContexts", Json::StringArray(p.contexts));
        s.Set("suggestedBase", p.base.empty() ? Json::Null() : Json::String(p.base));
        s.Set("startTLS", Json::Bool(p.startTls));
        s.Set("serverType", p.type.empty() ? Json::Null() : Json::String(p.type));
        s.Set("activeDirectory", Json::Bool(p.ad));
        s.Set("vendor", p.vendor.empty() ? Json::Null() : Json::String(p.vendor));
        s.Set("error", p.error.empty() ? Json::Null() : Json::String(p.error));
        // Pushed ahead of the error test below, whose continue would otherwise leave failed
        // servers out of the JSON list.
        servers.Push(s);
        text += std::to_string(++n) + ". " + Printable(p.where.hostPort) + " (" + p.where.record + ")";
        if (!p.error.empty()) {
            text += ": " + p.error + "\n";
            continue;
        }
        // Values from the server pass through Printable for the text only; the JSON object above
        // holds them as they came.
        std::string contexts;
        for (const std::string &c : p.contexts) contexts += (contexts.empty() ? "" : "; ") + Printable(c);
        Fields f = {
            {"naming contexts", contexts.empty() ? "-" : contexts},
            {"suggested base", p.base.empty() ? "-" : Printable(p.base)},
            {"StartTLS", p.where.ldaps ? "not needed (LDAPS)" : (p.startTls ? "offered" : "not offered")},
            {"server type", p.type.empty() ? "unknown (anonymous search refused)" : p.type},
            {"Active Directory", p.ad ? "yes" : "no"},
        };
        if (!p.vendor.empty()) f.push_back({"vendor", Printable(p.vendor)});
        text += "\n";
        std::string block = FormatFields(f);
        size_t pos = 0;
        // Indents the block line by line. A last line without a newline is handled by taking the
        // block's end instead, and pos then moves past the size and ends the loop.
        while (pos < block.size()) {
            size_t end = block.find('\n', pos);
            if (end == std::string::npos) end = block.size();
            text += "   " + block.substr(pos, end - pos) + "\n";
            pos = end + 1;
        }
    }
    if (probed.empty()) text += "no server found: " + domain + " does not resolve either\n";
    doc.Set("servers", servers);
    doc.Set("join", join.empty() ? Json::Null() : Json::String(join));
    text += join.empty() ? "join: no server answered with its naming contexts\n" : "join: " + join + "\n";
    inv.out->Result(doc, text);
    // Success means that some server gave a base, so a run that found only unreachable or refusing
    // servers still prints its report but returns 1.
    return first ? kExitOk : kExitFailed;
}

}  // namespace

// The two counts of 1 ask for exactly one positional argument, which RunDiscover relies on when it
// reads args[0].
void AddDiscoverCommands(std::vector<Command> &out) {
    out.push_back({"discover",
                   "DOMAIN",
                   "find a domain's directory servers in the DNS and what they are",
                   "Asks the DNS for the SRV records _ldap._tcp.DOMAIN and _ldaps._tcp.DOMAIN and lists\n"
                   "their servers in the order RFC 2782 gives them (priority, then a weighted draw). For\n"
                   "each it reads the root entry without binding: the naming contexts, the base it\n"
                   "suggests, whether StartTLS is offered, the server type the library would detect and\n"
                   "whether it is Active Directory. Without SRV records the domain's own address is tried\n"
                   "(and said so). Ends with the vexoldap join command line for those servers. Exit status\n"
                   "1 when no server answered with its naming contexts or the DNS gave no answer.",
                   {},
                   1,
                   1,
                   RunDiscover});
}

}  // namespace vexocli
