// The directory's default password policy, read into VEXOLDAP_PPOLICY.
#include <cstdio>
#include <cstring>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "passwd/passwd_values.h"
#include "passwd/server_policy.h"
#include "vexoldap.h"

namespace {

using vexo::passwd::ReadFlag;
using vexo::passwd::ReadNumber;

void CopyText(char *dst, size_t cb, const char *value) { std::snprintf(dst, cb, "%s", value); }

void FillPolicy(const VEXOLDAP_RESULT &entry, VEXOLDAP_PPOLICY *p) {
    if (const char *v = vexo::ResultGetFirst(&entry, "pwdAttribute"))
        CopyText(p->szAttribute, sizeof p->szAttribute, v);
    else
        VEXO_LOG_ERR("%s:%d %s should be get", "pwdAttribute");
    if (const char *v = vexo::ResultGetFirst(&entry, "pwdCheckModule"))
        CopyText(p->szCheckModule, sizeof p->szCheckModule, v);
    else
        VEXO_LOG_ERR("%s:%d %s should be get", "pwdCheckModule");

    auto number = [&entry](const char *attr) { return ReadNumber(vexo::ResultGetFirst(&entry, attr)); };
    auto flag = [&entry](const char *attr) { return ReadFlag(vexo::ResultGetFirst(&entry, attr)); };
    p->nMinAge = number("pwdMinAge");
    p->nMaxAge = number("pwdMaxAge");
    p->nInHistory = number("pwdInHistory");
    p->nCheckQuality = number("pwdCheckQuality");
    p->nMinLength = number("pwdMinLength");
    p->nExpireWarning = number("pwdExpireWarning");
    p->nGraceAuthnLimit = number("pwdGraceAuthnLimit");
    p->blLockout = flag("pwdLockout");
    p->nLockoutDuration = number("pwdLockoutDuration");
    p->nMaxFailure = number("pwdMaxFailure");
    p->nFailureCountInterval = number("pwdFailureCountInterval");
    p->blMustChange = flag("pwdMustChange");
    p->blAllowUserChange = flag("pwdAllowUserChange");
    p->blSafeModify = flag("pwdSafeModify");
}

// The default policy entry below the host's base DN read into *pLppolicy.
vexo::Status PolicyGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *pLppolicy) {
    std::memset(pLppolicy, 0, sizeof *pLppolicy);
    vexo::ScopedSearch search;
    if (vexo::SearchRequestInit(&search.request, 1) < 0) return -1;
    char szBase[1024];
    std::snprintf(szBase, sizeof szBase, "%s,%s", "cn=default,ou=pwpolicies", pHost->szBaseDN);
    search.request.szBase = szBase;
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";

    if (search.ReadOne(pHost, szBase) == 1) {
        FillPolicy(search.result, pLppolicy);
        return 0;
    }
    // No standard policy entry: a server that keeps its policy in a place of
    // its own (389's cn=config, AD's domain object) fills the same record.
    // Found there, the call succeeded with no error left; not found, the
    // standard entry's read has the last word.
    const int nErr = vexo::ErrGet();
    if (vexo::passwd::ServerPolicyGet(pHost, pLppolicy) != vexo::passwd::PolicySource::kNone)
        return vexo::Status(0).Library(0).Diagnostic("");
    return vexo::Status(-1).Library(nErr);
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPPpolicyGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *pLppolicy) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pLppolicy);
    // Without a base DN the policy entry cannot be named.
    VEXO_CHECK(NULL != pHost->szBaseDN);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(PolicyGet(pHost, pLppolicy)); });
}
