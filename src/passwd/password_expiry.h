// A user's password expiry from the directory's own data (behind
// VEXOLDAPUserPasswordExpiryGet and the login notice for directories that are
// not of the appliance's make).
#pragma once

#include "foundation/status.h"
#include "vexoldap.h"

namespace vexo::passwd {

// Fills *pExpiry for the user named szUID on pHost (built from the bind
// configuration): 1 filled, 0 no such user, -1 the directory cannot be
// asked (szReason set). A time that could not be converted for want of the
// conversion tool carries its core error.
Status UserPasswordExpiry(const VEXOLDAP_HOST *pHost, const char *szUID, VEXOLDAP_PWD_EXPIRY *pExpiry);

}  // namespace vexo::passwd
