// The two probes of the server type check.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Is there an entry cn=vexoconf directly below the base DN? 1 yes, 0 no, -1 failure.
int VEXOLDAPBrowserCheckVexoSchema(const VEXOLDAP_HOST *pHost);
// Is there an organizational unit macosxodconfig below the base DN? 1 yes, 0 no, -1 failure.
int VEXOLDAPBrowserCheckMacSchema(const VEXOLDAP_HOST *pHost);

}  // namespace vexo
