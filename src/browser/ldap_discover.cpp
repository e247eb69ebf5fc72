// The root entry of a server read without a bind, for discovering what a
// server is before joining it, and whether it is Active Directory.
#include <strings.h>

#include <cstring>

#include "browser/browser_util.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"
#include "engine/ldap_result.h"
#include "engine/scoped_search.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

namespace {

// Active Directory's "LDAP_CAP_ACTIVE_DIRECTORY_OID" in supportedCapabilities.
constexpr const char *kAdCapability = "1.2.840.113556.1.4.800";

// Returns 1 with the root entry in pResult, 0 when there was no entry or the server refuses
// anonymous reads, and -1 on failure. pResult is emptied first so that nothing from an earlier
// server remains; a failure while copying can leave it partly filled.
int RootDSEGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_RESULT *pResult) {
    if (vexo::ResultRemoveAll(pResult) < 0) return -1;
    vexo::HostRecord anonymous;
    if (vexo::AnonymousHostOf(pHost, &anonymous) < 0) return -1;

    vexo::ScopedSearch search;
    search.request.szBase = "";
    search.request.szScope = "base";
    // The attributes are listed by name because servers leave operational ones out of a reply that
    // does not ask for them.
    if (!search.SetAttrs({"namingContexts", "defaultNamingContext", "supportedExtension", "supportedControl",
                          "supportedCapabilities", "supportedLDAPVersion", "supportedSASLMechanisms",
                          "forestFunctionality", "domainFunctionality", "dnsHostName", "vendorName", "vendorVersion",
                          "subschemaSubentry"}))
        return -1;
    if (search.Start(&anonymous.host) < 0) return -1;
    int found = 0;
    int rc;
    while ((rc = search.Next()) == 1) {
        // The first entry is the one copied. Later ones are read and dropped so that the loop
        // still reaches the search's final status in rc.
        if (found++) continue;
        int n = vexo::ResultGetAttrCount(&search.result);
        for (int i = 0; i < n; ++i) {
            const char *szValue = nullptr;
            const char *szAttr = vexo::ResultGetAt(&search.result, i, &szValue);
            // The result lists the entry's DN beside its attributes; it is not part of what the
            // server says about itself, so it is left out.
            if (!szAttr || !szValue || strcasecmp(szAttr, "dn") == 0) continue;
            if (vexo::ResultSet(pResult, szAttr, szValue) < 0) return -1;
        }
    }
    if (rc < 0) return vexo::AnonymousRefused(search.result.nExitStatus) ? 0 : -1;
    return found ? 1 : 0;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPBrowserRootDSEGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != pResult, -1);
    return vexo::NoThrow(-1, [&] { return RootDSEGet(pHost, pResult); });
}

// Works on a result read earlier, with no search of its own: 1 for Active Directory, 0 for another
// server, -1 for a null argument.
extern "C" VEXOLDAP_API int VEXOLDAPBrowserRootDSEIsAD(const VEXOLDAP_RESULT *pRootDSE) {
    VEXO_CHECK_RET(((void *)0) != pRootDSE, -1);
    return vexo::NoThrow(-1, [&] {
        // The presence of forestFunctionality is enough, whatever its value; the capability list
        // is the second test.
        if (vexo::ResultGetFirst(pRootDSE, "forestFunctionality")) return 1;
        int n = vexo::ResultGetAttrCount(pRootDSE);
        // Walks every attribute and value pair because supportedCapabilities can hold several
        // values and the wanted one need not be first. Attribute names compare without regard to
        // case, the OID exactly.
        for (int i = 0; i < n; ++i) {
            const char *szValue = nullptr;
            const char *szAttr = vexo::ResultGetAt(pRootDSE, i, &szValue);
            if (szAttr && szValue && strcasecmp(szAttr, "supportedCapabilities") == 0 &&
                strcmp(szValue, kAdCapability) == 0)
                return 1;
        }
        return 0;
    });
}
