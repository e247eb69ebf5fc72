// join, leave.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "output.h"

namespace vexocli {
namespace {

// The bind information record, always released.
class BindInfo {
public:
    BindInfo() {
        ResetErrors();
        if (VEXOLDAPBindInfoAlloc(&p_) < 0) ThrowLibrary("cannot make a bind information record");
    }
    ~BindInfo() { VEXOLDAPBindInfoFree(p_); }
    BindInfo(const BindInfo &) = delete;
    BindInfo &operator=(const BindInfo &) = delete;
    VEXOLDAP_BIND_INFO *operator->() { return p_; }
    VEXOLDAP_BIND_INFO *get() { return p_; }

private:
    VEXOLDAP_BIND_INFO *p_ = nullptr;
};

uint32_t Id(const Invocation &inv, const char *name, uint32_t def) {
    if (!inv.Has(name)) return def;
    return static_cast<uint32_t>(ParseUnsigned(inv.Get(name), std::string("--") + name, UINT32_MAX));
}

int RunJoin(Invocation &inv) {
    if ((!inv.Has("host") && !inv.Has("uri")) || !inv.Has("base"))
        ThrowUsage("join needs --host HOST[:PORT] or --uri URI, and --base DN");
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    const VEXOLDAP_HOST *h = host.get();
    std::string ssl = SslWord(h->nSSLType);
    BindInfo info;
    info->szHost = h->szUri;
    info->szBaseDN = h->szBaseDN;
    info->szBindDN = h->szBindDN;
    info->szBindPW = h->szBindDN ? h->szBindPW : nullptr;
    info->szSSL = ssl.c_str();
    info->blClientCert = inv.Has("client-cert") ? 1 : 0;
    info->nUidMapMin = Id(inv, "uid-min", info->nUidMapMin);
    info->nUidMapMax = Id(inv, "uid-max", info->nUidMapMax);
    info->nGidMapMin = Id(inv, "gid-min", info->nGidMapMin);
    info->nGidMapMax = Id(inv, "gid-max", info->nGidMapMax);
    info->nNestedGroupLevel = Id(inv, "nested-groups", info->nNestedGroupLevel);
    std::string where = DescribeAddress(h) + ", base " + BaseOf(host);
    if (!inv.Has("no-check")) {
        // --ca-file: first against FILE, then against what SSSD trusts.
        if (!inv.Has("ca-file")) TrustLikeSssd();
        ResetErrors();
        if (VEXOLDAPClientCheckBindInfo(h) != 0)
            ThrowLibrary("the bind information check failed for " + where + "; nothing was changed");
        if (inv.Has("ca-file") && h->nSSLType != LDAP_SSL_NONE) RequireSystemTrust(h, where);
    }
    ResetErrors();
    if (VEXOLDAPBind(info.get()) != 0) ThrowLibrary("joining " + where + " failed");
    std::string domain;
    JoinedDomain(&domain);
    Json doc = Json::Object();
    doc.Set("joined", Json::Bool(true));
    doc.Set("domain", Json::String(domain));
    doc.Set("server", Json::StringOrNull(h->szUri));
    doc.Set("ssl", Json::String(SslWord(h->nSSLType)));
    doc.Set("baseDN", Json::StringOrNull(h->szBaseDN));
    doc.Set("bindDN", h->szBindDN ? Json::String(h->szBindDN) : Json::Null());
    std::string as = h->szBindDN ? std::string(", bound as ") + h->szBindDN : ", anonymous";
    inv.out->Result(doc, "joined " + domain + ": " + where + as + "\n");
    return kExitOk;
}

int RunLeave(Invocation &inv) {
    std::string domain;
    bool joined = JoinedDomain(&domain);
    ResetErrors();
    if (VEXOLDAPUnBind() != 0) ThrowLibrary(joined ? "leaving " + domain + " failed" : "resetting the configuration failed");
    Json doc = Json::Object();
    doc.Set("joined", Json::Bool(false));
    doc.Set("left", joined ? Json::String(domain) : Json::Null());
    inv.out->Result(doc, joined ? "left " + domain + "\n" : "not joined; the directory client configuration is reset\n");
    return kExitOk;
}

}  // namespace

void AddJoinCommands(std::vector<Command> &out) {
    out.push_back({"join", "--host HOST[:PORT] | --uri URI --base DN [--bind-dn DN] [OPTIONS]", "join a directory",
                   "Checks the bind information (unless --no-check), then joins the directory: leaves or\n"
                   "resets the earlier configuration, writes SSSD's configuration, switches the name-service\n"
                   "switch to SSSD, stores the bind password in the secret file, clears SSSD's caches and\n"
                   "starts SSSD. Without --bind-dn the join is anonymous. Takes at least 2 seconds.\n"
                   "SSSD verifies the server against the system's certificate store (/etc/ssl/certs). With\n"
                   "--ca-file the check runs a second time trusting that store alone and the join is\n"
                   "refused unless it passes: install the CA there first (update-ca-certificates).",
                   Options(ConnectionOptions(),
                           {{"client-cert", nullptr, "present the TLS client certificate and key", false},
                            {"uid-min", "N", "lowest user ID SSSD maps (default 0: no lower limit)", false},
                            {"uid-max", "N", "highest user ID SSSD maps (default 0: no upper limit)", false},
                            {"gid-min", "N", "lowest group ID SSSD maps (default 0: no lower limit)", false},
                            {"gid-max", "N", "highest group ID SSSD maps (default 0: no upper limit)", false},
                            {"nested-groups", "N", "depth of group nesting followed (default 5; 0: nested groups off)", false},
                            {"no-check", nullptr, "skip the bind information check before joining", false}}),
                   0, 0, RunJoin});
    out.push_back({"leave", "", "leave the joined directory",
                   "Leaves the directory: tells the directory-service plug-ins, switches SSSD's name-service\n"
                   "module off, stops SSSD, returns Samba to its local password back end, rebuilds the local\n"
                   "user and group lists and clears SSSD's caches. When not joined, only resets.",
                   {}, 0, 0, RunLeave});
}

}  // namespace vexocli
