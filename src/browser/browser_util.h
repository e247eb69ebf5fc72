// Small helpers shared by the directory browser's operations: the number and
// buffer conventions of the browser (the search and host owners are in
// engine/scoped_search.h and engine/host_record.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "engine/host_record.h"
#include "engine/scoped_search.h"
#include "engine/search_start.h"
#include "vexoldap.h"

namespace vexo {

// Filters are built in buffers of this size: longer text is cut to one less.
constexpr size_t kFilterBufferSize = 2048;

inline std::string CutFilter(std::string filter) {
    if (filter.size() > kFilterBufferSize - 1) filter.resize(kFilterBufferSize - 1);
    return filter;
}

// Base-10 number: leading blanks and a sign accepted, stops at the first
// non-digit, 0 for text without digits.
inline int64_t DecimalNumber(const char *sz) { return std::strtoll(sz, nullptr, 10); }

// A "uidNumber"/"gidNumber" value as a 32-bit number, -1 when missing.
inline int32_t IdNumber(const char *sz) { return sz ? static_cast<int32_t>(DecimalNumber(sz)) : -1; }

// Writes sz with "%s" into the caller's buffer, cut to cb bytes including
// the terminator; nothing when the buffer is absent or has no room.
inline void CopyOut(char *szOut, size_t cb, const char *sz) {
    if (szOut && cb > 0) std::snprintf(szOut, cb, "%s", sz);
}

}  // namespace vexo
