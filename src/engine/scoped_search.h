// The owner of one search's request and result record.
#pragma once

#include <initializer_list>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/search_start.h"
#include "kelbc_list.h"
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
    ~ScopedSearch() { vexo::SearchFree(&request, &result); }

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
    int Start(const VEXOLDAP_HOST *pHost) { return vexo::SearchInit(pHost, &request, &result); }
    // For listings: asks for pages of the library's page size, so a server
    // limit per request does not cut the listing short.
    int StartPaged(const VEXOLDAP_HOST *pHost) { return SearchStart(pHost, &request, &result, SearchPageSize()); }
    int Next() { return vexo::SearchGetNext(&request, &result); }
    // A single-entry read (SearchReadOne): 1 with the entry szDN names (any
    // entry with a DN when NULL) in result, 0 none, -1 failure.
    int ReadOne(const VEXOLDAP_HOST *pHost, const char *szDN) {
        return vexo::SearchReadOne(pHost, &request, &result, szDN);
    }
    const char *First(const char *attr) const { return vexo::ResultGetFirst(&result, attr); }
};

}  // namespace vexo
