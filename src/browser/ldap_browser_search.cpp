// Finding the DNs of the entries a filter selects below the host's base DN.
#include "browser/browser_lookup.h"

#include "browser/browser_util.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"

namespace vexo {

// Returns how many matching entries carried a DN: 0 for no match, 1 for a unique one, -1 for a
// failed search. szDN is rewritten for each counted entry, so above 1 it holds the last one's DN.
int BrowserGetFirstDN(const VEXOLDAP_HOST *pHost, const char *szFilter, char *szDN, size_t cbDN) {
    ScopedSearch search;
    search.request.szFilter = szFilter;
    if (search.StartPaged(pHost) < 0) return -1;
    int nFound = 0;
    int rc;
    while ((rc = search.Next()) == 1) {
        const char *szEntryDN = search.First("dn");
        if (!szEntryDN) continue;
        CopyOut(szDN, cbDN, szEntryDN);
        ++nFound;
    }
    // Next() ends the loop with 0 at the end of the results and a negative value on failure. A
    // failure discards the count, though szDN may already have been written.
    if (rc < 0) {
        const int nErr = vexo::ErrGet();
        VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed, %s (%d)", vexo::ErrGetString(nErr, nullptr), nErr);
        return -1;
    }
    return nFound;
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPBrowserGetFirstDN(const VEXOLDAP_HOST *pHost, const char *szFilter, char *szDN,
                                                      size_t cbDN) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != szFilter, -1);
    return vexo::NoThrow(-1, [&] { return vexo::BrowserGetFirstDN(pHost, szFilter, szDN, cbDN); });
}
