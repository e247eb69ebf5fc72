// Base DN suggestion: the naming contexts the server's root entry publishes,
// read without a bind.
#include "browser/browser_util.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"
#include "engine/ldap_result.h"
#include "foundation/ldap_debug.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"

namespace {

// Returns 0 when the read succeeded or the server refuses anonymous reads, and -1 for other
// failures. The list may already hold values when -1 comes back.
int SuggestBaseDN(const VEXOLDAP_HOST *pHost, KELBSzList **pplistBaseDN) {
    vexo::HostRecord anonymous;
    if (vexo::AnonymousHostOf(pHost, &anonymous) < 0) return -1;

    vexo::ScopedSearch search;
    search.request.szBase = "";
    search.request.szScope = "base";
    // Servers leave root entry attributes such as this one out of a reply unless the request names
    // them.
    if (!search.SetAttrs({"namingContexts"})) return -1;
    if (search.Start(&anonymous.host) < 0) return -1;
    int rc;
    while ((rc = search.Next()) == 1) {
        if (vexo::ResultGetAll(&search.result, "namingContexts", pplistBaseDN) < 0) return -1;
    }
    // This test must come before the final one on rc: a server that refuses anonymous reads has
    // nothing to suggest, and that is reported as 0, not as an error.
    if (vexo::AnonymousRefused(search.result.nExitStatus)) return 0;
    if (vexo::DebugEnabled()) {
        const KELBSzList *pList = *pplistBaseDN;
        VEXO_LOG_ERR("%s:%d suggest basedn: %d", pList->nItem);
        for (int i = 0; i < pList->nItem; ++i) VEXO_LOG_ERR("%s:%d   [%s]", pList->rgszItem[i]);
    }
    return rc < 0 ? -1 : 0;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPBrowserSuggestBaseDN(const VEXOLDAP_HOST *pHost, KELBSzList **pplistBaseDN) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != pplistBaseDN, -1);
    // The list itself must exist already, since the values are added to it and the debug output
    // reads it.
    VEXO_CHECK_RET(NULL != *pplistBaseDN, -1);
    return vexo::NoThrow(-1, [&] { return SuggestBaseDN(pHost, pplistBaseDN); });
}
