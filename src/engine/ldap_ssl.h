// SSL modes as the library's own code reads them: the work behind
// VEXOLDAPSSLToType, VEXOLDAPSSLTypeGet and VEXOLDAPSSLGetByBindConfig.
#pragma once

#include "vexoldap.h"

namespace vexo {

// The mode of a configuration word: "yes" LDAPS, "start_tls" StartTLS,
// anything else (NULL included, which is logged) none.
int SSLToType(const char *szSSL);
// The mode of the joined directory's "ssl" setting (none when unset or unreadable).
int SSLTypeGet();
// Sets pHost's SSL mode from the "ssl" setting; 0.
int SSLGetByBindConfig(VEXOLDAP_HOST *pHost);

}  // namespace vexo
