// Host records from the command line or from the joined directory.
#include "connection.h"

#include <cctype>
#include <cstring>

namespace vexocli {

std::vector<OptionSpec> ConnectionOptions() {
    return {
        {"host", "HOST[:PORT][,HOST[:PORT]...]", "the directory server, or several separated by commas (default: the joined directory)", false},
        {"base", "DN", "the search base DN (with --host)", false},
        {"bind-dn", "DN", "bind as DN (with --host; default: anonymous)", false},
        {"ssl", "MODE", "no, yes (LDAPS) or start_tls (with --host; default: no)", false},
        kPasswordStdinOption,
        kPasswordFileOption,
    };
}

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

std::string DomainOfBaseDN(const std::string &baseDN) {
    std::string domain;
    size_t pos = 0;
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
    return s + " (" + SslWord(host->nSSLType) + ")";
}

bool JoinedDomain(std::string *domain) {
    char section[1024] = "";
    ResetErrors();
    int rc = VEXOLDAPSSSDDomainSectionGet(section, sizeof section);
    if (rc < 0) ThrowLibrary("cannot read the joined domain");
    if (rc != 1) return false;
    if (domain) {
        *domain = section;
        if (domain->rfind("domain/", 0) == 0) domain->erase(0, 7);
    }
    return true;
}

void BuildJoinedHost(Host &host, bool withServerType) {
    if (!JoinedDomain(nullptr))
        ThrowNotJoined("the appliance is not joined to a directory (join one, or name one with --host and --base)");
    ResetErrors();
    int rc = withServerType ? VEXOLDAPHostInitByBindConfigWithServerType(host.get())
                            : VEXOLDAPHostInitByBindConfigOnly(host.get());
    if (rc < 0) ThrowLibrary("cannot read the joined directory's bind configuration");
    if (withServerType && rc == 0) ThrowLibrary("cannot reach the joined directory at " + DescribeAddress(host.get()));
    host.joined = true;
}

void BuildHost(const Invocation &inv, PasswordSource &passwords, Host &host, HostNeeds needs) {
    if (!inv.Has("host")) {
        for (const char *companion : {"base", "bind-dn", "ssl"})
            if (inv.Has(companion)) ThrowUsage(std::string("--") + companion + " needs --host");
        BuildJoinedHost(host, false);
        return;
    }
    std::string address = inv.Get("host");
    if (address.empty()) ThrowUsage("--host needs a server name or address");
    if (address.find("://") != std::string::npos)
        ThrowUsage("--host takes HOST[:PORT] without a scheme; use --ssl for LDAPS or StartTLS");
    std::string base = inv.Get("base");
    if (needs == HostNeeds::kBase && base.empty()) ThrowUsage("--host needs --base DN");
    int mode = SslModeOf(inv.Get("ssl", "no"));
    VEXOLDAP_HOST *h = host.get();
    ResetErrors();
    if (VEXOLDAPHostInit(h) < 0) ThrowLibrary("cannot make a host record");
    VEXOLDAPHostSet(h, LDAP_HOST_ATTR_URI, address.c_str());
    if (!base.empty()) VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BASE_DN, base.c_str());
    std::string suffix = DomainOfBaseDN(base);
    VEXOLDAPHostSet(h, LDAP_HOST_ATTR_LOGIN_SUFFIX, suffix.c_str());
    h->nSSLType = mode;
    if (inv.Has("bind-dn")) {
        std::string dn = inv.Get("bind-dn");
        if (dn.empty()) ThrowUsage("--bind-dn needs a DN");
        Secret pw;
        passwords.Next("Password for " + dn + ": ", &pw);
        VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BIND_DN, dn.c_str());
        if (VEXOLDAPHostSet(h, LDAP_HOST_ATTR_BIND_PW, pw.c_str()) < 0) ThrowLibrary("cannot store the password");
    }
}

}  // namespace vexocli
