// SRV lookups through libresolv: see dns_srv.h.
#include "engine/dns_srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "engine/ldap_host.h"
#include "engine/server_list.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace vexo {
namespace {

using Clock = std::chrono::steady_clock;

// One cached answer, with its records in the order the DNS gave them. The expiry uses the steady
// clock, so setting the system time does not stretch or shorten it.
struct Kept {
    std::vector<SrvRecord> records;
    Clock::time_point expires;
};

// Guards g_cache. It is held for map access and not during a DNS query, so a slow server does not
// block other threads' lookups.
std::mutex g_cacheMutex;
std::map<std::string, Kept> g_cache;

// Frees the resolver state of one lookup on every path.
struct ResolverState {
    struct __res_state state {};
    // Set once res_ninit has succeeded, so the destructor does not close a state that was never
    // opened.
    bool open = false;
    ~ResolverState() {
        if (open) res_nclose(&state);
    }
};

// Letters, digits, '-', '_' and dots: what a host name in an LDAP URI and
// in SSSD's configuration may hold. A target with anything else (DNS labels
// may carry any byte) is dropped rather than passed on.
bool PlainHostName(const std::string &name) {
    // 253 characters is the longest a DNS name can be in text form.
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

// Asks the DNS. 1 records (unordered) and their smallest TTL, 0 none, -1 no answer.
int Query(const std::string &name, std::vector<SrvRecord> *pRecords, uint32_t *pTtl) {
    ResolverState rs;
    if (res_ninit(&rs.state) != 0) {
        VEXO_LOG_ERR("%s:%d resolver initialisation failed for %s", name.c_str());
        return -1;
    }
    rs.open = true;
    // Bounded: kDnsAttempts rounds over the configured servers, kDnsRetransSeconds each.
    rs.state.retrans = kDnsRetransSeconds;
    rs.state.retry = kDnsAttempts;
    // NS_MAXMSG is the largest size a DNS message can have, so the buffer does not cut an answer
    // short.
    unsigned char answer[NS_MAXMSG];
    int len = res_nquery(&rs.state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    if (len < 0) {
        int herr = rs.state.res_h_errno;
        // An unknown name or one without SRV records is a definite answer and gives 0. Other
        // errors, such as a timeout, mean nothing was learned and give -1.
        if (herr == HOST_NOT_FOUND || herr == NO_DATA) return 0;
        VEXO_LOG_ERR("%s:%d no DNS answer for %s (%s)", name.c_str(), hstrerror(herr));
        return -1;
    }
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) < 0) {
        VEXO_LOG_ERR("%s:%d unreadable DNS answer for %s", name.c_str());
        return -1;
    }
    // Starts at the maximum so the first record lowers it. If no record is accepted it is still
    // the maximum and is reported as 0.
    uint32_t ttl = UINT32_MAX;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) continue;
        // SRV data is three 2-byte numbers followed by a target of at least one byte, so anything
        // under 7 bytes cannot be read at the offsets below. Other record types in the answer,
        // such as CNAME, are skipped too.
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char *rd = ns_rr_rdata(rr);
        SrvRecord rec;
        rec.priority = ns_get16(rd);
        rec.weight = ns_get16(rd + 2);
        rec.port = ns_get16(rd + 4);
        char target[NS_MAXDNAME];
        // The target may be compressed, pointing back to names elsewhere in the message, so the
        // whole message's bounds are passed along.
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
        rec.target = target;
        while (!rec.target.empty() && rec.target.back() == '.') rec.target.pop_back();
        ttl = std::min<uint32_t>(ttl, ns_rr_ttl(rr));
        pRecords->push_back(std::move(rec));
    }
    // A single record whose target is "." says the service is not offered.
    if (pRecords->size() == 1 && (*pRecords)[0].target.empty()) pRecords->clear();
    // Runs after the test for a lone "." target, which needs the records still unfiltered. Empty
    // targets and port 0 go silently; unusable characters are logged.
    std::erase_if(*pRecords, [&](const SrvRecord &r) {
        if (r.target.empty() || r.port == 0) return true;
        if (PlainHostName(r.target)) return false;
        VEXO_LOG_ERR("%s:%d %s: SRV target with characters outside a host name dropped", name.c_str());
        return true;
    });
    *pTtl = ttl == UINT32_MAX ? 0 : ttl;
    return pRecords->empty() ? 0 : 1;
}

