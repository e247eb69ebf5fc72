// Recognising Active Directory from the root DSE; see ad_names.h.
#include "browser/ad_names.h"

#include <strings.h>

#include <map>
#include <mutex>
#include <string>

#include "engine/ldap_result.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_debug.h"
#include "foundation/vexo_log.h"
#include "internal/filter_escape.h"

namespace vexo::ad {
namespace {

// Decides from the root DSE whether a server is Active Directory, and finds users and group
// members there by AD's attribute names. IsActiveDirectory fills the map below, which this mutex
// guards, and RetryOnAd asks it whether a lookup that found nothing deserves a second try.
// KnownActiveDirectory reads the same map without a search, so it says false until a positive
// answer is kept. MemberNames and UserDN search at once and do not check the server type
// themselves.
std::mutex mu;
std::map<std::string, bool> known;  // server list -> AD or not

std::string Key(const VEXOLDAP_HOST *pHost) { return pHost->szUri ? pHost->szUri : ""; }

}  // namespace

bool KnownActiveDirectory(const VEXOLDAP_HOST *pHost) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = known.find(Key(pHost));
    return it != known.end() && it->second;
}

int IsActiveDirectory(const VEXOLDAP_HOST *pHost) {
    if (!pHost || !pHost->szUri) return -1;
    {
        // Held only for the map, not during the search below, so a slow server does not block
        // other threads. Two threads may then both search and store their answer.
        std::lock_guard<std::mutex> lock(mu);
        auto it = known.find(Key(pHost));
        if (it != known.end()) return it->second ? 1 : 0;
    }
    ScopedSearch search;
    search.request.szBase = "";
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    search.request.szFilter = "(objectClass=*)";
    if (!search.SetAttrs({"forestFunctionality", "supportedCapabilities"})) return -1;
    if (search.Start(pHost) < 0) return -1;
    int rc = search.Next();
    if (rc != 1) return -1;
    bool ad = false;
    if (search.First("forestFunctionality")) {
        const int n = ResultGetAttrCount(&search.result);
        for (int i = 0; i < n && !ad; ++i) {
            const char *value = nullptr;
            const char *name = ResultGetAt(&search.result, i, &value);
            // The attribute name is compared without regard to case, the OID exactly.
            ad =
                name && value && strcasecmp(name, "supportedCapabilities") == 0 && std::string(value) == kCapabilityOid;
        }
    }
    // Reading on to the end brings out an error that follows the entry; the answer is then not
    // kept and the next call asks again.
    while ((rc = search.Next()) == 1) {
    }
    if (rc < 0) return -1;
    if (DebugEnabled()) VEXO_LOG_ERR("%s:%d Server [%s] is %san Active Directory", pHost->szUri, ad ? "" : "not ");
    std::lock_guard<std::mutex> lock(mu);
    known[Key(pHost)] = ad;
    return ad ? 1 : 0;
}

bool RetryOnAd(const VEXOLDAP_HOST *pHost, const char *szFilter, const char *standard) {
    if (szFilter) {
        std::string f = szFilter, s = standard;
        // The bare and the parenthesised form count as one filter: "objectClass=posixGroup" equals
        // "(objectClass=posixGroup)" either way round.
        if (f != s && f != "(" + s + ")" && "(" + f + ")" != s) return false;
    }
    // A root DSE that cannot be read (-1) means no retry, so the caller keeps its empty result.
    return IsActiveDirectory(pHost) == 1;
}

int MemberNames(const VEXOLDAP_HOST *pHost, const char *szGroupDN, KELBSzList **ppNames) {
    const std::string filter = std::string("(&") + kUserFilter + "(memberOf=" + EscapeFilterValue(szGroupDN) + "))";
    ScopedSearch search;
    search.request.szFilter = filter.c_str();
    if (!search.SetAttrs({"dn", kUserName})) return -1;
    if (search.StartPaged(pHost) < 0) return -1;
    int n = 0, rc;
    while ((rc = search.Next()) == 1) {
        const char *name = search.First(kUserName);
        // An entry lacking its DN or name is neither listed nor counted.
        if (!search.First("dn") || !name) continue;
        if (KELBCSzListPush(ppNames, name) < 0) return -1;
        ++n;
    }
    return rc < 0 ? -1 : n;
}

int UserDN(const VEXOLDAP_HOST *pHost, const char *szName, std::string *pDN) {
    const std::string filter =
        std::string("(&") + kUserFilter + "(" + kUserName + "=" + EscapeFilterValue(szName) + "))";
    ScopedSearch search;
    search.request.szFilter = filter.c_str();
    if (!search.SetAttrs({"dn"})) return -1;
    const int rc = search.ReadOne(pHost, nullptr);
    if (rc == 1) *pDN = search.First("dn");
    return rc;
}

}  // namespace vexo::ad
