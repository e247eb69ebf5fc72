// LDAP generalized time to seconds since 1970 (UTC).
#pragma once

#include <cstdint>

#include "foundation/status.h"

namespace vexo {

// The work of VEXOLDAPTimeToTimestamp for callers inside the library
// (arguments not NULL): runs /bin/date -u -d "YYYY-MM-DD HH:MM:SS" +%s on the
// first fourteen digits. 0 with *ts set; -1 for a text that is no LDAP time,
// a tool that cannot start or output that is no number; otherwise the tool's
// non-zero wait status, *ts unchanged (the result the exported call returns
// as it is). A tool that cannot start carries its core error. May throw
// std::bad_alloc.
Status TimeToTimestamp(const char *szLdapTime, int64_t *ts);

}  // namespace vexo
