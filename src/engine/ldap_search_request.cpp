// The search request record.
#include <cstring>

#include "engine/ldap_search.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {
// Prepares, releases and copies search request records. A record owns its attribute list and
// nothing else; its strings are borrowed from whoever set them.
constexpr int kListSize = 1024;
}

namespace vexo {

int SearchRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest, int blWithAttrList) {
    std::memset(pRequest, 0, sizeof *pRequest);
    if (blWithAttrList) {
        pRequest->plistAttrs = KELBCSzListAlloc(kListSize);
        if (!pRequest->plistAttrs) return -1;
    }
    return 0;
}

// Frees the list alone, then zeroes the record so that no pointer to the freed list or to a
// borrowed string remains.
int SearchRequestFree(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    if (!pRequest) return 0;
    KELBCSzListFree(pRequest->plistAttrs);
    std::memset(pRequest, 0, sizeof *pRequest);
    return 0;
}

// The strings are shared with pSrc and must outlive the copy. Whatever pDst held before is
// overwritten, not freed.
int SearchRequestClone(VEXOLDAP_SEARCH_REQUEST *pDst, const VEXOLDAP_SEARCH_REQUEST *pSrc) {
    *pDst = *pSrc;
    if (!pSrc->plistAttrs) return 0;
    // Replaces the list pointer the assignment copied; otherwise freeing both records would free
    // one list twice.
    pDst->plistAttrs = KELBCSzListAlloc(pSrc->plistAttrs->nSize);
    if (!pDst->plistAttrs) return -1;
    for (int i = 0; i < pSrc->plistAttrs->nItem; ++i) {
        if (KELBCSzListPush(&pDst->plistAttrs, pSrc->plistAttrs->rgszItem[i]) < 0) {
            KELBCSzListFree(pDst->plistAttrs);
            // Cleared so that a later SearchRequestFree on pDst cannot free the list again.
            pDst->plistAttrs = nullptr;
            return -1;
        }
    }
    return 0;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSearchRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest, int blWithAttrList) {
    VEXO_CHECK(((void *)0) != pRequest);
    return vexo::SearchRequestInit(pRequest, blWithAttrList);
}

VEXOLDAP_API int VEXOLDAPSearchRequestFree(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    return vexo::SearchRequestFree(pRequest);
}

VEXOLDAP_API int VEXOLDAPSearchRequestClone(VEXOLDAP_SEARCH_REQUEST *pDst, const VEXOLDAP_SEARCH_REQUEST *pSrc) {
    return vexo::SearchRequestClone(pDst, pSrc);
}

}  // extern "C"
