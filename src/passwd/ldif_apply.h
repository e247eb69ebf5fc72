// Applying one LDIF change of the password subsystem, with the file removed
// on every path.
#pragma once

#include "engine/ldap_ldif.h"
#include "vexoldap.h"

namespace vexo::passwd {

// Closes and removes an LDIF record that will not be applied.
inline void AbandonLdif(VEXOLDAP_LDIF *pLdif) {
    vexo::LdifClose(pLdif);
    vexo::LdifUnlink(pLdif);
}

}  // namespace vexo::passwd
