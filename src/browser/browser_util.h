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
#include "engine/ldap_host.h"
#include "engine/scoped_search.h"
#include "engine/search_start.h"
#include "vexoldap.h"

namespace vexo {

// Exit statuses with which a server refuses an anonymous bind or read
// (48 inappropriate authentication, 49 invalid credentials, 50 insufficient
// access, 53 unwilling to perform, and 47).
inline bool AnonymousRefused(int nStatus) { return (nStatus >= 47 && nStatus <= 50) || nStatus == 53; }

// A host for reading a server's root entry without a bind: only the address
// and the SSL mode of pHost, no bind DN, no password, no base. 0, or -1.
inline int AnonymousHostOf(const VEXOLDAP_HOST *pHost, HostRecord *pAnonymous) {
    if (HostInit(&pAnonymous->host) < 0) return -1;
    if (HostSet(&pAnonymous->host, LDAP_HOST_ATTR_URI, pHost->szUri) < 0) return -1;
    pAnonymous->host.nSSLType = pHost->nSSLType;
    return 0;
}

// Filters are built in buffers of this size: longer text is cut to one less.
constexpr size_t kFilterBufferSize = 2048;

inline std::string CutFilter(std::string filter) {
    if (filter.size() > kFilterBufferSize - 1) filter.resize(kFilterBufferSize - 1);
    return filter;
}

// Base-10 number: leading blanks and a sign accepted, stops at the first
// non-digit, 0 for text without digits.
inline int64_t DecimalNumber(const char *sz) { return std::strtoll(sz, nullptr, 10); }

// A "uidNumber"/"gidNumber" value as the 32-bit field of the appliance's
// records, -1 ("none") when missing or when the text is not a decimal
// number of the ID range: digits only (no sign, blank, base prefix or other
// character), 0 to 4294967294 (4294967295 is the system calls' "no ID").
// So "abc", "0x1F4", " -0", "" and 4294967296 are none, never 0 (root).
// Numbers above 2147483647 keep their 32 bits, as a uid_t does.
inline int32_t IdNumber(const char *sz) {
    if (!sz || !*sz) return -1;
    uint64_t n = 0;
    for (const char *p = sz; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n >= 4294967295ull) return -1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

// Writes sz with "%s" into the caller's buffer, cut to cb bytes including
// the terminator; nothing when the buffer is absent or has no room.
inline void CopyOut(char *szOut, size_t cb, const char *sz) {
    if (szOut && cb > 0) std::snprintf(szOut, cb, "%s", sz);
}

}  // namespace vexo