// One generator per thread, seeded on first use, so draws need no lock.
std::mt19937 &Random() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return gen;
}

}  // namespace

// Beyond the character check, a leading dot or hyphen is refused. A trailing dot is accepted, and
// SrvName removes it.
bool DnsDomainValid(std::string_view domain) {
    if (domain.empty() || domain.front() == '.' || domain.front() == '-') return false;
    return PlainHostName(std::string(domain));
}

// LDAPS has its own service label; every other nSSLType uses "_ldap". For example, "example.com."
// without LDAPS becomes "_ldap._tcp.example.com", so both spellings of a domain share one cache
// key.
std::string SrvName(std::string_view domain, int nSSLType) {
    std::string name = nSSLType == LDAP_SSL_LDAPS ? "_ldaps._tcp." : "_ldap._tcp.";
    name += domain;
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// Orders the records as RFC 2782 describes: lower priority values first, and within one priority a
// random draw in which a larger weight tends to come earlier.
void SrvOrder(std::vector<SrvRecord> *pRecords) {
    std::vector<SrvRecord> &in = *pRecords;
    std::stable_sort(in.begin(), in.end(),
                     [](const SrvRecord &a, const SrvRecord &b) { return a.priority < b.priority; });
    std::vector<SrvRecord> out;
    out.reserve(in.size());
    size_t start = 0;
    while (start < in.size()) {
        size_t end = start;
        while (end < in.size() && in[end].priority == in[start].priority) ++end;
        // Weight 0 records first, then the draw: a running sum over the
        // remaining records, the first whose sum reaches a random number in
        // [0, total] is next.
        std::vector<SrvRecord> group(in.begin() + start, in.begin() + end);
        // A weight 0 record can be drawn ahead of weighted ones just when the random number is 0,
        // and then only if it stands before them in the running sum.
        std::stable_partition(group.begin(), group.end(), [](const SrvRecord &r) { return r.weight == 0; });
        while (!group.empty()) {
            unsigned long total = 0;
            for (const SrvRecord &r : group) total += r.weight;
            // With weights 0, 10 and 30 the total is 40: a pick of 0 takes the first record, 1 to
            // 10 the second, 11 to 40 the third. The total is recomputed each round because the
            // chosen record leaves the group.
            unsigned long pick = std::uniform_int_distribution<unsigned long>(0, total)(Random());
            unsigned long sum = 0;
            size_t chosen = group.size() - 1;
            for (size_t i = 0; i < group.size(); ++i) {
                sum += group[i].weight;
                if (sum >= pick) {
                    chosen = i;
                    break;
                }
            }
            out.push_back(std::move(group[chosen]));
            group.erase(group.begin() + static_cast<std::ptrdiff_t>(chosen));
        }
        start = end;
    }
    in = std::move(out);
}

// Returns 1 with ordered records, 0 when the DNS has none, or -1 with a library error when it gave
// no answer. Neither 0 nor -1 is cached, so the next call asks again.
Status SrvLookup(const std::string &name, std::vector<SrvRecord> *pRecords) {
    pRecords->clear();
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = g_cache.find(name);
        if (it != g_cache.end()) {
            if (Clock::now() < it->second.expires) {
                *pRecords = it->second.records;
            } else {
                g_cache.erase(it);
            }
        }
    }
    // An empty list means the cache had nothing current. This works because Query returns 1 only
    // with at least one record, so no empty answer is stored.
    if (pRecords->empty()) {
        uint32_t ttl = 0;
        int rc = Query(name, pRecords, &ttl);
        if (rc < 0) return Status(-1).Library(LDAP_ERR_SERVER_UNREACHABLE);
        if (rc == 0) return 0;
        // A TTL of 0 forbids reuse. The lock was released during the query, so two threads may
        // both ask for the same name; the later store replaces the earlier one.
        if (ttl > 0) {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            g_cache[name] = Kept{*pRecords, Clock::now() + std::chrono::seconds(ttl)};
        }
    }
    // Ordering happens after the cache is filled, and on hits as well, so each lookup draws anew
    // and the load spreads even while one answer is reused.
    SrvOrder(pRecords);
    if (DebugEnabled()) {
        for (const SrvRecord &r : *pRecords)
            VEXO_LOG_ERR("%s:%d srv %s: %s:%u priority %u weight %u", name.c_str(), r.target.c_str(), unsigned{r.port},
                         unsigned{r.priority}, unsigned{r.weight});
    }
    return 1;
}

