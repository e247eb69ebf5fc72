// Reading one user entry into the appliance's user record, the entry itself
// and the user's password values.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "browser/ad_names.h"
#include "browser/browser_calls.h"
#include "browser/browser_util.h"
#include "engine/ldap_result.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

// Also serves as the reference value for the Active Directory retry: RetryOnAd gets the filter in
// use together with this default.
constexpr const char *kDefaultUserFilter = "(objectClass=posixAccount)";
constexpr const char *kDefaultNameAttr = "uid";

// Copies the password attributes the entry has. The numeric fields and blPwdTooYoung keep the
// caller's values when their attributes are missing, so the caller should initialise the record;
// szUserPassword is overwritten either way.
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
        // Shadow dates count days since 1970, so the clock's seconds are divided by 86400. With
        // shadowLastChange 19700 and shadowMin 7, day 19705 gives passed = 5 and the flag 1; on
        // day 19707 passed is 7 and the flag 0.
        const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86400;
        const int64_t passed = today - vexo::DecimalNumber(szLastChange);
        pPwdInfo->blPwdTooYoung = passed < vexo::DecimalNumber(szMin) ? 1 : 0;
    }
    const char *szPassword = vexo::ResultGetFirst(&entry, "userPassword");
    // A missing password becomes an empty string, and a value longer than the field is cut to fit
    // with its terminator.
    std::snprintf(pPwdInfo->szUserPassword, sizeof pPwdInfo->szUserPassword, "%s", szPassword ? szPassword : "");
}

// Returns 1 when the user was read, 0 when no entry matched, -1 on failure. ppUser, pPwdInfo,
// pResult and pOption may each be null; a null output is skipped.
int UserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN, VEXO_USER **ppUser, VEXOLDAP_PWD_INFO *pPwdInfo,
            VEXOLDAP_RESULT *pResult, const VEXOLDAP_SEARCH_OPTION *pOption) {
    vexo::ScopedSearch search;
    search.request.szBase = szUserDN;
    search.request.blAbsoluteBase = 1;
    search.request.szFilter = (pOption && pOption->szFilter) ? pOption->szFilter : kDefaultUserFilter;
    // "*" asks for the user attributes and "+" for the operational ones, which a server does not
    // send unasked.
    if (!search.SetAttrs({"*", "+"})) return -1;
    int rc = search.ReadOne(pHost, szUserDN);
    // Active Directory's users carry their RFC 2307 attributes on class user.
    vexo::ScopedSearch adSearch;
    // Tells which of the two searches holds the entry. Both live until the function returns,
    // because the strings used below point into the chosen one's result.
    bool ad = false;
    // The second read follows an empty first read, not a failed one: an error (rc < 0) goes
    // straight to the check below.
    if (rc == 0 && vexo::ad::RetryOnAd(pHost, search.request.szFilter, kDefaultUserFilter)) {
        adSearch.request.szBase = szUserDN;
        adSearch.request.blAbsoluteBase = 1;
        adSearch.request.szFilter = vexo::ad::kUserFilter;
        if (!adSearch.SetAttrs({"*", "+"})) return -1;
        rc = adSearch.ReadOne(pHost, szUserDN);
        ad = true;
    }
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed");
        return -1;
    }
    if (rc == 0) return 0;
    const vexo::ScopedSearch &found = ad ? adSearch : search;
    const VEXOLDAP_RESULT &entry = found.result;

    // The clone comes before the name is looked up, so pResult can be filled even when the
    // function then returns -1 for a missing name.
    if (pResult && vexo::ResultClone(pResult, &entry) < 0) {
        VEXO_LOG_ERR("%s:%d clone result failed. ");
        return -1;
    }
    const char *szNameAttr = (pOption && pOption->szNameAttr) ? pOption->szNameAttr : kDefaultNameAttr;
    // The comparison is by content, so "uid" is replaced on Active Directory whether it came from
    // the default or from the caller's option. Another attribute chosen by the caller is kept.
    if (ad && std::strcmp(szNameAttr, kDefaultNameAttr) == 0) szNameAttr = vexo::ad::kUserName;
    const char *szName = found.First(szNameAttr);
    if (!szName) {
        VEXO_LOG_ERR("%s:%d get name failed");
        return -1;
    }
    const char *szGecos = found.First("gecos");
    const char *szMail = found.First("mail");
    const int32_t nUid = vexo::IdNumber(found.First("uidNumber"));
    const int32_t nGid = vexo::IdNumber(found.First("gidNumber"));
    // An ID that is present but unusable is logged and the user is still returned, with -1 as that
    // ID. A missing attribute is not logged.
    for (const char *szAttr : {"uidNumber", "gidNumber"}) {
        const char *szValue = found.First(szAttr);
        if (szValue && vexo::IdNumber(szValue) == -1)
            VEXO_LOG_ERR("%s:%d [%s] %s [%s] is not an ID number: none", szUserDN, szAttr, szValue);
    }
    // AD's homeDirectory is the Windows home folder; the POSIX one is unixHomeDirectory.
    const char *szHome = ad ? found.First(vexo::ad::kHomeDirectory) : found.First("homeDirectory");
    const char *szShell = found.First("loginShell");

    // Done before the ppUser test so that a caller can ask for the password details, or just the
    // entry, without a user record.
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
    // pHost is dereferenced without a null test here: the exported function checks it first, and
    // C++ callers must pass a real host.
    VEXO_CHECK_RET(((void *)0) != pHost->szUri, -1);
    VEXO_CHECK_RET(NULL != pHost->szLoginSuffix, -1);
    VEXO_CHECK_RET(((void *)0) != szUserDN, -1);
    return UserGet(pHost, szUserDN, ppUser, pPwdInfo, pResult, pOption);
}

extern "C" VEXOLDAP_API int VEXOLDAPBrowserUserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN, VEXO_USER **ppUser,
                                                   VEXOLDAP_PWD_INFO *pPwdInfo, VEXOLDAP_RESULT *pResult,
                                                   const VEXOLDAP_SEARCH_OPTION *pOption) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    return vexo::NoThrow(-1, [&] { return vexo::BrowserUserGet(pHost, szUserDN, ppUser, pPwdInfo, pResult, pOption); });
}
