// Signal handling: only async-signal-safe calls in the handler.
#include "cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "cli.h"
#include "debug.h"
#include "vexoldap.h"

namespace vexocli {
namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_ttyFd = -1;
struct termios g_ttySettings;
volatile sig_atomic_t g_removeDebugFile = 0;
volatile sig_atomic_t g_cancelRuns = 0;

void Restore() {
    if (g_ttyFd >= 0) tcsetattr(g_ttyFd, TCSAFLUSH, &g_ttySettings);
    if (g_removeDebugFile) unlink(kDebugSwitchFile);
}

void OnSignal(int sig) {
    if (g_stop == 0) {
        g_stop = sig;
        // The directory tool running now is killed and its files removed by
        // the library at once, whatever the server does.
        if (g_cancelRuns && sig != SIGPIPE) VEXOLDAPCancel();
        return;
    }
    Restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void CleanupOnSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns, the run can end
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

int StopSignal() { return g_stop; }

void ThrowIfStopped() {
    int sig = g_stop;
    if (sig != 0) ThrowPlain("interrupted by signal " + std::to_string(sig), 128 + sig);
}

void DieOfStopSignal() {
    int sig = g_stop;
    if (sig == 0) return;
    Restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void RestoreTerminalOnSignal(int fd, const struct termios *settings) {
    g_ttyFd = -1;
    if (fd >= 0 && settings) {
        g_ttySettings = *settings;
        g_ttyFd = fd;
    }
}

void RemoveDebugFileOnSignal(bool remove) { g_removeDebugFile = remove ? 1 : 0; }

void CancelRunsOnSignal(bool cancel) { g_cancelRuns = cancel ? 1 : 0; }

}  // namespace vexocli
