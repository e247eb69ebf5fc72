// join, leave.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "discover.h"
#include "output.h"
#include "stderr.h"
#include "vexosdk_config.h"

namespace vexocli {
namespace {

// The bind information record, always released.
class BindInfo {
public:
    // Throws when the record cannot be made, so an object that exists holds one and its users need
    // no check of their own. Errors are reset first so that an older one is not reported as the
    // cause.
    BindInfo() {
        ResetErrors();
        if (VEXOLDAPBindInfoAlloc(&p_) < 0) ThrowLibrary("cannot make a bind information record");
    }
    ~BindInfo() { VEXOLDAPBindInfoFree(p_); }
    // A copy would hold the same pointer, and the two destructors would free one record twice.
    BindInfo(const BindInfo &) = delete;
    BindInfo &operator=(const BindInfo &) = delete;
    VEXOLDAP_BIND_INFO *operator->() { return p_; }
    VEXOLDAP_BIND_INFO *get() { return p_; }

private:
    VEXOLDAP_BIND_INFO *p_ = nullptr;
};

// A file's whole content; false when it does not exist (or cannot be read).
bool ReadText(const std::string &path, std::string *pText) {
    // Cleared before the open, so a missing file leaves an empty text. ShowPreview relies on this
    // to show a new file as nothing but added lines.
    pText->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read that a signal interrupts is tried again; taken as the end, it would cut the text
        // short and the diff would show existing lines as added.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pText->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Each line keeps its newline, so joining the pieces gives the text back and a last line without
// one stays recognisable: "a\nb" gives "a\n" and "b", and an empty text gives no lines. Because of
// this "b" and "b\n" compare as different, and UnifiedDiff reports a change that only adds or
// drops the final newline.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// A unified diff (three lines of context) of two texts. Configuration files
// are short, so the longest common subsequence is found directly.
std::string UnifiedDiff(const std::string &oldName, const std::string &oldText, const std::string &newName,
                        const std::string &newText) {
    const std::vector<std::string> a = SplitLines(oldText), b = SplitLines(newText);
    const size_t n = a.size(), m = b.size();
    // lcs[i][j] is the length of the longest common subsequence of the old lines from i on and the
    // new lines from j on. The extra row and column stay 0 for an exhausted text, and filling runs
    // backwards because each cell needs its neighbours below and to the right. Time and memory
    // grow with the product of the two line counts.
    std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    // One line of the edit script. Both indexes are kept for every kind, although a '-' line
    // exists only in the old text and a '+' line only in the new one: the other index says where
    // in that text the line falls, and the hunk header needs it.
    struct Op {
        char kind;  // ' ', '-', '+'
        size_t ai, bi;
    };
    std::vector<Op> ops;
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        // Within a change the old lines come first, as diff(1) prints them.
        if (i < n && j < m && a[i] == b[j]) {
            ops.push_back({' ', i++, j++});
        } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
            // Drops the old line when that keeps at least as long a common remainder as taking the
            // new one. The >= settles ties in favour of '-': replacing x by y has 0 on both sides
            // and gives -x, then +y. The test for j == m has to come first, since lcs[i][j + 1]
            // would lie outside the row.
            ops.push_back({'-', i++, j});
        } else {
            ops.push_back({'+', i, j++});
        }
    }
    std::string out = "--- " + oldName + "\n+++ " + newName + "\n";
    const size_t kContext = 3;
    size_t k = 0;
    while (k < ops.size()) {
        if (ops[k].kind == ' ') {
            ++k;
            continue;
        }
        // A hunk: from kContext lines before this change to kContext lines
        // after the last change that is at most 2*kContext lines further.
        size_t start = k >= kContext ? k - kContext : 0;
        size_t end = k;
        size_t last = k;
        // Changes with up to six unchanged lines between them share a hunk, as their contexts
        // would touch. With changes at 10 and 17, last moves to 17 before the distance is tested,
        // so the hunk goes on. With 10 and 18 the loop stops at 17, end becomes 14 and the next
        // hunk starts at 15, so hunks never overlap. The end is exclusive and is cut at the end of
        // the script.
        while (end < ops.size()) {
            if (ops[end].kind != ' ') last = end;
            if (end - last > 2 * kContext) break;
            ++end;
        }
        end = std::min(ops.size(), last + kContext + 1);
        size_t aStart = ops[start].ai, bStart = ops[start].bi, aCount = 0, bCount = 0;
        std::string body;
        for (size_t h = start; h < end; ++h) {
            const Op &op = ops[h];
            const std::string &line = op.kind == '+' ? b[op.bi] : a[op.ai];
            if (op.kind != '+') ++aCount;
            if (op.kind != '-') ++bCount;
            body += op.kind;
            body += line;
            // Only the last line of a text can lack its newline. One is added here so that the
            // next diff line does not run into it, with the marker that patch tools expect.
            if (line.empty() || line.back() != '\n') body += "\n\\ No newline at end of file\n";
        }
        out += "@@ -" + std::to_string(aCount ? aStart + 1 : aStart) + "," + std::to_string(aCount) + " +" +
               std::to_string(bCount ? bStart + 1 : bStart) + "," + std::to_string(bCount) + " @@\n" + body;
        k = end;
    }
    return out;
}

// The join's preview, printed; nothing is changed.
int ShowPreview(Invocation &inv, const VEXOLDAP_BIND_INFO *info) {
    KELBSzHash *files = nullptr;
    KELBSzList *actions = nullptr;
    // Holds references to the two pointers, not their values, because it is set up while both are
    // still null. Whatever the preview call stores in them is then released on each way out,
    // exceptions included.
    struct Free {
        KELBSzHash *&h;
        KELBSzList *&l;
        ~Free() {
            KELBCSzHashFree(h);
            KELBCSzListFree(l);
        }
    } release{files, actions};
    ResetErrors();
    if (VEXOLDAPBindPreview(info, &files, &actions) != 0) ThrowLibrary("the join's preview failed");
    Json doc = Json::Object();
    doc.Set("dryRun", Json::Bool(true));
    Json fileArray = Json::Array();
    std::string text;
    // This list is not covered by the release object above, so it is freed by hand, both on
    // failure and after the loop.
    KELBSzList *keys = KELBCSzListAlloc(16);
    if (!keys || KELBCSzHashEnumKey(files, &keys) < 0) {
        KELBCSzListFree(keys);
        ThrowLibrary("the join's preview failed");
    }
    for (int i = 0; i < keys->nItem; ++i) {
        std::string path = KELBCSzListGet(keys, i);
        std::string next = KELBCSzHashGetValue(files, path.c_str()), now;
        bool exists = ReadText(path, &now);
        // A file that does not exist yet is compared with /dev/null, the usual way for a unified
        // diff to show a creation.
        std::string diff = UnifiedDiff(exists ? path : "/dev/null", now, path, next);
        fileArray.Push(Json::Object().Set("path", Json::String(path)).Set("diff", Json::String(diff)));
        text += diff;
    }
    KELBCSzListFree(keys);
    doc.Set("files", fileArray);
    Json removed = Json::Array(), services = Json::Array(), plugins = Json::Array(), caches = Json::Array(),
         rebuilt = Json::Array();
    // Stays null in the result when the preview lists no action on the secret.
    Json secret = Json::Null();
    std::string notes;
    std::vector<std::string> seen;  // an action the preview lists twice is shown once
    for (int i = 0; actions && i < actions->nItem; ++i) {
        std::string a = KELBCSzListGet(actions, i);
        if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
        seen.push_back(a);
        // An action is a word and its argument, split at the first space, so a path with spaces
        // stays whole in the rest. Without a space the whole text is the kind and the rest is
        // empty. A kind that none of the branches below knows appears in no list and no note, so a
        // new kind in the library needs a branch here.
        size_t sp = a.find(' ');
        std::string kind = a.substr(0, sp), rest = sp == std::string::npos ? "" : a.substr(sp + 1);
        if (kind == "remove") {
            removed.Push(Json::String(rest));
            notes += "would remove " + rest + "\n";
        } else if (kind == "secret") {
            // The rest is a path, optionally followed by the word replace. Only that exact word
            // announces a replacement; a path alone is shown as a removal. The path ends at the
            // first space here.
            std::string path = rest.substr(0, rest.find(' '));
            bool replace = rest.size() > path.size() && rest.substr(path.size() + 1) == "replace";
            std::string what = replace ? "would be replaced (encrypted)" : "would be removed";
            secret = Json::Object().Set("path", Json::String(path)).Set("action", Json::String(what));
            notes += path + ": " + what + "\n";
        } else if (kind == "service") {
            // The rest is a verb and a service name: "restart sssd" becomes "would restart the
            // service sssd", while the JSON list keeps the two words as they came.
            services.Push(Json::String(rest));
            notes +=
                "would " + rest.substr(0, rest.find(' ')) + " the service " + rest.substr(rest.find(' ') + 1) + "\n";
        } else if (kind == "plugin") {
            plugins.Push(Json::String(rest));
            notes += "would run the plug-in " + rest + "\n";
        } else if (kind == "cache") {
            caches.Push(Json::String(rest));
            notes += "would clear SSSD's cache " + rest + "\n";
        } else if (kind == "rebuild") {
            rebuilt.Push(Json::String(rest));
            notes += "would rebuild " + rest + "\n";
        }
    }
    doc.Set("secret", secret);
    doc.Set("removed", removed);
    doc.Set("rebuilt", rebuilt);
    doc.Set("services", services);
    doc.Set("plugins", plugins);
    doc.Set("caches", caches);
    doc.Set("changed", Json::Bool(false));
    inv.out->Result(doc, text + notes + "dry run: nothing was changed\n");
    return kExitOk;
}

// Returns def when the option is absent. RunJoin passes the record's own value, so the library's
// defaults survive unless the user names a number, and an explicit 0 is kept as 0.
uint32_t Id(const Invocation &inv, const char *name, uint32_t def) {
    if (!inv.Has(name)) return def;
    return static_cast<uint32_t>(ParseUnsigned(inv.Get(name), std::string("--") + name, UINT32_MAX));
}

// What a failed all-or-nothing join or leave left: the earlier state put
// back, or, when the join lock was never had, nothing touched at all.
std::string AfterFailure() {
    // Reads the library's last error, so it has to run before anything resets it. The callers
    // reset errors just before the join or leave call and build this text while preparing the
    // exception, which keeps the code that call's own.
    return VEXOLDAPErrGet() == LDAP_ERR_JOIN_LOCKED ? "nothing was changed"
                                                    : "the earlier configuration is back in place";
}

// --domain: the servers the DNS names for the domain become --host (all of
// them, in SRV order; LDAPS ones with --ssl yes). "_srv_:DOMAIN" is what the
// join writes with --dns-srv, so SSSD and the library ask the DNS each time.
std::string ApplyDomain(Invocation &inv) {
    if (!inv.Has("domain")) {
        if (inv.Has("dns-srv")) ThrowUsage("--dns-srv needs --domain DOMAIN");
        return "";
    }
    if (inv.Has("host") || inv.Has("uri")) ThrowUsage("--domain excludes --host and --uri");
    const std::string domain = inv.Get("domain");
    const bool ldaps = inv.Get("ssl") == "yes";
    Discovery found = DiscoverServers(domain);
    std::string list;
    for (const DiscoveredServer &s : found.servers) {
        // Servers from SRV records are kept only when their kind matches --ssl. In the fallback
        // there are no records to tell the kinds apart, so all are taken. Matching servers a:389
        // and b:389 give "a:389,b:389", in the order found.
        if (!found.fallback && s.ldaps != ldaps) continue;
        list += (list.empty() ? "" : ",") + s.hostPort;
    }
    // The domain's own address can stand in for a one-time join, but not with --dns-srv: the
    // stored setting would make SSSD look for records that are not there.
    if (list.empty() || (found.fallback && inv.Has("dns-srv")))
        ThrowPlain("no SRV records for " + SrvRecordName(domain, ldaps) +
                   (found.fallback && !found.servers.empty() ? " (--dns-srv needs them)" : "") +
                   "; nothing was changed");
    if (found.fallback && !inv.out->IsJson())
        std::fprintf(Err(), "vexoldap join: no SRV records for %s: joining the domain's own address %s\n",
                     SrvRecordName(domain, ldaps).c_str(), domain.c_str());
    // Written back as if the user had given --host, so BuildHost and the checks in RunJoin need no
    // case for --domain. It is set with --dns-srv too: the bind check then talks to the servers
    // found now, while the returned _srv_ value is what gets stored.
    inv.opts["host"] = {list};
    return inv.Has("dns-srv") ? "_srv_:" + domain : "";
}

// Runs in a fixed order: settle the servers, build the host, fill the record, check the bind,
// warn, and only then join. The failure messages up to the check promise that nothing was changed,
// so a new step that alters the system belongs after them.
int RunJoin(Invocation &inv) {
    const std::string srvHost = ApplyDomain(inv);
    if ((!inv.Has("host") && !inv.Has("uri")) || !inv.Has("base"))
        ThrowUsage("join needs --host HOST[:PORT][,...], --uri URI or --domain DOMAIN, and --base DN");
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    const VEXOLDAP_HOST *h = host.get();
    std::string ssl = SslWord(h->nSSLType);
    // The record's text fields are set to pointers into host, ssl and srvHost, so those must
    // outlive it and stay unmodified until the join returns. Being declared after them, it is
    // destroyed before them.
    BindInfo info;
    info->szHost = srvHost.empty() ? h->szUri : srvHost.c_str();
    info->szBaseDN = h->szBaseDN;
    info->szBindDN = h->szBindDN;
    // Without a bind DN the password is left out as well, which makes the join anonymous.
    info->szBindPW = h->szBindDN ? h->szBindPW : nullptr;
    info->szSSL = ssl.c_str();
    info->blClientCert = inv.Has("client-cert") ? 1 : 0;
    info->nUidMapMin = Id(inv, "uid-min", info->nUidMapMin);
    info->nUidMapMax = Id(inv, "uid-max", info->nUidMapMax);
    info->nGidMapMin = Id(inv, "gid-min", info->nGidMapMin);
    info->nGidMapMax = Id(inv, "gid-max", info->nGidMapMax);
    info->nNestedGroupLevel = Id(inv, "nested-groups", info->nNestedGroupLevel);
    // Leaves before the bind check and the join call. The record is complete by now, so the
    // preview works from the same values as a real join.
    if (inv.Has("dry-run")) return ShowPreview(inv, info.get());
    std::string where = DescribeAddress(h) + ", base " + BaseOf(host);
    if (!inv.Has("no-check")) {
        // --ca-file: first against FILE, then against what SSSD trusts.
        if (!inv.Has("ca-file")) TrustLikeSssd();
        ResetErrors();
        if (VEXOLDAPClientCheckBindInfo(h) != 0)
            ThrowLibrary("the bind information check failed for " + where + "; nothing was changed");
        // With --ca-file the first check proves only that FILE fits the server, while SSSD will
        // use the system's store. Without TLS there is no certificate to verify, so the second
        // check is skipped.
        if (inv.Has("ca-file") && h->nSSLType != LDAP_SSL_NONE) RequireSystemTrust(h, where);
    }
    // Said once the check passed, before anything changes: a join replaces the one in place, and a
    // bind password over plain LDAP crosses the network in clear.
    std::string replaced;
    // Has to be read before the join, as does ldap_uri below; afterwards the configuration
    // describes the new domain.
    const bool wasJoined = JoinedDomain(&replaced);
    std::vector<std::string> warnings;
    if (wasJoined) {
        char uri[4096] = "";
        VEXOLDAPConfigGet("ldap_uri", uri, sizeof uri);
        warnings.push_back("replacing the join to " + replaced + (uri[0] ? std::string(" (") + uri + ")" : ""));
    }
    // An anonymous join has no password to expose, so it gets no such warning.
    if (h->nSSLType == LDAP_SSL_NONE && h->szBindDN && *h->szBindDN) warnings.push_back(ClearTextBindWarning());
    // In JSON mode the warnings travel in the result's "warnings" member instead of on the error
    // stream.
    if (!inv.out->IsJson())
        for (const std::string &w : warnings) std::fprintf(Err(), "vexoldap join: warning: %s\n", w.c_str());
    ResetErrors();
    // All or nothing: a failed join puts the earlier state back.
    if (VEXOLDAPBindOrRestore(info.get()) != 0) ThrowLibrary("joining " + where + " failed; " + AfterFailure());
    std::string domain;
    // Asked again after the join, so the name reported is the one now in the configuration, not
    // one worked out from the options.
    JoinedDomain(&domain);
    Json doc = Json::Object();
    doc.Set("joined", Json::Bool(true));
    doc.Set("domain", Json::String(domain));
    doc.Set("server", Json::StringOrNull(h->szUri));
    doc.Set("dnsSrv", srvHost.empty() ? Json::Null() : Json::String(inv.Get("domain")));
    doc.Set("ssl", Json::String(SslWord(h->nSSLType)));
    doc.Set("baseDN", Json::StringOrNull(h->szBaseDN));
    doc.Set("bindDN", h->szBindDN ? Json::String(h->szBindDN) : Json::Null());
    if (!srvHost.empty()) where += " (stored as ldap_uri _srv_: the servers come from the DNS each time)";
    doc.Set("replaced", wasJoined ? Json::String(replaced) : Json::Null());
    doc.Set("warnings", Json::StringArray(warnings));
    std::string as = h->szBindDN ? std::string(", bound as ") + h->szBindDN : ", anonymous";
    inv.out->Result(doc, "joined " + domain + ": " + where + as + "\n");
    return kExitOk;
}

// The domain's name is fetched first because it is gone once the leave succeeds. Not being joined
// is no error: the library call runs all the same to reset the configuration, and "left" is then
// null. The same flag picks the wording of the failure message.
int RunLeave(Invocation &inv) {
    std::string domain;
    bool joined = JoinedDomain(&domain);
    ResetErrors();
    if (VEXOLDAPUnBindOrRestore() != 0)
        ThrowLibrary(std::string(joined ? "leaving " + domain + " failed" : "resetting the configuration failed") +
                     "; " + AfterFailure());
    Json doc = Json::Object();
    doc.Set("joined", Json::Bool(false));
    doc.Set("left", joined ? Json::String(domain) : Json::Null());
    inv.out->Result(doc,
                    joined ? "left " + domain + "\n" : "not joined; the directory client configuration is reset\n");
    return kExitOk;
}

}  // namespace

