// The attribute profile's reader, for the profile's own callers.
#pragma once

#include "foundation/status.h"
#include "kelbc_hash.h"

namespace vexo {

// VEXOLDAPSSSDProfileGet with its arguments already present: the filters and
// attribute maps of szFile added to *ppshFilter and *ppshMap; 0 or -1.
Status SSSDProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap);

}  // namespace vexo
