// Active Directory's names for the tool's own user and group searches. AD
// keeps RFC 2307 attributes on its own classes (user and group, no
// posixAccount or posixGroup) and names users by sAMAccountName. The
// standard searches run first; only when one of them finds nothing is the
// server's root entry read, and on AD the search is run again with these
// names, so nothing changes on the other servers.
#pragma once

#include <string>

#include "vexoldap.h"

namespace vexocli::ad {

inline constexpr const char *kUserFilter = "(&(objectClass=user)(uidNumber=*))";
inline constexpr const char *kGroupFilter = "(&(objectClass=group)(gidNumber=*))";
inline constexpr const char *kUserName = "sAMAccountName";

// Whether the host's server is an AD domain controller, read from its root
// entry (anonymously, as the library reads it). A root entry that cannot be
// read counts as no AD; the library error is reset either way.
bool IsActiveDirectory(const VEXOLDAP_HOST *pHost);

// Whether szFilter is the standard filter standard ("objectClass=posixAccount"),
// with or without its parentheses; NULL counts as it.
bool IsStandardFilter(const char *szFilter, const char *standard);

// Points the prepared user request at AD's users: the AD filter and the
// sAMAccountName attribute beside the requested ones.
bool UseAdUsers(VEXOLDAP_SEARCH_REQUEST *pRequest);

}  // namespace vexocli::ad
