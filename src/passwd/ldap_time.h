// LDAP generalized time ("YYYYMMDDHHMMSSZ") as seconds since 1970, for the
// password subsystem's own callers.
#pragma once

#include <cstdint>

namespace vexo {

// VEXOLDAPTimeToTimestamp for a time and an output given: 0 with *ts set;
// otherwise -1 or the converting tool's non-zero status, *ts unchanged.
int TimeToTimestamp(const char *szLdapTime, int64_t *ts);

}  // namespace vexo
