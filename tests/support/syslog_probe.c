/* A shared library that logs, for the self-test of the syslog capture: its
 * calls must reach the test program's interposed entry points just like those
 * of libvexoldap. */
#include <errno.h>
#include <stdarg.h>
#include <syslog.h>

void __syslog_chk(int priority, int flag, const char *fmt, ...);

__attribute__((visibility("default"))) void vexotest_probe_syslog(const char *word) {
    errno = ENOENT;
    syslog(LOG_ERR, "probe syslog %s (%m)", word);
}

__attribute__((visibility("default"))) void vexotest_probe_syslog_chk(const char *word) {
    __syslog_chk(LOG_WARNING, 1, "probe syslog_chk %s %d%%", word, 100);
}

static void probe_v(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

__attribute__((visibility("default"))) void vexotest_probe_vsyslog(const char *word) {
    openlog("vexotest", LOG_PID, LOG_USER);
    probe_v(LOG_DEBUG, "probe vsyslog %s", word);
    closelog();
}
