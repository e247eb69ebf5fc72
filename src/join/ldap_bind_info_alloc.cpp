// The bind information record that describes a directory to join.
#include <cstdlib>

#include "foundation/vexo_log.h"
#include "vexoldap.h"

extern "C" {

VEXOLDAP_API int VEXOLDAPBindInfoAlloc(VEXOLDAP_BIND_INFO **ppInfo) {
    if (!ppInfo || *ppInfo) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    auto *pInfo = static_cast<VEXOLDAP_BIND_INFO *>(std::calloc(1, sizeof(VEXOLDAP_BIND_INFO)));
    if (!pInfo) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    pInfo->nNestedGroupLevel = 5;
    *ppInfo = pInfo;
    return 0;
}

VEXOLDAP_API void VEXOLDAPBindInfoFree(VEXOLDAP_BIND_INFO *pInfo) { std::free(pInfo); }

}  // extern "C"