void SrvCacheClear() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_cache.clear();
}

// Joins the records as "a.example.com:389,b.example.com:389", keeping their order, which carries
// the preference.
std::string SrvHostList(const std::vector<SrvRecord> &records) {
    std::string out;
    for (const SrvRecord &r : records) {
        if (!out.empty()) out += ",";
        out += r.target + ":" + std::to_string(r.port);
    }
    return out;
}

// Replaces each "_srv_" item with the servers found for the domain and keeps the other servers at
// their places in the list. A value without "_srv_" comes back unchanged; an empty result means no
// item yielded a server.
std::string ExpandSrvUri(std::string_view ldapUri, std::string_view domain, int nSSLType, Status *pLookup) {
    std::vector<std::string> names = ServerNames(ldapUri);
    if (std::find(names.begin(), names.end(), "_srv_") == names.end()) return std::string(ldapUri);
    std::string out;
    for (const std::string &name : names) {
        std::string part;
        if (name == "_srv_") {
            std::vector<SrvRecord> records;
            // Without a domain the "_srv_" item contributes nothing, and the servers named beside
            // it still count.
            if (!domain.empty()) {
                const Status found = SrvLookup(SrvName(domain, nSSLType), &records);
                if (found.Result() == 1) part = SrvHostList(records);
                if (pLookup) *pLookup = Then(std::move(*pLookup), found);
            }
        } else {
            part = HostAddressList(name);
        }
        if (part.empty()) continue;
        if (!out.empty()) out += ",";
        out += part;
    }
    return out;
}

// Accepts "_srv_", which leaves the domain empty, and "_srv_:example.com", which yields
// "example.com". Anything else, including "_srv_:" with no domain, returns false and leaves
// pDomain alone.
bool SrvJoinForm(const char *szHost, std::string *pDomain) {
    if (!szHost) return false;
    std::string_view host(szHost);
    if (host == "_srv_") {
        pDomain->clear();
        return true;
    }
    // The order matters: substr(6) throws on a shorter string, and the prefix match before it
    // proves there are at least 6 characters.
    if (host.substr(0, 6) != "_srv_:" || !DnsDomainValid(host.substr(6))) return false;
    *pDomain = host.substr(6);
    return true;
}

