// Applying an LDIF change file with ldapmodify, as the library's own code does
// it: the work behind VEXOLDAPModify. Host and LDIF are records the caller
// owns (never NULL); the server URI and the file name are still checked.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Closes the file, runs ldapmodify on it unless it holds no change (blAdd:
// "-a", new entries), removes it. 0 on success, -1 on failure. A file whose
// text did not all reach it (the close failed, also a close the caller made
// itself; the file is empty or does not end with a whole line) is never
// handed to the tool: -1, core error 0x0900, logged.
int Modify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd);

// The same for a record opened with LdifInitAnonymous on ldifFd: seals the
// text and hands it to ldapmodify as its inherited descriptor 4, named
// "/dev/fd/4" after "-f" (the password stays "/dev/fd/3"), so the change
// never has a name on disk, debug or not. The caller closes ldifFd.
int ModifyFd(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd);

// The same for a change that holds no secret (the library's own changes:
// mail, the pwdReset mark): with debug on, a copy of the text is kept in
// /tmp as "/tmp/<pid>_<n>.ldif" for inspection, as a named change file is.
// The change itself never needs room in /tmp.
int ModifyAnonymous(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd);

}  // namespace vexo
