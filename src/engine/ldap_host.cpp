// The host record: seven attribute strings in one list, with views on them.
#include <cstring>

#include "engine/ldap_host.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {

constexpr int kHostAttrCount = 7;
constexpr int kListSize = 1024;

// The view of each attribute index, in index order (6 before 5 in the record).
const char **View(VEXOLDAP_HOST *pHost, int attr) {
    switch (attr) {
    case LDAP_HOST_ATTR_URI:
        return &pHost->szUri;
    case LDAP_HOST_ATTR_BASE_DN:
        return &pHost->szBaseDN;
    case LDAP_HOST_ATTR_BIND_DN:
        return &pHost->szBindDN;
    case LDAP_HOST_ATTR_BIND_PW:
        return &pHost->szBindPW;
    case LDAP_HOST_ATTR_LOGIN_SUFFIX:
        return &pHost->szLoginSuffix;
    case 5:
        return &pHost->szAttr5;
    default:
        return &pHost->szAttr6;
    }
}

// Points every set view at the list's current string; unset views stay NULL.
void DeriveViews(VEXOLDAP_HOST *pHost) {
    for (int i = 0; i < kHostAttrCount; ++i) {
        const char **view = View(pHost, i);
        if (*view) *view = KELBCSzListGet(pHost->plistBuffer, i);
    }
}

}  // namespace

namespace vexo {

int HostInit(VEXOLDAP_HOST *pHost) {
    // Checked here: the builders from the stored configuration pass their caller's record on.
    VEXO_CHECK(NULL != pHost);
    std::memset(pHost, 0, sizeof *pHost);
    KELBSzList *list = KELBCSzListAlloc(kListSize);
    if (!list) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    for (int i = 0; i < kHostAttrCount; ++i) {
        if (KELBCSzListPush(&list, "") < 0) {
            KELBCSzListFree(list);
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return -1;
        }
    }
    pHost->plistBuffer = list;
    return 0;
}

int HostSet(VEXOLDAP_HOST *pHost, int attr, const char *value) {
    VEXO_CHECK(NULL != pHost->plistBuffer);
    VEXO_CHECK(LDAP_HOST_ATTR_MIN < attr);
    VEXO_CHECK(LDAP_HOST_ATTR_MAX > attr);
    // Replace in place: the new copy is made before the old string goes, so
    // passing the record's own current string is safe.
    if (KELBCSzListSet(&pHost->plistBuffer, attr, value ? value : "") < 0) {
        DeriveViews(pHost);
        return -1;
    }
    *View(pHost, attr) = value ? "" : nullptr;  // marks the view set or unset
    DeriveViews(pHost);
    return 0;
}

int HostFree(VEXOLDAP_HOST *pHost) {
    KELBCSzListFree(pHost->plistBuffer);
    std::memset(pHost, 0, sizeof *pHost);
    return 0;
}

int HostClone(VEXOLDAP_HOST *pDst, const VEXOLDAP_HOST *pSrc) {
    *pDst = *pSrc;
    if (!pSrc->plistBuffer) return 0;
    pDst->plistBuffer = nullptr;
    KELBSzList *list = KELBCSzListAlloc(pSrc->plistBuffer->nSize);
    if (!list) return -1;
    for (int i = 0; i < pSrc->plistBuffer->nItem; ++i) {
        if (KELBCSzListPush(&list, pSrc->plistBuffer->rgszItem[i]) < 0) {
            KELBCSzListFree(list);
            return -1;
        }
    }
    pDst->plistBuffer = list;
    DeriveViews(pDst);
    return 0;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPHostInit(VEXOLDAP_HOST *pHost) { return vexo::HostInit(pHost); }

VEXOLDAP_API int VEXOLDAPHostSet(VEXOLDAP_HOST *pHost, int attr, const char *value) {
    VEXO_CHECK(NULL != pHost);
    return vexo::HostSet(pHost, attr, value);
}

VEXOLDAP_API int VEXOLDAPHostFree(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(NULL != pHost);
    return vexo::HostFree(pHost);
}

VEXOLDAP_API int VEXOLDAPHostClone(VEXOLDAP_HOST *pDst, const VEXOLDAP_HOST *pSrc) {
    return vexo::HostClone(pDst, pSrc);
}

}  // extern "C"
