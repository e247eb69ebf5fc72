// Finishing a password change whose Samba and shadow half is owed (see
// passwd_pending.h), bound as the user with the recorded new password.
#pragma once

#include <string>

#include "passwd/passwd_pending.h"
#include "vexoldap.h"

namespace vexo::passwd {

enum class Completion {
    kNothingOwed,  // no record for the DN
    kCompleted,    // the half was written; the record is gone
    kNeverLanded,  // the recorded password does not bind: the change never reached the directory; record gone
    kRefused,      // the server refused the half for good (access, schema); record gone, logged
    kOwed,         // still owed (server unreachable, busy, killed tool, unreadable record); record kept
};

// Completes dn's record on the host's server (the host gives the address and
// TLS mode; the bind is the user's own).
Completion CompletePending(const VEXOLDAP_HOST *pHost, const std::string &dn);

// Writes the half for a change known to have landed; the record (when given)
// goes once it is written or refused for good.
Completion WriteOwedHalf(const VEXOLDAP_HOST *pHost, const Pending &pending, bool recorded);

// Settles what an earlier change of the user szName owes, when anything is
// recorded at all (a look at the record directory; only then a lookup of
// the user): the login check's part. The host is not changed; on a
// directory of the appliance's own make the write goes to its provider.
void SettleOwedChange(const VEXOLDAP_HOST *pHost, const char *szName);

// A library error after which trying the same write again cannot succeed.
bool IsDefiniteRefusal(int libraryError);

}  // namespace vexo::passwd
