// Applying an LDIF change file with ldapmodify, as the library's own code does
// it: the work behind VEXOLDAPModify. Host and LDIF are records the caller
// owns (never NULL); the server URI and the file name are still checked.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Closes the file, runs ldapmodify on it unless it holds no change (blAdd:
// "-a", new entries), removes it. 0 on success, -1 on failure.
int Modify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd);

}  // namespace vexo
