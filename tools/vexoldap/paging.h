// The --page-size option of the listing commands.
#pragma once

#include <climits>

#include "cli.h"
#include "cmd_util.h"

namespace vexocli {

inline const OptionSpec kPageSizeOption = {
    "page-size", "N", "ask the server for pages of N entries (default 1000; 0: do not page)", false};

// The page size asked for on the command line, else the library's.
inline int PageSizeOf(const Invocation &inv) {
    if (!inv.Has("page-size")) return VEXOLDAPSearchPageSizeGet();
    return static_cast<int>(ParseUnsigned(inv.Get("page-size"), "--page-size", INT32_MAX));
}

// Makes the library's own listings page as asked on the command line.
inline void ApplyPageSize(const Invocation &inv) {
    if (VEXOLDAPSearchPageSizeSet(PageSizeOf(inv)) < 0) ThrowLibrary("cannot set the page size");
}

}  // namespace vexocli
