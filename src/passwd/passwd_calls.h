// The two halves of a password change, behind the exported VEXOLDAPPasswd and
// VEXOLDAPSambaPasswd, for the whole change (arguments already checked).
#pragma once

#include "vexoldap.h"

namespace vexo {

// VEXOLDAPPasswd: ldappasswd changes szUserDN's password to szClearPass,
// bound with the host's identity; 0, -1 or the tool's result code.
int Passwd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass);

// What the Samba and shadow update came to: rc 0 or -1; error is the library
// error the failed update stored itself (0 when it stored none, as when the
// tool was killed), never one an earlier step left.
struct SambaOutcome {
    int rc = -1;
    int error = 0;
};

// VEXOLDAPSambaPasswd: the Samba hashes and shadow change date of the host's
// own entry (szBindDN) rewritten for szClearPass; a failure is logged.
SambaOutcome SambaPasswd(const VEXOLDAP_HOST *pHost, const char *szClearPass);

}  // namespace vexo
