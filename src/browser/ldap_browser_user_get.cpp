// Reading one user entry into the appliance's user record, the entry itself
// and the user's password values.
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "browser/browser_calls.h"
#include "browser/browser_util.h"
#include "engine/ldap_result.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

constexpr const char *kDefaultUserFilter = "(objectClass=posixAccount)";
constexpr const char *kDefaultNameAttr = "uid";

void FillPwdInfo(const VEXOLDAP_RESULT &entry, VEXOLDAP_PWD_INFO *pPwdInfo) {
    if (const char *sz = vexo::ResultGetFirst(&entry, "shadowExpire")) {
        pPwdInfo->nShadowExpire = vexo::DecimalNumber(sz);
    }
    if (const char *sz = vexo::ResultGetFirst(&entry, "sambaPwdLastSet")) {
        pPwdInfo->nSambaPwdLastSet = vexo::DecimalNumber(sz);
    }
    const char *szMin = vexo::ResultGetFirst(&entry, "shadowMin");
    const char *szLastChange = vexo::ResultGetFirst(&entry, "shadowLastChange");
    if (szMin && szLastChange) {
        const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86400;
        const int64_t passed = today - vexo::DecimalNumber(szLastChange);
        pPwdInfo->blPwdTooYoung = passed < vexo::DecimalNumber(szMin) ? 1 : 0;
    }
    const char *szPassword = vexo::ResultGetFirst(&entry, "userPassword");
    std::snprintf(pPwdInfo->szUserPassword, sizeof pPwdInfo->szUserPassword, "%s", szPassword ? szPassword : "");
}

int UserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN, VEXO_USER **ppUser, VEXOLDAP_PWD_INFO *pPwdInfo,
            VEXOLDAP_RESULT *pResult, const VEXOLDAP_SEARCH_OPTION *pOption) {
    vexo::ScopedSearch search;
    search.request.szBase = szUserDN;
    search.request.blAbsoluteBase = 1;
    search.request.szFilter = (pOption && pOption->szFilter) ? pOption->szFilter : kDefaultUserFilter;
    if (!search.SetAttrs({"*", "+"})) return -1;
    const int rc = search.ReadOne(pHost, szUserDN);
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed");
        return -1;
    }
    if (rc == 0) return 0;
    const VEXOLDAP_RESULT &entry = search.result;

    if (pResult && vexo::ResultClone(pResult, &entry) < 0) {
        VEXO_LOG_ERR("%s:%d clone result failed. ");
        return -1;
    }
    const char *szNameAttr = (pOption && pOption->szNameAttr) ? pOption->szNameAttr : kDefaultNameAttr;
    const char *szName = search.First(szNameAttr);
    if (!szName) {
        VEXO_LOG_ERR("%s:%d get name failed");
        return -1;
    }
    const char *szGecos = search.First("gecos");
    const char *szMail = search.First("mail");
    const int32_t nUid = vexo::IdNumber(search.First("uidNumber"));
    const int32_t nGid = vexo::IdNumber(search.First("gidNumber"));
    for (const char *szAttr : {"uidNumber", "gidNumber"}) {
        const char *szValue = search.First(szAttr);
        if (szValue && vexo::IdNumber(szValue) == -1)
            VEXO_LOG_ERR("%s:%d [%s] %s [%s] is not an ID number: none", szUserDN, szAttr, szValue);
    }
    const char *szHome = search.First("homeDirectory");
    const char *szShell = search.First("loginShell");

    if (pPwdInfo) FillPwdInfo(entry, pPwdInfo);
    if (!ppUser) return 1;

    if (VEXOUserAlloc(ppUser, szName, nUid, nGid, szGecos, szHome, szShell, szMail) < 0) {
        VEXO_LOG_ERR("%s:%d user alloc failed");
        return -1;
    }
    (*ppUser)->nType = VEXO_ACCOUNT_TYPE_LDAP;
    return 1;
}

}  // namespace

int vexo::BrowserUserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN, VEXO_USER **ppUser,
                         VEXOLDAP_PWD_INFO *pPwdInfo, VEXOLDAP_RESULT *pResult, const VEXOLDAP_SEARCH_OPTION *pOption) {
    VEXO_CHECK_RET(((void *)0) != pHost->szUri, -1);
    VEXO_CHECK_RET(NULL != pHost->szLoginSuffix, -1);
    VEXO_CHECK_RET(((void *)0) != szUserDN, -1);
    return UserGet(pHost, szUserDN, ppUser, pPwdInfo, pResult, pOption);
}

extern "C" VEXOLDAP_API int VEXOLDAPBrowserUserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN,
                                                   VEXO_USER **ppUser, VEXOLDAP_PWD_INFO *pPwdInfo,
                                                   VEXOLDAP_RESULT *pResult, const VEXOLDAP_SEARCH_OPTION *pOption) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    return vexo::NoThrow(-1, [&] { return vexo::BrowserUserGet(pHost, szUserDN, ppUser, pPwdInfo, pResult, pOption); });
}
