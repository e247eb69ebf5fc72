// Running a search with a per-entry handler.
#include "engine/ldap_search.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

namespace vexo {

int SearchResultGet(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                    VEXOLDAP_RESULT_HANDLER pResultHandler, void *pData) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != pRequest);
    VEXO_CHECK(NULL != pResultHandler);

    // The handler sees a working copy, so the caller's request never changes.
    VEXOLDAP_SEARCH_REQUEST copy{};
    if (SearchRequestClone(&copy, pRequest) < 0) return -1;

    VEXOLDAP_RESULT result{};
    int ret = -1;
    if (SearchInit(pHost, &copy, &result) == 0) {
        for (;;) {
            int next = SearchGetNext(&copy, &result);
            if (next != 1) {
                ret = next < 0 ? -1 : 0;
                break;
            }
            int rc = NoThrow(-1, [&] { return pResultHandler(pHost, &copy, &result, pData); });
            if (rc != 0) {
                ret = rc < 0 ? rc : 0;
                break;
            }
        }
    }
    SearchFree(&copy, &result);  // stops a tool that has not finished
    return ret;
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPSearchResultGet(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                                    VEXOLDAP_RESULT_HANDLER pResultHandler, void *pData) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::SearchResultGet(pHost, pRequest, pResultHandler, pData);
}
