// DN lookups shared by the browser's operations (arguments already checked).
#pragma once

#include <cstddef>

#include "vexoldap.h"

namespace vexo {

// The number of entries with a DN that szFilter selects below the host's
// base DN (each DN written in turn to szDN when given), or -1.
int BrowserGetFirstDN(const VEXOLDAP_HOST *pHost, const char *szFilter, char *szDN, size_t cbDN);

}  // namespace vexo