namespace {

bool HasSrvItem(const char *szUri) {
    if (!szUri) return false;
    std::vector<std::string> names = ServerNames(szUri);
    return std::find(names.begin(), names.end(), "_srv_") != names.end();
}

// The servers of a stored "_srv_" value in host record form into *pList: 0,
// or -1 (logged, library error LDAP_ERR_SERVER_UNREACHABLE) when none is
// found.
Status StoredSrvServers(const char *szUri, const char *szJoinedDomain, int nSSLType, std::string *pList) {
    // A configured "dns_discovery_domain" takes precedence; the joined domain is the fallback when
    // that is unset or empty.
    char szDomain[256] = {0};
    if (VEXOLDAPConfigGet("dns_discovery_domain", szDomain, sizeof szDomain) != 1 || !szDomain[0])
        std::snprintf(szDomain, sizeof szDomain, "%s", szJoinedDomain ? szJoinedDomain : "");
    // An unusable domain fails the whole expansion, even if the value also names fixed servers.
    if (!DnsDomainValid(szDomain)) {
        VEXO_LOG_ERR("%s:%d ldap_uri _srv_: no usable discovery domain [%s]", szDomain);
        return Status(-1).Library(LDAP_ERR_SERVER_UNREACHABLE);
    }
    Status lookup;
    *pList = ExpandSrvUri(szUri, szDomain, nSSLType, &lookup);
    // Tests the list, not the lookup's outcome: a fixed server beside "_srv_" keeps the list
    // filled, so a failed DNS lookup still ends in 0.
    if (pList->empty()) {
        VEXO_LOG_ERR("%s:%d ldap_uri _srv_: no server found for %s", SrvName(szDomain, nSSLType).c_str());
        return lookup.SetResult(-1).Library(LDAP_ERR_SERVER_UNREACHABLE);
    }
    return lookup.SetResult(0);
}

}  // namespace

// Does nothing and returns 0 when the host's URI has no "_srv_" item. If no server is found, the
// URI stays as it was.
Status HostExpandSrv(VEXOLDAP_HOST *pHost, const char *szJoinedDomain) {
    if (!HasSrvItem(pHost->szUri)) return 0;
    std::string list;
    Status found = StoredSrvServers(pHost->szUri, szJoinedDomain, pHost->nSSLType, &list);
    if (found.Failed()) return found;
    return found.SetResult(HostSet(pHost, LDAP_HOST_ATTR_URI, list.c_str()));
}

// The same expansion for a configuration string, rewritten in the form ConfigUris gives. On
// failure the string is left unchanged.
int ConfigUriExpandSrv(std::string *pLdapUri, int nSSLType) {
    if (!HasSrvItem(pLdapUri->c_str())) return 0;
    char szJoined[256] = {0};
    // A missing login suffix is not an error here, since the configured discovery domain may
    // suffice.
    if (VEXOLDAPLoginSuffixGet(szJoined, sizeof szJoined) < 0) szJoined[0] = '\0';
    std::string list;
    const Status found = StoredSrvServers(pLdapUri->c_str(), szJoined, nSSLType, &list);
    if (!found.Failed()) *pLdapUri = ConfigUris(list.c_str(), nSSLType);
    return Publish(found);
}

}  // namespace vexo

// Returns the number of servers put into the list as "host:port" in order of preference, 0 when
// there are none, -1 on failure.
extern "C" VEXOLDAP_API int VEXOLDAPDnsSrvGet(const char *szDomain, int nSSLType, KELBSzList **pplistServers) {
    VEXO_CHECK_RET(NULL != szDomain, -1);
    VEXO_CHECK_RET(vexo::DnsDomainValid(szDomain), -1);
    VEXO_CHECK_RET(NULL != pplistServers, -1);
    VEXO_CHECK_RET(NULL != *pplistServers, -1);
    return vexo::NoThrow(-1, [&] {
        std::vector<vexo::SrvRecord> records;
        const vexo::Status found = vexo::SrvLookup(vexo::SrvName(szDomain, nSSLType), &records);
        if (found.Failed()) return vexo::Publish(found);
        // The caller's list is cleared after the lookup has succeeded, so a DNS failure leaves its
        // old content. A failed push can leave it partly filled.
        if (KELBCSzListRemoveAll(*pplistServers) < 0) return -1;
        for (const vexo::SrvRecord &r : records) {
            std::string item = r.target + ":" + std::to_string(r.port);
            if (KELBCSzListPush(pplistServers, item.c_str()) < 0) return -1;
        }
        return static_cast<int>(records.size());
    });
}
