// Password state from the lockout settings, the maximum age and two LDAP times.
#include <ctime>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "passwd/ldap_time_to_timestamp.h"
#include "vexoldap.h"

namespace vexo {

namespace {

// One of the check's LDAP times (szName in the log): 0 with *t set, or the
// failure (-1) with what the conversion carried. Any result of the
// conversion but 0 means no time was read.
Status ReadTime(const char *szTime, const char *szName, int64_t *t) {
    Status time = TimeToTimestamp(szTime, t);
    if (time.Result() == 0) return time;
    VEXO_LOG_ERR("%s:%d VEXOLDAPTimeToTimestamp(%s) failed", szName);
    return time.SetResult(-1);
}

}  // namespace

Status PasswdStatusCheck(int blLockout, int nLockoutDuration, int nMaxAge, const char *szTimeLastChanged,
                         const char *szTimeLocked, const void *pOverride, int *status) {
    *status = LDAP_PWD_STATUS_NONE;

    if (pOverride) {
        *status = LDAP_PWD_STATUS_OVERRIDE;
        return 0;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));

    if (blLockout == 1 && szTimeLocked) {
        int64_t timeLocked = 0;
        Status locked = ReadTime(szTimeLocked, "timeLocked", &timeLocked);
        if (locked.Failed()) return locked;
        const int64_t duration = nLockoutDuration;
        if (duration == 0 || (timeLocked <= now && now < timeLocked + duration)) {
            *status = LDAP_PWD_STATUS_LOCKED;
            return 0;
        }
        // The lock has run out (or lies in the future): go on to the age.
    }

    if (!szTimeLastChanged) {
        *status = LDAP_PWD_STATUS_NORMAL;
        return 0;
    }
    int64_t timeLastChanged = 0;
    // A password of unknown age is neither expired nor normal: the check fails.
    Status changed = ReadTime(szTimeLastChanged, "timeLastChanged", &timeLastChanged);
    if (changed.Failed()) return changed;
    const int64_t maxAge = nMaxAge;
    if (maxAge != 0 && now - timeLastChanged > maxAge)
        *status = LDAP_PWD_STATUS_EXPIRED;
    else
        *status = LDAP_PWD_STATUS_NORMAL;
    return 0;
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPPasswdStatusCheck(int blLockout, int nLockoutDuration, int nMaxAge,
                                                      const char *szTimeLastChanged, const char *szTimeLocked,
                                                      const void *pOverride, int *status) {
    VEXO_CHECK(((void *)0) != status);
    return vexo::NoThrow(-1, [&] {
        return vexo::Publish(vexo::PasswdStatusCheck(blLockout, nLockoutDuration, nMaxAge, szTimeLastChanged,
                                                     szTimeLocked, pOverride, status));
    });
}