void AddJoinCommands(std::vector<Command> &out) {
    // The option names must match the strings that RunJoin and ApplyDomain look up, and which
    // options go together is checked there. The defaults quoted in the help are not set here: they
    // come from the record that VEXOLDAPBindInfoAlloc fills, so a change there calls for a change
    // of these texts.
    out.push_back(
        {"join", "--host HOST[:PORT][,...] | --uri URI | --domain DOMAIN --base DN [OPTIONS]", "join a directory",
         "Checks the bind information (unless --no-check), then joins the directory: leaves or\n"
         "resets the earlier configuration, writes SSSD's configuration, switches the name-service\n"
         "switch to SSSD, stores the bind password in the secret file, clears SSSD's caches and\n"
         "starts SSSD. Without --bind-dn the join is anonymous. Takes at least 2 seconds.\n"
         "SSSD verifies the server against the system's certificate store (/etc/ssl/certs). With\n"
         "--ca-file the check runs a second time trusting that store alone and the join is\n"
         "refused unless it passes: install the CA there first (update-ca-certificates).\n"
         "All or nothing: when a step fails, every file and service is put back as it was.\n"
         "--dry-run prints each file the join would change as a unified diff, the secret only as\n"
         "\"would be replaced (encrypted)\", and the services and plug-ins it would run; it changes\n"
         "nothing and runs no bind check.\n"
         "--domain DOMAIN joins the servers of DOMAIN's SRV records (as vexoldap discover finds\n"
         "them: all, in RFC 2782 order; _ldaps._tcp with --ssl yes); with --dns-srv the join\n"
         "stores SSSD's ldap_uri _srv_ (dns_discovery_domain DOMAIN) instead of the names, so\n"
         "SSSD and the library ask the DNS each time and a change of servers needs no re-join.",
         Options(ConnectionOptions(kConnAll | kConnNoDefault),
                 {{"domain", "DOMAIN", "the servers of DOMAIN's SRV records (instead of --host/--uri)", false},
                  {"dns-srv", nullptr, "with --domain: store ldap_uri _srv_, resolved at run time", false},
                  {"client-cert", nullptr, "present the TLS client certificate and key", false},
                  {"uid-min", "N", "lowest user ID SSSD maps (default 0: no lower limit)", false},
                  {"uid-max", "N", "highest user ID SSSD maps (default 0: no upper limit)", false},
                  {"gid-min", "N", "lowest group ID SSSD maps (default 0: no lower limit)", false},
                  {"gid-max", "N", "highest group ID SSSD maps (default 0: no upper limit)", false},
                  {"nested-groups", "N", "depth of group nesting followed (default 5; 0: nested groups off)", false},
                  {"no-check", nullptr, "skip the bind information check before joining", false},
                  {"dry-run", nullptr, "show what the join would change (unified diffs) and change nothing", false}}),
         0, 0, RunJoin});
    // Takes neither options nor arguments: RunLeave reads nothing from the command line and uses
    // the invocation only for its output.
    out.push_back({"leave",
                   "",
                   "leave the joined directory",
                   "Leaves the directory: tells the directory-service plug-ins, switches SSSD's name-service\n"
                   "module off, stops SSSD, returns Samba to its local password back end, rebuilds the local\n"
                   "user and group lists and clears SSSD's caches, then removes the stored secret and gives\n"
                   "SSSD's configuration the template's content back. When not joined, only resets. When\n"
                   "the reset fails, everything is put back as it was.",
                   {},
                   0,
                   0,
                   RunLeave});
}

}  // namespace vexocli
