// The debug switch: "/tmp/vexoldap_debug", looked up once per thread.
//
// /tmp is shared by every local user, and debug logging writes command lines
// and tool output to the log and keeps LDIF files. So the switch counts only
// when it is a regular file (not a link, not a device or pipe) owned by the
// calling user or by root, and readable by the process. /tmp is sticky: once
// such a file is seen, no other user can replace it.
#include "foundation/ldap_debug.h"
#include "foundation/system_paths.h"
#include "vexoldap.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr char kDebugSwitch[] = VEXO_PATH_DEBUG_SWITCH;
thread_local int t_debug = -1;  // -1: not yet looked up in this thread

bool SwitchCounts() {
    struct stat st {};
    if (::lstat(kDebugSwitch, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return ::access(kDebugSwitch, R_OK) == 0;
}
}  // namespace

namespace vexo {

int DebugEnabled() noexcept {
    if (t_debug == -1) t_debug = SwitchCounts() ? 1 : 0;
    return t_debug;
}

void DebugAdopt(int enabled) noexcept { t_debug = enabled ? 1 : 0; }

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPDebugEnabled(void) { return vexo::DebugEnabled(); }
