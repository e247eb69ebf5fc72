// LDAP generalized time to seconds since 1970 (UTC), through /bin/date.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/vexo_arg.h"
#include "kelbc_proc.h"
#include "vexoldap.h"

extern "C" VEXOLDAP_API int VEXOLDAPTimeToTimestamp(const char *szLdapTime, int64_t *ts) {
    VEXO_CHECK(((void *)0) != szLdapTime);
    VEXO_CHECK(NULL != ts);

    if (std::strlen(szLdapTime) < 14) {
        VEXO_LOG_ERR("%s:%d Invalid LDAP time format");
        return -1;
    }
    // YYYYMMDDHHMMSS -> YYYY-MM-DD HH:MM:SS; whatever follows is ignored and
    // the time is read as UTC.
    const char *t = szLdapTime;
    char szDate[128];
    std::snprintf(szDate, sizeof szDate, "%c%c%c%c-%c%c-%c%c %c%c:%c%c:%c%c", t[0], t[1], t[2], t[3], t[4], t[5],
                  t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13]);

    FILE *pOut = KELBCPopen("/bin/date", "r", "-u", "-d", szDate, "+%s", (char *)NULL);
    if (!pOut) {
        VEXO_LOG_ERR("%s:%d KELBCPopen failed");
        return -1;
    }
    char *line = nullptr;
    size_t cbLine = 0;
    if (getline(&line, &cbLine, pOut) >= 0) {
        *ts = static_cast<int64_t>(std::strtoll(line, nullptr, 10));
    } else {
        VEXO_LOG_ERR("%s:%d getline failed, %m");
    }
    std::free(line);
    return KELBCPclose(pOut);
}
