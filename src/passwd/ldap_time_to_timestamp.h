// LDAP generalized time to seconds since 1970 (UTC).
#pragma once

#include <cstdint>

namespace vexo {

// The work of VEXOLDAPTimeToTimestamp for callers inside the library
// (arguments not NULL): runs /bin/date -u -d "YYYY-MM-DD HH:MM:SS" +%s on the
// first fourteen digits. 0 with *ts set; -1 for a text that is no LDAP time,
// a tool that cannot start or output that is no number; otherwise the tool's
// non-zero wait status, *ts unchanged. May throw std::bad_alloc.
int TimeToTimestamp(const char *szLdapTime, int64_t *ts);

}  // namespace vexo
