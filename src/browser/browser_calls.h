// The browser's operations that the layers above call directly, behind the
// exported calls of the same names: the same work, results, library errors
// and log lines.
#pragma once

#include <cstddef>

#include "foundation/status.h"
#include "vexoldap.h"

namespace vexo {

// VEXOLDAPBrowserGetDNByUserUID for a host with a URI and a UID given.
int BrowserGetDNByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID, char *szDN, size_t cbDN,
                          const VEXOLDAP_SEARCH_OPTION *pOption);

// VEXOLDAPBrowserServerAddrGetByHost for a host given.
int BrowserServerAddrGetByHost(const VEXOLDAP_HOST *pHost, char *szServerAddr, size_t cbServerAddr);

// VEXOLDAPBrowserUserEnumAll for a host with a URI and lists that are either
// absent or allocated.
int BrowserUserEnumAll(const VEXOLDAP_HOST *pHost, KELBSzList **ppUserDNList, KELBSzList **ppUserUIDList);

// VEXOLDAPBrowserUserGet, with the host's URI and login suffix and the DN
// checked (logged) as the exported call checks them.
int BrowserUserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN, VEXO_USER **ppUser, VEXOLDAP_PWD_INFO *pPwdInfo,
                   VEXOLDAP_RESULT *pResult, const VEXOLDAP_SEARCH_OPTION *pOption);

// VEXOLDAPPosixGetUserUID: the single "uid" of the POSIX user at szDN.
int PosixGetUserUID(const VEXOLDAP_HOST *pHost, const char *szDN, char *szValue, size_t cbValue);

// VEXOLDAPPosixCheckEnumUser for a host given, its URI checked (logged) as
// the exported call checks it: 0 when a listing of at most one POSIX user
// ran (the size limit stopping it counts as run; the status then resets the
// library error and the diagnostic), otherwise -1 with the channels as the
// failed listing left them in the calling thread.
Status PosixCheckEnumUser(const VEXOLDAP_HOST *pHost);

}  // namespace vexo
