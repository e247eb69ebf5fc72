// System services through "systemctl": one verb, one unit, exit status 0 or
// failure, and never a wait past the call's deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "vexosystemd.h"

// Runs systemctl for one verb and one unit and turns the outcome into a bool. Each exported verb
// goes through Run, which checks the name, fixes a deadline, starts the tool, waits, and kills the
// tool's process group if time runs out. The timeout is the state the calls share; each call reads
// it once at its start, so a change affects later calls only.
extern char **environ;

namespace {

std::atomic<int> g_timeoutSeconds{VEXOC_SYSTEMD_TIMEOUT_DEFAULT};

bool ValidUnit(const char *szUnit) {
    if (!szUnit || !*szUnit || *szUnit == '-' || std::strlen(szUnit) > 255) return false;
    for (const char *p = szUnit; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Starts the tool in a process group of its own (so that whatever it starts
// is stopped with it), standard input on /dev/null, only descriptors 0 to 2.
pid_t Start(char *const argv[]) {
    if (KELBCFaultHit(KELBC_FAULT_SPAWN)) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The results are combined with OR, so a single failed setup step leaves rc non-zero and the
    // tool is not started.
    int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    rc |= posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    rc |= posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose number equals the child's pid, which is what lets Run signal
    // the whole group through -pid.
    rc |= posix_spawnattr_setpgroup(&attr, 0);
    // A child would otherwise inherit the caller's blocked and ignored signals, so the mask is
    // emptied and the handling reset to the defaults.
    rc |= posix_spawnattr_setsigmask(&attr, &none);
    rc |= posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    if (rc == 0 && posix_spawn(&pid, argv[0], &fa, &attr, argv, environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits for pid until the deadline. True with *pStatus when it ended.
bool WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int *pStatus) {
    // A pidfd becomes readable when the process ends, so poll can wake up at once. Where the call
    // fails, the loop falls back to checking every 5 milliseconds.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // The child is checked before the clock, so a tool that has already ended counts as
        // finished even if the deadline has just passed.
        pid_t r = waitpid(pid, pStatus, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            // The result of poll is not needed, as the next pass asks waitpid again. The cap of
            // 1000 ms also keeps the remaining time within the int that poll takes.
            poll(&p, 1, static_cast<int>(left.count() > 1000 ? 1000 : left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return true;
}

bool Run(const char *szVerb, const char *szUnit, const char *szOption = nullptr) {
    if (!ValidUnit(szUnit)) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return false;
    }
    // An option goes before the unit: "is-active --quiet x.service". Without one, the unit moves
    // up and the fourth slot is null, ending the list early.
    char *argv[5] = {const_cast<char *>(VEXOC_SYSTEMCTL), const_cast<char *>(szVerb),
                     const_cast<char *>(szOption ? szOption : szUnit), const_cast<char *>(szOption ? szUnit : nullptr),
                     nullptr};
    // Taken before the start, so the time spent starting the tool counts too. The steady clock
    // keeps changes of the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_timeoutSeconds.load());
    pid_t pid = Start(argv);
    if (pid < 0) {
        KELBC_ERR_SET(KELBC_ERR_SERVICE);
        return false;
    }
    int status = 0;
    if (!WaitUntil(pid, deadline, &status)) {
        // Past the deadline: the tool and whatever it started are stopped.
        kill(-pid, SIGKILL);
        // The child is also signalled directly, so the blocking wait below does not depend on the
        // group signal alone. That wait reaps the child, which would otherwise remain a zombie.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        KELBC_ERR_SET(KELBC_ERR_SERVICE);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        KELBC_ERR_SET(KELBC_ERR_SERVICE);
        return false;
    }
    return true;
}

}  // namespace

extern "C" bool VEXOCSystemdEnable(const char *szUnit) { return Run("enable", szUnit); }
extern "C" bool VEXOCSystemdDisable(const char *szUnit) { return Run("disable", szUnit); }
extern "C" bool VEXOCSystemdStart(const char *szUnit) { return Run("start", szUnit); }
extern "C" bool VEXOCSystemdStop(const char *szUnit) { return Run("stop", szUnit); }
extern "C" bool VEXOCSystemdRestart(const char *szUnit) { return Run("restart", szUnit); }
extern "C" bool VEXOCSystemdTryRestart(const char *szUnit) { return Run("try-restart", szUnit); }
// False does not only mean inactive: a refused name, a failed start and a timeout give the same
// result.
extern "C" bool VEXOCSystemdIsActive(const char *szUnit) { return Run("is-active", szUnit, "--quiet"); }
extern "C" bool VEXOCSystemdIsEnabled(const char *szUnit) { return Run("is-enabled", szUnit, "--quiet"); }

extern "C" int VEXOCSystemdTimeoutSet(int nSeconds) {
    if (nSeconds < 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    // Applies to the whole process and is atomic, so it may be set while other threads run calls.
    // Zero is replaced by the default here, so a stored value is always positive.
    g_timeoutSeconds.store(nSeconds ? nSeconds : VEXOC_SYSTEMD_TIMEOUT_DEFAULT);
    return 0;
}
