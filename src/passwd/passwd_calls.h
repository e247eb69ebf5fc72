// The two halves of a password change, behind the exported VEXOLDAPPasswd and
// VEXOLDAPSambaPasswd, for the whole change (arguments already checked).
#pragma once

#include <ctime>

#include "passwd/passwd_pending.h"
#include "vexoldap.h"

namespace vexo {

// VEXOLDAPPasswd: ldappasswd changes szUserDN's password to szClearPass,
// bound with the host's identity; 0, -1 or the tool's result code. On Active
// Directory (no password modify operation in its root DSE) the change goes
// through unicodePwd instead (UnicodePwdChange).
int Passwd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass);

// The extended operation alone (ldappasswd), without the look at the root
// DSE. *pUnsent becomes true when the tool did not run or stopped before the
// change went out (no connection, no TLS, no bind): then nothing changed,
// whatever the result; after a failure with it false the change may have
// reached the server (a connection cut, a server killed, a tool killed).
int PasswdExtendedOperation(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass, bool *pUnsent);

// Active Directory's change through unicodePwd, bound with the host's
// identity: the host's own entry (szBindDN equal to szUserDN, szBindPW the
// old password) deletes the old value and adds the new in one modify; any
// other identity resets it (replace). Needs TLS (LDAPS or StartTLS): without
// it the change is refused before anything is sent (LDAP_ERR_PASSWD_NEEDS_TLS,
// -1). 0, the server's LDAP result code when it refused (19, 53, 13, ...,
// with its text as the diagnostic), or -1.
int UnicodePwdChange(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass);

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

// The same for the parts the entry holds (Samba: sambaNTPassword,
// sambaLMPassword, sambaPwdLastSet; shadow: shadowLastChange), dated when.
// Nothing asked for: nothing is run, rc 0.
SambaOutcome SambaPasswdParts(const VEXOLDAP_HOST *pHost, const char *szClearPass, const passwd::Parts &parts,
                              time_t when);

}  // namespace vexo
