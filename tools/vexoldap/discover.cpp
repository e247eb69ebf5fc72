// The servers of a DNS domain: see discover.h.
#include "discover.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>

#include "cli.h"
#include "cmd_util.h"
#include "vexoldap.h"

namespace vexocli {
namespace {

// Turns a domain name into an ordered list of LDAP servers. The name is checked before it reaches
// the resolver, then the plain LDAP records are looked up and after them the LDAPS ones, so plain
// servers come first. If both lookups succeed but give nothing, the domain's own name is tried as
// a plain entry without a port.
bool ValidDomain(const std::string &d) {
    if (d.empty() || d.size() > 253 || d[0] == '.' || d[0] == '-') return false;
    for (char c : d)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

}  // namespace

bool NameResolves(const std::string &name) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}

std::string SrvRecordName(const std::string &domain, bool ldaps) {
    return std::string(ldaps ? "_ldaps._tcp." : "_ldap._tcp.") + domain;
}

Discovery DiscoverServers(const std::string &domain) {
    if (!ValidDomain(domain))
        ThrowUsage("not a DNS domain name: \"" + domain + "\" (letters, digits, '-', '_' and dots)");
    Discovery d;
    for (bool ldaps : {false, true}) {
        List list;
        // Clears what earlier calls recorded, so that a failure thrown below describes this
        // lookup.
        ResetErrors();
        int n = VEXOLDAPDnsSrvGet(domain.c_str(), ldaps ? LDAP_SSL_LDAPS : LDAP_SSL_NONE, list.address());
        if (n < 0) ThrowLibrary("the DNS gives no answer for " + SrvRecordName(domain, ldaps));
        for (const std::string &item : list.Items()) d.servers.push_back({item, ldaps, SrvRecordName(domain, ldaps)});
    }
    // fallback is set even when the name does not resolve, so it can be true with an empty list.
    if (d.servers.empty()) {
        d.fallback = true;
        if (NameResolves(domain)) d.servers.push_back({domain, false, "address"});
    }
    return d;
}

}  // namespace vexocli
