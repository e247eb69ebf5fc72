// Server type detection and the standard enumeration requests.
#include <cstdio>
#include <cstring>

#include "engine/ldap_search.h"
#include "engine/ldap_server_type.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {

// Works out a host's server type by looking for marker entries, and fills the requests for listing
// users and groups. CheckServerType looks for the vexoconf entry first, tries the macosxodconfig
// unit only if that is absent, and stores the result in the host. Each probe builds a request and
// gives it to ProbeOne, which runs and frees it; a probe frees the request itself only when it
// fails before that call.
constexpr const char *kUserEnumAttrs[] = {
    "dn",
    "cn",
    "uid",
    "gecos",
    "shadowExpire",
    "mail",
    "pwdAccountLockedTime",
    "pwdChangedTime",
    "pwdReset",
    "pwdPolicySubentry",
};
constexpr const char *kGroupEnumAttrs[] = {"dn", "cn", "description"};

// Reads one entry of the prepared request: 1 found (a real entry with its
// DN, the DN szDN names when given), 0 none (exit status 32 means the entry
// does not exist), -1 failure. Frees the search in any case.
int ProbeOne(const VEXOLDAP_HOST *pHost, VEXOLDAP_SEARCH_REQUEST *pRequest, const char *szDN) {
    VEXOLDAP_RESULT result{};
    int ret = vexo::SearchReadOne(pHost, pRequest, &result, szDN);
    // A missing base entry answers the probe rather than failing it: -1 with status 32 becomes 0,
    // while -1 with another status stays -1. The status is read here, before SearchFree gets the
    // result.
    if (ret < 0 && result.nExitStatus == 32) ret = 0;
    vexo::SearchFree(pRequest, &result);
    return ret;
}

// N comes from the table itself, so adding an attribute there needs no other change. The record is
// zeroed first, so a list it already held would be lost. After -1 it may still hold a partly
// filled list, which the caller has to free.
template <size_t N>
int FillEnumRequest(VEXOLDAP_SEARCH_REQUEST *pRequest, const char *szFilter, const char *const (&attrs)[N]) {
    std::memset(pRequest, 0, sizeof *pRequest);
    pRequest->szFilter = szFilter;
    pRequest->plistAttrs = KELBCSzListAlloc(1024);
    if (!pRequest->plistAttrs) return -1;
    for (const char *szAttr : attrs) {
        if (KELBCSzListPush(&pRequest->plistAttrs, szAttr) < 0) return -1;
    }
    return 0;
}

}  // namespace

namespace vexo {

int VEXOLDAPBrowserCheckVexoSchema(const VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    char szBase[1024] = {0};
    // A base DN of dc=example,dc=com gives cn=vexoconf,dc=example,dc=com. The request only points
    // at this stack buffer, so the search has to be over before the function returns; ProbeOne
    // sees to that.
    std::snprintf(szBase, sizeof szBase, "%s=%s,%s", "cn", "vexoconf", pHost->szBaseDN ? pHost->szBaseDN : "");
    VEXOLDAP_SEARCH_REQUEST request{};
    if (vexo::SearchRequestInit(&request, 1) < 0) return -1;
    request.szBase = szBase;
    request.blAbsoluteBase = 1;
    request.szScope = "base";
    if (KELBCSzListPush(&request.plistAttrs, "dn") < 0) {
        vexo::SearchRequestFree(&request);
        return -1;
    }
    // Passing szBase as the wanted DN makes SearchReadOne ignore an entry with a different DN.
    return ProbeOne(pHost, &request, szBase);
}

int VEXOLDAPBrowserCheckMacSchema(const VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXOLDAP_SEARCH_REQUEST request{};
    request.szScope = "sub";
    request.szFilter = "(&(objectClass=organizationalUnit)(ou=macosxodconfig))";
    request.plistAttrs = KELBCSzListAlloc(1024);
    if (!request.plistAttrs || KELBCSzListPush(&request.plistAttrs, "dn") < 0) {
        vexo::SearchRequestFree(&request);
        return -1;
    }
    // No DN to compare: the filter picks the entry, its place in the tree is unknown, and one
    // match or several both give 1.
    return ProbeOne(pHost, &request, nullptr);
}

}  // namespace vexo

namespace vexo {

int CheckServerType(VEXOLDAP_HOST *pHost, void (*pfnBound)(void *pArg, int nType), void *pArg) {
    VEXO_CHECK(NULL != pHost->szUri);
    // A host without a base DN has no place for either entry to be.
    VEXO_CHECK(NULL != pHost->szBaseDN);

    int type = LDAP_SERVER_TYPE_OTHER;
    int rc = VEXOLDAPBrowserCheckVexoSchema(pHost);
    // Failure is kept apart from "not found": it returns without calling pfnBound and without
    // changing the host's stored type.
    if (rc < 0) {
        if (DebugEnabled())
            VEXO_LOG_ERR("%s:%d VEXOLDAPBrowserCheckVexoSchema failed, %s (%d)", ErrGetString(ErrGet(), NULL),
                         ErrGet());
        return -1;
    }
    // Called before the second probe starts, so the callback can run even though CheckServerType
    // later returns -1.
    if (pfnBound) pfnBound(pArg, rc == 1 ? LDAP_SERVER_TYPE_VEXO : -1);
    if (rc == 1) {
        type = LDAP_SERVER_TYPE_VEXO;
    } else {
        rc = VEXOLDAPBrowserCheckMacSchema(pHost);
        if (rc < 0) {
            if (DebugEnabled())
                VEXO_LOG_ERR("%s:%d VEXOLDAPBrowserCheckMacSchema failed, %s (%d)", ErrGetString(ErrGet(), NULL),
                             ErrGet());
            return -1;
        }
        // Neither marker found is a valid result, type OTHER, and not an error.
        type = rc == 1 ? LDAP_SERVER_TYPE_MAC : LDAP_SERVER_TYPE_OTHER;
    }
    pHost->nServerType = type;
    if (DebugEnabled()) VEXO_LOG_ERR("%s:%d Server [%s] type is %d", pHost->szUri, type);
    return 0;
}

// The filter is a literal and the list is allocated, so the caller releases the record with
// SearchRequestFree when done.
int UserEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    return FillEnumRequest(pRequest, "objectClass=posixAccount", kUserEnumAttrs);
}

int GroupEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    return FillEnumRequest(pRequest, "objectClass=posixGroup", kGroupEnumAttrs);
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPBrowserCheckServerType(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::CheckServerType(pHost);
}

VEXOLDAP_API int VEXOLDAPBrowserUserEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    VEXO_CHECK(((void *)0) != pRequest);
    return vexo::UserEnumRequestInit(pRequest);
}

VEXOLDAP_API int VEXOLDAPBrowserGroupEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    VEXO_CHECK(((void *)0) != pRequest);
    return vexo::GroupEnumRequestInit(pRequest);
}

}  // extern "C"
