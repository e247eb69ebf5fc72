// The service entries a directory publishes below "cn=shell".
#pragma once

#include "browser/browser_util.h"
#include "vexoldap.h"

namespace vexo {

// Reads the first entry below "cn=shell" that szFilter selects, with all its
// attributes, into search.result. 1 when an entry was read, else 0 or -1.
inline int ReadShellEntry(const VEXOLDAP_HOST *pHost, const char *szFilter, ScopedSearch &search) {
    search.request.szBase = "cn=shell";
    search.request.blAbsoluteBase = 1;
    search.request.szFilter = szFilter;
    if (!search.SetAttrs({})) return -1;
    return search.ReadOne(pHost, nullptr);
}

}  // namespace vexo
