// LDAP generalized time to seconds since 1970 (UTC), through /bin/date.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "kelbc_proc.h"
#include "passwd/ldap_time.h"
#include "vexoldap.h"

extern "C" VEXOLDAP_API int VEXOLDAPTimeToTimestamp(const char *szLdapTime, int64_t *ts) {
    VEXO_CHECK(((void *)0) != szLdapTime);
    VEXO_CHECK(NULL != ts);
    return vexo::TimeToTimestamp(szLdapTime, ts);
}

int vexo::TimeToTimestamp(const char *szLdapTime, int64_t *ts) {
    // Fourteen digits first: anything else is no LDAP time, and /bin/date
    // would read words ("next year") as a time of its own.
    bool digits = std::strlen(szLdapTime) >= 14;
    for (int i = 0; digits && i < 14; ++i) digits = szLdapTime[i] >= '0' && szLdapTime[i] <= '9';
    if (!digits) {
        VEXO_LOG_ERR("%s:%d Invalid LDAP time format");
        return -1;
    }
    // YYYYMMDDHHMMSS -> YYYY-MM-DD HH:MM:SS; whatever follows is ignored and
    // the time is read as UTC.
    const char *t = szLdapTime;
    char szDate[128];
    std::snprintf(szDate, sizeof szDate, "%c%c%c%c-%c%c-%c%c %c%c:%c%c:%c%c", t[0], t[1], t[2], t[3], t[4], t[5],
                  t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13]);

    FILE *pOut = KELBCPopen(VEXO_PATH_DATE, "r", "-u", "-d", szDate, "+%s", (char *)NULL);
    if (!pOut) {
        VEXO_LOG_ERR("%s:%d KELBCPopen failed");
        return -1;
    }
    char *line = nullptr;
    size_t cbLine = 0;
    bool converted = false;
    int64_t seconds = 0;
    if (getline(&line, &cbLine, pOut) >= 0) {
        // The whole line must be the number: a time the tool could not
        // convert never passes for 0 (1970).
        char *end = nullptr;
        errno = 0;
        const long long v = std::strtoll(line, &end, 10);
        converted = end != line && errno == 0 && (*end == '\n' || *end == '\0');
        seconds = static_cast<int64_t>(v);
        if (!converted) VEXO_LOG_ERR("%s:%d /bin/date printed no time");
    } else {
        VEXO_LOG_ERR("%s:%d getline failed, %m");
    }
    std::free(line);
    const int status = KELBCPclose(pOut);
    if (status != 0) return status;  // rejected by the tool: *ts unchanged
    if (!converted) return -1;
    *ts = seconds;
    return 0;
}
