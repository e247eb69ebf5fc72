// Time limits of every tool run. They are process-wide, not per thread: a
// process sets them once (the CLI from --timeout, a service at start) and
// every thread it runs later, including threads a caller starts after the
// call, must keep them; a per-thread setting would silently fall back to the
// defaults in each new thread.
//
// The cancel calls live here too: they end runs early, as a limit does.
#include <algorithm>
#include <atomic>

#include "engine/run_limits.h"
#include "foundation/vexo_arg.h"
#include "internal/cancel.h"
#include "vexoldap.h"

namespace {
std::atomic<int> g_connectSeconds{VEXOLDAP_CONNECT_TIMEOUT_DEFAULT};
std::atomic<int> g_runSeconds{VEXOLDAP_RUN_TIMEOUT_DEFAULT};
std::atomic<int> g_operationSeconds{0};  // 0: the connect limit plus the margin
std::atomic<int> g_silenceSeconds{VEXOLDAP_SILENCE_TIMEOUT_DEFAULT};
}  // namespace

namespace vexo {

int ConnectTimeoutSeconds() { return g_connectSeconds.load(std::memory_order_relaxed); }
int RunTimeoutSeconds() { return g_runSeconds.load(std::memory_order_relaxed); }
int OperationTimeoutSeconds() {
    int op = g_operationSeconds.load(std::memory_order_relaxed);
    if (op == 0) op = ConnectTimeoutSeconds() + VEXOLDAP_OPERATION_TIMEOUT_MARGIN;
    return std::min(op, RunTimeoutSeconds());
}
int SilenceTimeoutSeconds() { return std::min(g_silenceSeconds.load(std::memory_order_relaxed), RunTimeoutSeconds()); }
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

VEXOLDAP_API int VEXOLDAPTimeoutLimitSet(int nKind, int nSeconds) {
    VEXO_CHECK(VEXOLDAP_TIMEOUT_CONNECT <= nKind && nKind <= VEXOLDAP_TIMEOUT_SILENCE);
    VEXO_CHECK(0 <= nSeconds);
    switch (nKind) {
    case VEXOLDAP_TIMEOUT_CONNECT:
        g_connectSeconds.store(nSeconds ? nSeconds : VEXOLDAP_CONNECT_TIMEOUT_DEFAULT);
        break;
    case VEXOLDAP_TIMEOUT_RUN:
        g_runSeconds.store(nSeconds ? nSeconds : VEXOLDAP_RUN_TIMEOUT_DEFAULT);
        break;
    case VEXOLDAP_TIMEOUT_OPERATION:
        g_operationSeconds.store(nSeconds);
        break;
    default:
        g_silenceSeconds.store(nSeconds ? nSeconds : VEXOLDAP_SILENCE_TIMEOUT_DEFAULT);
        break;
    }
    return 0;
}

VEXOLDAP_API int VEXOLDAPTimeoutLimitGet(int nKind) {
    switch (nKind) {
    case VEXOLDAP_TIMEOUT_CONNECT:
        return vexo::ConnectTimeoutSeconds();
    case VEXOLDAP_TIMEOUT_RUN:
        return vexo::RunTimeoutSeconds();
    case VEXOLDAP_TIMEOUT_OPERATION:
        return vexo::OperationTimeoutSeconds();
    case VEXOLDAP_TIMEOUT_SILENCE:
        return vexo::SilenceTimeoutSeconds();
    default:
        return -1;
    }
}

VEXOLDAP_API int VEXOLDAPCancel(void) {
    vexo::RequestCancel();
    return 0;
}

VEXOLDAP_API int VEXOLDAPCancelReset(void) {
    vexo::ClearCancel();
    return 0;
}

}  // extern "C"
