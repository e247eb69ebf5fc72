// Child processes through posix_spawn: no shell, only standard descriptors.
#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "kelbc_proc.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

// Runs other programs directly and either hands back a stream to one of their standard descriptors
// or waits for the exit code. The popen-style path makes a pipe, starts the child through Spawn,
// wraps the parent's end in a FILE and records the stream with its pid in g_children; KELBCPclose
// looks that pid up again to reap the child. KELBCExec needs no pipe and waits at once.
extern char **environ;

namespace {

std::mutex g_mutex;
std::unordered_map<FILE *, pid_t> g_children;

// Spawns szPath; pipeFd >= 0 becomes fd `target` of the child (0 or 1).
// Standard input is /dev/null unless it is the pipe. Everything above 2 is closed.
int Spawn(const char *szPath, char *const argv[], int pipeFd, int target, pid_t *pPid) {
    if (KELBCFaultHit(KELBC_FAULT_SPAWN)) return -1;
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    int rc = 0;
    if (target != 0) rc |= posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipeFd >= 0) rc |= posix_spawn_file_actions_adddup2(&fa, pipeFd, target);
    // File actions run in the order they were added, so this one comes last: closing from 3 up any
    // earlier would take pipeFd away before the dup2.
    rc |= posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0) rc = posix_spawn(pPid, szPath, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? 0 : -1;
}

// Retries when a signal interrupts the wait and returns the raw wait status, not an exit code: on
// Linux an exit with 3 gives 768.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

extern "C" FILE *KELBCPopenv(const char *szPath, const char *szMode, char *const rgszArgv[]) {
    if (!szPath || !szMode || !rgszArgv || (szMode[0] != 'r' && szMode[0] != 'w')) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return nullptr;
    }
    bool reading = szMode[0] == 'r';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return nullptr;
    }
    int childEnd = reading ? fds[1] : fds[0];
    int ourEnd = reading ? fds[0] : fds[1];
    pid_t pid = -1;
    if (Spawn(szPath, rgszArgv, childEnd, reading ? 1 : 0, &pid) < 0) {
        close(fds[0]);
        close(fds[1]);
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return nullptr;
    }
    // Without this a reader would never see end of file, since the parent itself would still hold
    // the write end.
    close(childEnd);
    FILE *f = fdopen(ourEnd, reading ? "r" : "w");
    if (!f) {
        close(ourEnd);
        WaitFor(pid);
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_children[f] = pid;
    } catch (...) {
        // Closing the stream first lets a child that reads its input to the end finish; waiting
        // first could block forever.
        fclose(f);
        WaitFor(pid);
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    return f;
}

// The variable arguments must end with a null char pointer; szPath itself becomes argv[0].
extern "C" FILE *KELBCPopen(const char *szPath, const char *szMode, ...) {
    if (!szPath) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return nullptr;
    }
    std::vector<char *> argv;
    try {
        argv.push_back(const_cast<char *>(szPath));
        va_list ap;
        va_start(ap, szMode);
        while (const char *a = va_arg(ap, const char *)) argv.push_back(const_cast<char *>(a));
        va_end(ap);
        argv.push_back(nullptr);
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    return KELBCPopenv(szPath, szMode, argv.data());
}

extern "C" int KELBCPclose(FILE *pStream) {
    if (!pStream) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_children.find(pStream);
        if (it == g_children.end()) {
            KELBC_ERR_SET(KELBC_ERR_ARG);
            return -1;
        }
        pid = it->second;
        // The entry goes before fclose, because another thread's new stream may get the same
        // address once this one is freed.
        g_children.erase(it);
    }
    fclose(pStream);
    return WaitFor(pid);
}

// Arguments stop at the first null: with "a", null, "b" the child gets the path and "a". The six
// slots hold the path, four arguments and the terminator.
extern "C" int KELBCExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                         const char *szArg4, const char *szEnd) {
    (void)szEnd;
    if (!szPath) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    char *argv[6] = {const_cast<char *>(szPath)};
    const char *args[4] = {szArg1, szArg2, szArg3, szArg4};
    int n = 1;
    for (const char *a : args) {
        if (!a) break;
        argv[n++] = const_cast<char *>(a);
    }
    argv[n] = nullptr;
    pid_t pid = -1;
    if (Spawn(szPath, argv, -1, 1, &pid) < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    int status = WaitFor(pid);
    // A child killed by a signal has no exit code, so it is reported as a failure.
    if (status < 0 || !WIFEXITED(status)) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    return WEXITSTATUS(status);
}
