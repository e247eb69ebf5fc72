// Running a search with a per-entry handler.
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

extern "C" {

VEXOLDAP_API int VEXOLDAPSearchResultGet(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         VEXOLDAP_RESULT_HANDLER pResultHandler, void *pData) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != pRequest);
    VEXO_CHECK(NULL != pResultHandler);

    // The handler sees a working copy, so the caller's request never changes.
    VEXOLDAP_SEARCH_REQUEST copy{};
    if (VEXOLDAPSearchRequestClone(&copy, pRequest) < 0) return -1;

    VEXOLDAP_RESULT result{};
    int ret = -1;
    if (VEXOLDAPSearchInit(pHost, &copy, &result) == 0) {
        for (;;) {
            int next = VEXOLDAPSearchGetNext(&copy, &result);
            if (next != 1) {
                ret = next < 0 ? -1 : 0;
                break;
            }
            int rc = vexo::NoThrow(-1, [&] { return pResultHandler(pHost, &copy, &result, pData); });
            if (rc != 0) {
                ret = rc < 0 ? rc : 0;
                break;
            }
        }
    }
    VEXOLDAPSearchFree(&copy, &result);  // stops a tool that has not finished
    return ret;
}

}  // extern "C"
