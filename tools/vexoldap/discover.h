// The servers of a DNS domain, as discover shows them and join --domain
// joins them: the SRV records of _ldap._tcp.DOMAIN, then _ldaps._tcp.DOMAIN,
// each in RFC 2782 order; without any, the domain's own address.
#pragma once

#include <string>
#include <vector>

namespace vexocli {

struct DiscoveredServer {
    std::string hostPort;  // "ldap1.example.com:389"
    bool ldaps = false;    // from _ldaps._tcp: reached over LDAPS
    std::string record;    // "_ldap._tcp.example.com", or "address" for the domain's own
};

struct Discovery {
    std::vector<DiscoveredServer> servers;
    bool fallback = false;  // no SRV records: the domain's own address (when it resolves)
};

// "_ldap._tcp.DOMAIN" or "_ldaps._tcp.DOMAIN".
std::string SrvRecordName(const std::string &domain, bool ldaps);
// Whether the system's resolver gives an address for name.
bool NameResolves(const std::string &name);
// Asks the DNS; a usage error for a malformed domain, a failure when the DNS gives no answer.
Discovery DiscoverServers(const std::string &domain);

}  // namespace vexocli
