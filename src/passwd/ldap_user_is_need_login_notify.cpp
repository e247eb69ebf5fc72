// Whether a user logging in is to be told that the password expires soon.
// Any problem on the way means no notice: a login never fails because of it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "browser/browser_calls.h"
#include "engine/host_record.h"
#include "engine/ldap_host_bind_config.h"
#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/scoped_search.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/dn_escape.h"
#include "passwd/ldap_time_to_timestamp.h"
#include "passwd/passwd_complete.h"
#include "passwd/passwd_values.h"
#include "passwd/password_expiry.h"
#include "vexoldap.h"

namespace {

// Everything the call holds, released on every path (the host last).
struct NoticeState {
    vexo::HostRecord host;
    vexo::ScopedSearch policy;
    VEXOLDAP_RESULT user{};
    NoticeState() = default;
    ~NoticeState() { vexo::ResultFree(&user); }
    NoticeState(const NoticeState &) = delete;
    NoticeState &operator=(const NoticeState &) = delete;
};

const char *Need(const VEXOLDAP_RESULT &entry, const char *attr) {
    const char *v = vexo::ResultGetFirst(&entry, attr);
    if (!v) VEXO_LOG_ERR("%s:%d get %s failed", attr);
    return v;
}

vexo::Status Notice(const char *szUID, int *pDays) {
    NoticeState st;
    if (vexo::HostInitByBindConfig(&st.host.host) < 0) return 0;
    if (!st.host.host.szBaseDN) return 0;
    // A password change of this user interrupted between its two writes is
    // finished now, without asking for the password again.
    vexo::passwd::SettleOwedChange(&st.host.host, szUID);

    if (vexo::SearchRequestInit(&st.policy.request, 1) < 0) return 0;
    char szBase[1024];
    std::snprintf(szBase, sizeof szBase, "%s,%s", vexo::passwd::kVexoPolicyRdn, st.host.host.szBaseDN);
    st.policy.request.szBase = szBase;
    st.policy.request.blAbsoluteBase = 1;
    st.policy.request.szScope = "base";
    if (vexo::SearchInit(&st.host.host, &st.policy.request, &st.policy.result) < 0) return 0;
    if (vexo::SearchGetNext(&st.policy.request, &st.policy.result) != 1) {
        // Not the appliance's make: the server's own expiry time decides.
        if (st.host.host.nServerType == LDAP_SERVER_TYPE_VEXO) return 0;
        VEXOLDAP_PWD_EXPIRY e{};
        vexo::Status expiry = vexo::passwd::UserPasswordExpiry(&st.host.host, szUID, &e);
        if (expiry.Result() != 1 || !e.blNoticeDue) return expiry.SetResult(0);
        if (pDays) *pDays = e.nDaysLeft;
        return expiry;
    }

    if (vexo::ResultInit(&st.user) < 0) return 0;
    // The UID is one RDN value: escaped, it can never leave its RDN.
    const std::string uid = vexo::EscapeDnValue(szUID);
    char szUserDN[1024];
    std::snprintf(szUserDN, sizeof szUserDN, "uid=%s,cn=%s,%s", uid.c_str(), "users", st.host.host.szBaseDN);
    if (vexo::BrowserUserGet(&st.host.host, szUserDN, NULL, NULL, &st.user, NULL) < 1) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPBrowserUserGet failed, user dn: %s", szUserDN);
        return 0;
    }

    const char *szPwdExpire = Need(st.policy.result, "pwdVexoPwdExpire");
    if (!szPwdExpire) return 0;
    const char *szWarningEnable = Need(st.policy.result, "pwdVexoExpireWarningEnable");
    if (!szWarningEnable) return 0;
    const char *szWarning = Need(st.policy.result, "pwdVexoExpireWarning");
    if (!szWarning) return 0;
    const char *szMaxAge = Need(st.policy.result, "pwdMaxAge");
    if (!szMaxAge) return 0;
    const char *szChanged = Need(st.user, "pwdChangedTime");
    if (!szChanged) return 0;
    int64_t changed = 0;
    vexo::Status time = vexo::TimeToTimestamp(szChanged, &changed);
    if (time.Result() != 0) {  // not converted: no notice
        VEXO_LOG_ERR("%s:%d LDAPTimeToTimestamp failed");
        return time.SetResult(0);
    }

    if (std::strcmp(szPwdExpire, "TRUE") != 0 || std::strcmp(szWarningEnable, "TRUE") != 0) return 0;
    // A policy of the user's own governs the user instead.
    if (vexo::ResultGetFirst(&st.user, "pwdPolicySubentry")) return 0;

    const int64_t warningDays = vexo::passwd::ReadNumber(szWarning);
    const int64_t maxAge = vexo::passwd::ReadNumber(szMaxAge);
    const int64_t expiry = changed + maxAge;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (expiry - warningDays * 86400 > now) return 0;
    if (pDays) *pDays = static_cast<int>(std::ceil(static_cast<double>(expiry - now) / 86400.0));
    return 1;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPUserIsNeedLoginNotify(const char *szUID, int *pDays) {
    VEXO_CHECK(((void *)0) != szUID);
    return vexo::NoThrow(0, [&] { return vexo::Publish(Notice(szUID, pDays)); });
}
