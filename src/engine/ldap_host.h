// The host record as the library's own code uses it: the work behind the
// VEXOLDAPHost* record functions. The caller passes a record it owns (not
// NULL); the list inside it and the attribute index are still checked.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Checks pHost too (the builders from the stored configuration pass their caller's on).
int HostInit(VEXOLDAP_HOST *pHost);
// Sets attribute attr to a copy of value (NULL: unset).
int HostSet(VEXOLDAP_HOST *pHost, int attr, const char *value);
int HostFree(VEXOLDAP_HOST *pHost);
int HostClone(VEXOLDAP_HOST *pDst, const VEXOLDAP_HOST *pSrc);

}  // namespace vexo
