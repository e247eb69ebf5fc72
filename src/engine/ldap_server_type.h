// The server type check and its two probes, and the standard enumeration
// requests.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Is there an entry cn=vexoconf directly below the base DN? 1 yes, 0 no, -1 failure.
int VEXOLDAPBrowserCheckVexoSchema(const VEXOLDAP_HOST *pHost);
// Is there an organizational unit macosxodconfig below the base DN? 1 yes, 0 no, -1 failure.
int VEXOLDAPBrowserCheckMacSchema(const VEXOLDAP_HOST *pHost);

// Sets pHost's server type from the two probes (the work behind
// VEXOLDAPBrowserCheckServerType); the URI and base DN are checked.
// pfnBound, when given, is called with pArg once the first probe has
// answered, that is once the host's credentials have bound, with
// LDAP_SERVER_TYPE_VEXO when that probe found the appliance's entry (the
// type is then decided) and -1 when the second probe is still to come.
int CheckServerType(VEXOLDAP_HOST *pHost, void (*pfnBound)(void *pArg, int nType) = nullptr, void *pArg = nullptr);
// Fills pRequest (a record the caller owns) as the user or group listing's request.
int UserEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest);
int GroupEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest);

}  // namespace vexo
