// The provider address a directory publishes: the server that accepts
// changes, in "cn=ProviderAddr,cn=shell".
#include "browser/browser_calls.h"
#include "browser/browser_shell.h"
#include "browser/browser_util.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

// Returns 0 with the address copied out, or -1 when the entry was not read or has no
// "ipHostNumber"; on -1 szServerAddr has not been written.
int vexo::BrowserServerAddrGetByHost(const VEXOLDAP_HOST *pHost, char *szServerAddr, size_t cbServerAddr) {
    vexo::ScopedSearch search;
    if (vexo::ReadShellEntry(pHost, "cn=ProviderAddr", search) != 1) return -1;
    const char *szAddr = search.First("ipHostNumber");
    if (!szAddr) return -1;
    vexo::CopyOut(szServerAddr, cbServerAddr, szAddr);
    return 0;
}

extern "C" VEXOLDAP_API int VEXOLDAPBrowserServerAddrGetByHost(const VEXOLDAP_HOST *pHost, char *szServerAddr,
                                                               size_t cbServerAddr) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    // A null szServerAddr passes this check with any size, while a real buffer must have room for
    // at least one byte.
    VEXO_CHECK_RET(!szServerAddr || 0 < cbServerAddr, -1);
    return vexo::NoThrow(-1, [&] { return vexo::BrowserServerAddrGetByHost(pHost, szServerAddr, cbServerAddr); });
}
