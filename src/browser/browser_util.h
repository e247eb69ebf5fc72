// Small helpers shared by the directory browser's operations: a search whose
// request and result are freed on every path, a host record freed likewise,
// and the number and buffer conventions of the browser.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "engine/search_start.h"
#include "vexoldap.h"

namespace vexo {

// One search: the request and the result record that doubles as its handle.
// VEXOLDAPSearchFree on destruction stops a tool still running and removes
// the search's temporary files.
struct ScopedSearch {
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    ScopedSearch() = default;
    ScopedSearch(const ScopedSearch &) = delete;
    ScopedSearch &operator=(const ScopedSearch &) = delete;
    ~ScopedSearch() { VEXOLDAPSearchFree(&request, &result); }

    // Gives the request a new attribute list holding names (none: all
    // attributes). False when the list cannot be made or filled.
    bool SetAttrs(std::initializer_list<const char *> names) {
        KELBCSzListFree(request.plistAttrs);
        request.plistAttrs = KELBCSzListAlloc(1024);
        if (!request.plistAttrs) return false;
        for (const char *name : names) {
            if (KELBCSzListPush(&request.plistAttrs, name) < 0) return false;
        }
        return true;
    }
    int Start(const VEXOLDAP_HOST *pHost) { return VEXOLDAPSearchInit(pHost, &request, &result); }
    // For listings: asks for pages of the library's page size, so a server
    // limit per request does not cut the listing short.
    int StartPaged(const VEXOLDAP_HOST *pHost) {
        return SearchStart(pHost, &request, &result, SearchPageSize());
    }
    int Next() { return VEXOLDAPSearchGetNext(&request, &result); }
    const char *First(const char *attr) const { return VEXOLDAPResultGetFirst(&result, attr); }
};

// A host record released on destruction.
struct ScopedHost {
    VEXOLDAP_HOST host{};
    ScopedHost() = default;
    ScopedHost(const ScopedHost &) = delete;
    ScopedHost &operator=(const ScopedHost &) = delete;
    ~ScopedHost() { VEXOLDAPHostFree(&host); }
};

// A list released on destruction.
struct ScopedList {
    KELBSzList *list = nullptr;
    explicit ScopedList(KELBSzList *p) : list(p) {}
    ScopedList(const ScopedList &) = delete;
    ScopedList &operator=(const ScopedList &) = delete;
    ~ScopedList() { KELBCSzListFree(list); }
};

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
