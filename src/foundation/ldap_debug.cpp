// The debug switch: "/tmp/vexoldap_debug", looked up once per thread.
#include "vexoldap.h"

#include <unistd.h>

namespace {
thread_local int t_debug = -1;  // -1: not yet looked up in this thread
}

extern "C" VEXOLDAP_API int VEXOLDAPDebugEnabled(void) {
    if (t_debug == -1) t_debug = access("/tmp/vexoldap_debug", R_OK) == 0 ? 1 : 0;
    return t_debug;
}
