// LDAP generalized time to seconds since 1970 (UTC), through /bin/date.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "passwd/ldap_time_to_timestamp.h"

#include "engine/run_limits.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/child_process.h"
#include "kelbc_error.h"
#include "vexoldap.h"

vexo::Status vexo::TimeToTimestamp(const char *szLdapTime, int64_t *ts) {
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
    std::snprintf(szDate, sizeof szDate, "%c%c%c%c-%c%c-%c%c %c%c:%c%c:%c%c", t[0], t[1], t[2], t[3], t[4], t[5], t[6],
                  t[7], t[8], t[9], t[10], t[11], t[12], t[13]);

    // The tool starts as every tool of the library does (no shell, standard
    // input from /dev/null, nothing but 0-2 inherited) and runs with the
    // deadline of every tool run: a tool that hangs is killed and its wait
    // status (the signal) is the result.
    vexo::ToolRun run;
    const std::vector<std::string> argv = {VEXO_PATH_DATE, "-u", "-d", szDate, "+%s"};
    if (!vexo::RunTool(VEXO_PATH_DATE, argv, {}, vexo::RunTimeoutSeconds(), &run)) {
        const Status failed = Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
        // The text log readers match, kept since the tool was started through KELBCPopen.
        VEXO_LOG_ERR("%s:%d KELBCPopen failed");
        return failed;
    }
    bool converted = false;
    int64_t seconds = 0;
    if (!run.output.empty()) {
        // The first line, which must be the number as a whole: a time the
        // tool could not convert never passes for 0 (1970).
        const std::string line = run.output.substr(0, run.output.find('\n'));
        char *end = nullptr;
        errno = 0;
        const long long v = std::strtoll(line.c_str(), &end, 10);
        converted = end != line.c_str() && errno == 0 && *end == '\0';
        seconds = static_cast<int64_t>(v);
        if (!converted) VEXO_LOG_ERR("%s:%d /bin/date printed no time");
    } else {
        VEXO_LOG_ERR("%s:%d getline failed, %m");
    }
    if (run.status != 0) return run.status;  // rejected (or killed): *ts unchanged
    if (!converted) return -1;
    *ts = seconds;
    return 0;
}

extern "C" VEXOLDAP_API int VEXOLDAPTimeToTimestamp(const char *szLdapTime, int64_t *ts) {
    VEXO_CHECK(((void *)0) != szLdapTime);
    VEXO_CHECK(NULL != ts);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(vexo::TimeToTimestamp(szLdapTime, ts)); });
}
