// status, check, suggest-base.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cmd_util.h"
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

std::string ServerTypeWord(int type) {
    switch (type) {
        case LDAP_SERVER_TYPE_VEXO: return "vexo";
        case LDAP_SERVER_TYPE_MAC: return "mac";
        default: return "other";
    }
}

std::string SambaWord(int mode) {
    switch (mode) {
        case LDAP_SMB_SUPPORT_PAM: return "pam";
        case LDAP_SMB_SUPPORT_LDAPSAM: return "ldapsam";
        default: return "disable";
    }
}

std::string Joined(const std::vector<std::string> &items, const char *sep) {
    std::string s;
    for (const std::string &i : items) s += (s.empty() ? "" : sep) + i;
    return s;
}

// The first directory user without a local namesake, "" when none can be read.
std::string DirectoryUserToLookUp(const VEXOLDAP_HOST *h) {
    List uids;
    ResetErrors();
    if (VEXOLDAPBrowserUserEnumAll(h, nullptr, uids.address()) <= 0) return "";
    std::set<std::string> local;
    if (FILE *f = std::fopen("/etc/passwd", "re")) {
        while (struct passwd *pw = fgetpwent(f)) local.insert(pw->pw_name);
        std::fclose(f);
    }
    for (const std::string &uid : uids.Items())
        if (!local.count(uid)) return uid;
    return "";
}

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
    bool joined = JoinedDomain(&domain);
    Json doc = Json::Object();
    Fields f;
    doc.Set("joined", Json::Bool(joined));
    f.push_back({"joined", joined ? "yes, to " + domain : "no"});
    std::string resolveLine;  // after the aligned fields
    if (joined) {
        Host host;
        ResetErrors();
        int rc = VEXOLDAPHostInitByBindConfig(host.get());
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
        if (rc == 1) {
            std::vector<std::string> classes;
            for (const SchemaName &s : kSchemaNames)
                if (h->schema & s.flag) classes.push_back(s.name);
            doc.Set("serverType", Json::String(ServerTypeWord(h->nServerType)));
            doc.Set("schema", Json::StringArray(classes));
            doc.Set("serverError", Json::Null());
            f.push_back({"server type", ServerTypeWord(h->nServerType)});
            f.push_back({"schema classes", Joined(classes, " ")});
            Json provider = Json::Null();
            Json page = Json::Null();
            if (h->nServerType == LDAP_SERVER_TYPE_VEXO) {
                char addr[1024] = "";
                if (VEXOLDAPBrowserServerAddrGetByHost(h, addr, sizeof addr) == 0) {
                    provider = Json::String(addr);
                    f.push_back({"provider", addr});
                }
                char url[1024] = "", server[1024] = "";
                int allowed = VEXOLDAPBrowserPwdPageGet(url, sizeof url, server, sizeof server);
                if (allowed >= 0) {
                    page = Json::Object();
                    page.Set("url", Json::String(url));
                    page.Set("server", Json::String(server));
                    page.Set("expiredChange", Json::Bool(allowed == 1));
                    f.push_back({"password page", std::string(url) + " ({0} = " + server + ")"});
                }
            }
            doc.Set("provider", provider);
            doc.Set("passwordPage", page);
        } else {
            ErrorInfo why = LibraryErrorInfo("server type check or schema probe failed");
            doc.Set("serverType", Json::Null());
            doc.Set("schema", Json::Null());
            doc.Set("serverError", Json::String(why.message));
            doc.Set("provider", Json::Null());
            doc.Set("passwordPage", Json::Null());
            f.push_back({"server type", "unknown (" + why.message + ")"});
        }
        // A real name-service lookup of one directory user: does the system
        // (SSSD through the name-service switch) know the directory's users?
        std::string probe = rc == 1 ? DirectoryUserToLookUp(h) : "";
        bool resolves = !probe.empty() && ::getpwnam(probe.c_str()) != nullptr;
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
    doc.Set("samba", samba ? Json::String(SambaWord(mode)) : Json::Null());
    Json db = Json::Object();
    db.Set("users", Json::Bool(usersReady));
    db.Set("groups", Json::Bool(groupsReady));
    doc.Set("database", db);
    f.push_back({"samba", samba ? SambaWord(mode) : "not configured (no /etc/samba/smb.conf)"});
    f.push_back({"user database", usersReady ? "ready" : "not ready"});
    f.push_back({"group database", groupsReady ? "ready" : "not ready"});
    inv.out->Result(doc, FormatFields(f) + resolveLine);
    return kExitOk;
}

int RunCheck(Invocation &inv) {
    TrustLikeSssd();
    PasswordSource passwords(inv);
    Host host;
    BuildHost(inv, passwords, host);
    ResetErrors();
    int rc = VEXOLDAPClientCheckBindInfo(host.joined ? nullptr : host.get());
    const VEXOLDAP_HOST *h = host.get();
    std::string where = DescribeAddress(h) + ", base " + BaseOf(host) + ", " +
                        ((h->szBindDN && *h->szBindDN) ? std::string("bound as ") + h->szBindDN : "anonymous");
    if (rc != 0) ThrowLibrary("bind information check failed for " + where);
    Json doc = Json::Object();
    doc.Set("check", Json::String("passed"));
    doc.Set("joined", Json::Bool(host.joined));
    doc.Set("server", Json::StringOrNull(h->szUri));
    doc.Set("ssl", Json::String(SslWord(h->nSSLType)));
    doc.Set("baseDN", Json::StringOrNull(h->szBaseDN));
    doc.Set("bindDN", (h->szBindDN && *h->szBindDN) ? Json::String(h->szBindDN) : Json::Null());
    inv.out->Result(doc, "bind information check passed: " + where +
                             " (users can be listed, the schema can be read)\n");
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
        std::fprintf(Err(), "vexoldap suggest-base: the server refuses anonymous reads of its root entry "
                             "(LDAP result %d); no suggestion\n", code);
    inv.out->Result(doc, text);
    return kExitOk;
}

}  // namespace

void AddStatusCommands(std::vector<Command> &out) {
    out.push_back({"status", "", "joined or not, domain, server, server type, schema, Samba mode, databases",
                   "Shows whether the appliance is joined to a directory and, when it is, the domain, the\n"
                   "server and how it is reached, the server type (vexo, mac, other) and the object classes\n"
                   "of its schema; then the Samba mode and whether the directory user and group databases\n"
                   "are ready. Exit status 0 whether joined or not.",
                   {}, 0, 0, RunStatus});
    out.push_back({"check", "[--host HOST[:PORT] --base DN [--bind-dn DN] [--ssl MODE]]",
                   "check bind information (joined directory or given details)",
                   "Checks that users can be listed and the schema can be read: of the joined directory,\n"
                   "or of the directory named with --host and --base (bound as --bind-dn when given).",
                   ConnectionOptions(), 0, 0, RunCheck});
    out.push_back({"suggest-base", "[--host HOST[:PORT] [--ssl MODE]]", "suggest base DNs (the server's naming contexts)",
                   "Reads the naming contexts of the server's root entry without binding: the base DNs\n"
                   "to choose from before joining. Without --host, of the joined directory's server.",
                   ConnectionOptions(), 0, 0, RunSuggestBase});
}

}  // namespace vexocli
