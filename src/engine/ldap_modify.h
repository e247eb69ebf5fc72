// Applying an LDIF change file with ldapmodify, as the library's own code does
// it: the work behind VEXOLDAPModify. Host and LDIF are records the caller
// owns (never NULL); the server URI and the file name are still checked.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Closes the file, runs ldapmodify on it unless it holds no change (blAdd:
// "-a", new entries), removes it. 0 on success, -1 on failure.
int Modify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd);

// The same for a record opened with LdifInitAnonymous on ldifFd: seals the
// text and hands it to ldapmodify as its inherited descriptor 4, named
// "/dev/fd/4" after "-f" (the password stays "/dev/fd/3"), so the change
// never has a name on disk, debug or not. The caller closes ldifFd.
int ModifyFd(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd);

}  // namespace vexo
