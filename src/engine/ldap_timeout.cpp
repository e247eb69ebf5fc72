// Time limits of every tool run. They are process-wide, not per thread: a
// process sets them once (the CLI from --timeout, a service at start) and
// every thread it runs later, including threads a caller starts after the
// call, must keep them; a per-thread setting would silently fall back to the
// defaults in each new thread.
#include <atomic>

#include "engine/run_limits.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {
std::atomic<int> g_connectSeconds{VEXOLDAP_CONNECT_TIMEOUT_DEFAULT};
std::atomic<int> g_runSeconds{VEXOLDAP_RUN_TIMEOUT_DEFAULT};
}  // namespace

namespace vexo {

int ConnectTimeoutSeconds() { return g_connectSeconds.load(std::memory_order_relaxed); }
int RunTimeoutSeconds() { return g_runSeconds.load(std::memory_order_relaxed); }
std::string NetTimeoutOption() { return "nettimeout=" + std::to_string(ConnectTimeoutSeconds()); }

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPTimeoutSet(int nConnectSeconds, int nRunSeconds) {
    VEXO_CHECK(0 <= nConnectSeconds);
    VEXO_CHECK(0 <= nRunSeconds);
    g_connectSeconds.store(nConnectSeconds ? nConnectSeconds : VEXOLDAP_CONNECT_TIMEOUT_DEFAULT);
    g_runSeconds.store(nRunSeconds ? nRunSeconds : VEXOLDAP_RUN_TIMEOUT_DEFAULT);
    return 0;
}

VEXOLDAP_API int VEXOLDAPTimeoutGet(int *pnConnectSeconds, int *pnRunSeconds) {
    if (pnConnectSeconds) *pnConnectSeconds = vexo::ConnectTimeoutSeconds();
    if (pnRunSeconds) *pnRunSeconds = vexo::RunTimeoutSeconds();
    return 0;
}

}  // extern "C"
