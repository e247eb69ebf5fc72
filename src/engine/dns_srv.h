// The LDAP servers of a DNS domain from its SRV records (RFC 2782):
// "_ldap._tcp.DOMAIN", or "_ldaps._tcp.DOMAIN" for LDAPS, asked through the
// system's resolver library (res_nquery) with a bounded wait, never by
// running a tool. Answers are kept per process for their TTL; the order is
// drawn anew on every call, as RFC 2782 wants the weights applied per use.
#pragma once

#include "foundation/status.h"
#include "vexoldap.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct SrvRecord {
    std::string target;  // host name, without the final dot
    uint16_t port = 0;
    uint16_t priority = 0;
    uint16_t weight = 0;
};

// Seconds the resolver waits for one answer, and how often it asks.
constexpr int kDnsRetransSeconds = 2;
constexpr int kDnsAttempts = 2;

// A domain name made of letters, digits, '-', '_' and dots (not starting
// with a dot or '-'), at most 253 characters.
bool DnsDomainValid(std::string_view domain);

// "_ldap._tcp." or "_ldaps._tcp." (nSSLType LDAP_SSL_LDAPS) followed by the domain.
std::string SrvName(std::string_view domain, int nSSLType);

// The records of name in RFC 2782 order: lowest priority first; within one
// priority a weighted random draw (weight 0 records first in the draw).
// 1 with records, 0 when the name has none (no such name, no SRV data, or
// the one record "." that says the service is not offered), -1 when the
// DNS gives no answer (no server answered in time, server failure), with
// the library error LDAP_ERR_SERVER_UNREACHABLE.
Status SrvLookup(const std::string &name, std::vector<SrvRecord> *pRecords);

// Orders records as RFC 2782 says (exposed for the tests of the draw).
void SrvOrder(std::vector<SrvRecord> *pRecords);

// Drops every kept answer.
void SrvCacheClear();

// The host record's form of an ordered list: "a.example.com:389,b.example.com:636".
std::string SrvHostList(const std::vector<SrvRecord> &records);

// A stored "ldap_uri" with SSSD's "_srv_" item replaced by the servers of
// the domain's SRV records (host record form, as HostAddressList makes it
// for the other items); other values come back unchanged. Nothing found
// for "_srv_": "" when it was the only item, else the other items. A lookup
// the DNS gave no answer to leaves its library error in *pLookup (when not
// NULL), whatever the list holds.
std::string ExpandSrvUri(std::string_view ldapUri, std::string_view domain, int nSSLType, Status *pLookup = nullptr);

// A join's server given as SSSD's DNS discovery: "_srv_" (the domain SSSD
// takes is the joined domain's name) or "_srv_:DOMAIN" (written as
// "dns_discovery_domain"). True for either; *pDomain gets DOMAIN or "".
bool SrvJoinForm(const char *szHost, std::string *pDomain);

// A host built from the stored configuration whose address is SSSD's
// "_srv_" (alone or in a list) gets the servers of the SRV records of
// "dns_discovery_domain", or of szJoinedDomain when that is not set, in
// the host's SSL mode. 0 (also when there is nothing to expand), -1 when
// no server is found (library error LDAP_ERR_SERVER_UNREACHABLE, which a
// lookup without answer also leaves beside a list of other servers).
Status HostExpandSrv(VEXOLDAP_HOST *pHost, const char *szJoinedDomain);

// The same for a stored "ldap_uri" handed to a consumer without DNS
// discovery (Samba's ldapsam): "_srv_" becomes the servers the DNS names
// now, as "ldap://a, ldap://b". 0 (also when there is nothing to expand),
// -1 when no server is found. Publishes its status in the calling thread
// (for the join's Samba settings, which read the channels there).
int ConfigUriExpandSrv(std::string *pLdapUri, int nSSLType);

}  // namespace vexo
