// DN by name and name by DN: a user's DN from its UID, a group's DN from its
// CN, and the single "uid" or "cn" value of the entry at a DN. Names given by
// the caller are escaped, so they always match literally.
#include <string>

#include "browser/ad_names.h"
#include "browser/browser_calls.h"
#include "browser/browser_lookup.h"
#include "browser/browser_util.h"
#include "engine/ldap_search.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/filter_escape.h"
#include "vexoldap.h"

namespace {

// n values found: 0 gives 0, 1 gives 1, more (or a failure) gives -1.
int SingleValue(int n) { return n == 0 ? 0 : (n == 1 ? 1 : -1); }

}  // namespace

// Looks the user up with the POSIX filter, or the caller's own, and tries AD's names only when
// that finds nothing. The result is the count from BrowserGetFirstDN, so it can exceed 1 when
// several entries match.
int vexo::BrowserGetDNByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID, char *szDN, size_t cbDN,
                                const VEXOLDAP_SEARCH_OPTION *pOption) {
    // The class filter is put into the "(&...)" as it stands, so a caller's szFilter needs its own
    // parentheses.
    const char *szClass = (pOption && pOption->szFilter) ? pOption->szFilter : "(objectClass=posixAccount)";
    const char *szNameAttr = (pOption && pOption->szNameAttr) ? pOption->szNameAttr : "uid";
    const std::string filter =
        vexo::CutFilter(std::string("(&") + szClass + vexo::EqualityFilter(szNameAttr, szUserUID) + ")");
    const int n = vexo::BrowserGetFirstDN(pHost, filter.c_str(), szDN, cbDN);
    // Failures and hits return at once. A caller's own class filter rules out the retry, but
    // szNameAttr alone does not: the second search then uses sAMAccountName instead.
    if (n != 0 || !vexo::ad::RetryOnAd(pHost, szClass, "(objectClass=posixAccount)")) return n;
    // kUserFilter is itself an "(&...)" and is nested: "bob" gives
    // "(&(&(objectClass=user)(uidNumber=*))(sAMAccountName=bob))".
    const std::string ad = vexo::CutFilter(std::string("(&") + vexo::ad::kUserFilter +
                                           vexo::EqualityFilter(vexo::ad::kUserName, szUserUID) + ")");
    return vexo::BrowserGetFirstDN(pHost, ad.c_str(), szDN, cbDN);
}

int vexo::PosixGetUserUID(const VEXOLDAP_HOST *pHost, const char *szDN, char *szValue, size_t cbValue) {
    // A count of 2 becomes -1, so an ambiguous UID is a failure and not an arbitrary pick.
    return SingleValue(vexo::SearchGetValueByDN(pHost, szDN, "objectClass=posixAccount", "uid", szValue, cbValue));
}

extern "C" {

VEXOLDAP_API int VEXOLDAPBrowserGetDNByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID, char *szDN,
                                               size_t cbDN, const VEXOLDAP_SEARCH_OPTION *pOption) {
    // These checks establish what BrowserGetDNByUserUID relies on: it uses the host and the UID
    // without testing them.
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != szUserUID, -1);
    return vexo::NoThrow(-1, [&] { return vexo::BrowserGetDNByUserUID(pHost, szUserUID, szDN, cbDN, pOption); });
}

VEXOLDAP_API int VEXOLDAPBrowserGetDNByGroupCN(const VEXOLDAP_HOST *pHost, const char *szGroupCN, char *szDN,
                                               size_t cbDN) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != szGroupCN, -1);
    return vexo::NoThrow(-1, [&] {
        const std::string filter =
            vexo::CutFilter("(&(objectClass=posixGroup)" + vexo::EqualityFilter("cn", szGroupCN) + ")");
        const int n = vexo::BrowserGetFirstDN(pHost, filter.c_str(), szDN, cbDN);
        // No caller's filter exists here, so nullptr leaves the server type as the only question.
        // The retry swaps the class filter but still matches "cn", which AD's groups carry as
        // well.
        if (n != 0 || !vexo::ad::RetryOnAd(pHost, nullptr, "objectClass=posixGroup")) return n;
        const std::string ad =
            vexo::CutFilter(std::string("(&") + vexo::ad::kGroupFilter + vexo::EqualityFilter("cn", szGroupCN) + ")");
        return vexo::BrowserGetFirstDN(pHost, ad.c_str(), szDN, cbDN);
    });
}

VEXOLDAP_API int VEXOLDAPPosixGetUserUID(const VEXOLDAP_HOST *pHost, const char *szDN, char *szValue, size_t cbValue) {
    return vexo::PosixGetUserUID(pHost, szDN, szValue, cbValue);
}

VEXOLDAP_API int VEXOLDAPPosixGetGroupCN(const VEXOLDAP_HOST *pHost, const char *szDN, char *szValue, size_t cbValue) {
    // The same counting rule as for a user's UID: 1 for exactly one "cn", 0 for none, otherwise
    // -1.
    return SingleValue(vexo::SearchGetValueByDN(pHost, szDN, "objectClass=posixGroup", "cn", szValue, cbValue));
}

}  // extern "C"
