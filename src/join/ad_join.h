// What a join of an Active Directory domain controller writes beside the
// usual domain section: SSSD's AD schema (users of class user named by
// sAMAccountName, unixHomeDirectory, groups of class group with member DNs),
// the RFC 2307 numbers as they are (no ID mapping) and no referral chasing
// (AD refers every subtree search to its configuration and DNS partitions).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vexoldap.h"

namespace vexo::join {

// Whether the server the bind information names is an AD domain controller
// (its root DSE, read bound as the join will bind, nSSL the join's SSL mode).
// A server that cannot be asked counts as none.
bool JoinsActiveDirectory(const VEXOLDAP_BIND_INFO *Info, int nSSL);

// The domain section's settings for AD, in the order they are stored.
std::vector<std::pair<const char *, std::string>> AdDomainPairs();

}  // namespace vexo::join
