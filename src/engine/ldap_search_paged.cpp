// Paged searches: the page size of the library's listings and the public
// start of a paged search.
#include <atomic>

#include "engine/search_start.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {

// Process-wide: every thread's listings use the same page size.
std::atomic<int> g_pageSize{vexo::kDefaultPageSize};

}  // namespace

namespace vexo {

int SearchPageSize() { return g_pageSize.load(std::memory_order_relaxed); }

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSearchPageSizeSet(int nPageSize) {
    VEXO_CHECK(0 <= nPageSize);
    g_pageSize.store(nPageSize, std::memory_order_relaxed);
    return 0;
}

VEXOLDAP_API int VEXOLDAPSearchPageSizeGet(void) { return vexo::SearchPageSize(); }

VEXOLDAP_API int VEXOLDAPSearchInitPaged(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         int nPageSize, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(0 <= nPageSize);
    return vexo::SearchStart(pHost, pRequest, pResult, nPageSize);
}

}  // extern "C"
