/*
 * Starts tools, collects what they print and sees each one through to its end. RunTool and
 * ExecTool fix one deadline before they call Spawn, so starting, reading and waiting share a
 * single time budget. Both finish in WaitStatusUntil, which kills the child at the deadline or on
 * a cancel request and leaves the reaping to WaitStatus. ChildProcess puts the same wait behind an
 * owning object and keeps the status, because a pid can be reaped only once.
 */
#include "internal/child_process.h"

#include "foundation/system_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "internal/cancel.h"
#include "internal/sys_calls.h"
#include "internal/tool_environment.h"
#include "internal/unique_fd.h"
#include "kelbc_error.h"

namespace vexo {
namespace {

constexpr int kPipeSize = 1 << 20;
// Descriptors handed to a child are first moved at or above this number, so
// that no dup2 in the child lands on its own source (which would keep the
// close-on-exec flag) or overwrites another source.
constexpr int kHighFd = 64;

// Gives the remaining time as a poll timeout: -1 without a deadline, 0 once it has passed, 2500
// when 2.5 seconds are left. The cap of 86,400,000 ms keeps the value within an int.
int MillisUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(left);
}

}  // namespace

Clock::time_point DeadlineIn(int seconds) {
    // Zero or a negative number means no limit, carried as the largest time point, which
    // MillisUntil recognises.
    if (seconds <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::seconds(seconds);
}

pid_t Spawn(const std::string &path, const std::vector<std::string> &argv, const SpawnOptions &opts, int *pStdout) {
    if (CancelRequested()) {
        // This errno lets a caller tell a refused start from one that failed.
        errno = ECANCELED;
        return -1;
    }
    // The pointers refer into argv's own strings, so argv must stay unchanged until the spawn
    // below is done.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // Both ends are owned here, so an early return closes them. The parent's write end also closes
    // when Spawn returns; if it stayed open, the reader would never see end of file after the
    // child exits.
    UniqueFd readEnd, writeEnd;
    if (opts.pipeStdout) {
        int fds[2];
        if (sys::Pipe2(fds, O_CLOEXEC) < 0) return -1;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        // A larger pipe lets the tool write on while the reader parses,
        // with fewer switches between the two; failure is harmless.
        (void)sys::Fcntl(writeEnd.get(), F_SETPIPE_SZ, kPipeSize);
    }
    // With passFds {5, 3}, copying 5 straight onto 3 would destroy the second source before its
    // turn. The copies sit at 64 or above, so the child gets the two as 3 and 4 intact.
    std::vector<UniqueFd> high;
    for (int fd : opts.passFds) {
        UniqueFd copy(sys::Fcntl(fd, F_DUPFD_CLOEXEC, kHighFd));
        if (!copy) return -1;
        high.push_back(std::move(copy));
    }

    // Made before the file actions, which nothing may skip destroying (it
    // allocates, and so may throw).
    const ToolEnvironment env(path);
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    // Collects the results of all the steps below: one failure leaves it nonzero, and then no
    // process is started.
    int rc = 0;
    if (opts.stdinFd >= 0)
        rc |= posix_spawn_file_actions_adddup2(&fa, opts.stdinFd, 0);
    else
        rc |= posix_spawn_file_actions_addopen(&fa, 0, VEXO_PATH_DEV_NULL, O_RDONLY, 0);
    if (opts.pipeStdout)
        rc |= posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    else if (opts.stdoutFd >= 0)
        rc |= posix_spawn_file_actions_adddup2(&fa, opts.stdoutFd, 1);
    else
        rc |= posix_spawn_file_actions_addopen(&fa, 1, VEXO_PATH_DEV_NULL, O_WRONLY, 0);
    if (opts.stderrFd >= 0)
        rc |= posix_spawn_file_actions_adddup2(&fa, opts.stderrFd, 2);
    else
        rc |= posix_spawn_file_actions_addopen(&fa, 2, VEXO_PATH_DEV_NULL, O_WRONLY, 0);
    for (size_t i = 0; i < high.size(); ++i)
        rc |= posix_spawn_file_actions_adddup2(&fa, high[i].get(), 3 + static_cast<int>(i));
    // File actions run in the order they were added, so this has to follow the dup2 calls. With
    // two passed descriptors it closes everything from 5 up, the high copies included.
    rc |= posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(high.size()));
    if (env.workdir()) rc |= posix_spawn_file_actions_addchdir_np(&fa, env.workdir());

    pid_t pid = -1;
    if (rc == 0) rc = sys::PosixSpawn(&pid, path.c_str(), &fa, nullptr, args.data(), env.get());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number instead of setting errno. It is stored after the
    // destroy call, which therefore cannot disturb it.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // From here on the caller owns the read end and has to close it.
    if (pStdout) *pStdout = readEnd.release();
    return pid;
}

int WaitStatus(pid_t pid) {
    int status = 0;
    while (sys::Waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int WaitStatusUntil(pid_t pid, Clock::time_point deadline, bool *pTimedOut) {
    if (pTimedOut) *pTimedOut = false;
    {
        // A pidfd turns readable when the process ends, which lets poll wait with a timeout, as
        // waitpid cannot. Without one, only the blocking wait at the end remains.
        UniqueFd pidfd(sys::PidfdOpen(pid, 0));
        if (pidfd) {
            for (;;) {
                struct pollfd p = {pidfd.get(), POLLIN, 0};
                int n = PollOrCancel(&p, MillisUntil(deadline));
                if (n > 0) break;
                // A cancel request is reported as a timeout too. The child is not reaped yet, so
                // its pid cannot have passed to another process when the signal is sent.
                if (n == 0 || n == kPollCancelled) {
                    sys::Kill(pid, SIGKILL);
                    if (pTimedOut) *pTimedOut = true;
                    break;
                }
                if (errno != EINTR) break;
            }
        }
    }
    return WaitStatus(pid);
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, or its pid would be lost. The source is emptied
        // afterwards so that its destructor does not kill the child just moved.
        End();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.pid_ = -1;
        other.reaped_ = false;
        other.status_ = 0;
    }
    return *this;
}

ChildProcess::~ChildProcess() { End(); }

void ChildProcess::End() noexcept {
    if (!running()) return;
    Kill();
    // The wait needs no deadline after SIGKILL, and it keeps the child from staying behind as a
    // zombie.
    Wait(Clock::time_point::max(), nullptr);
}

void ChildProcess::Kill() {
    if (running()) sys::Kill(pid_, SIGKILL);
}

int ChildProcess::Wait(Clock::time_point deadline, bool *pTimedOut) {
    if (pTimedOut) *pTimedOut = false;
    if (pid_ < 0) return -1;
    if (!reaped_) {
        status_ = WaitStatusUntil(pid_, deadline, pTimedOut);
        // Set even when the wait failed, so that no later call waits for or signals a pid that may
        // belong to another process by then.
        reaped_ = true;
    }
    return status_;
}

UniqueFd StderrFile(const char *szName) { return UniqueFd(sys::MemfdCreate(szName, MFD_CLOEXEC)); }

std::string ReadStderrFile(int fd, size_t cbMax) {
    std::string text;
    char buf[8192];
    off_t off = 0;
    while (fd >= 0 && text.size() < cbMax) {
        // The child's descriptor shares its file offset with this one and has left it behind the
        // text written, so the read names its own offset. With cbMax 10000, full reads take 8192
        // and then 1808 bytes.
        ssize_t m = sys::Pread(fd, buf, std::min(sizeof buf, cbMax - text.size()), off);
        if (m == 0) break;
        if (m < 0) {
            if (errno == EINTR) continue;
            break;
        }
        off += m;
        text.append(buf, static_cast<size_t>(m));
    }
    return text;
}

bool RunTool(const std::string &path, const std::vector<std::string> &argv, const std::vector<int> &passFds,
             int runSeconds, ToolRun *run) {
    const Clock::time_point deadline = DeadlineIn(runSeconds);
    // Standard error goes to an anonymous file: nothing of it is left on
    // disk, whatever happens to this process.
    UniqueFd errFd = StderrFile("tool-stderr");
    SpawnOptions opts;
    opts.stderrFd = errFd.get();
    opts.passFds = passFds;
    int out = -1;
    pid_t pid = Spawn(path, argv, opts, &out);
    if (pid < 0) return false;
    UniqueFd outFd(out);
    char buf[8192];
    int interrupts = 0;
    // After a failed poll or read: true to try again (an interrupted call,
    // unless the caller asked to stop after so many), false to stop reading.
    auto retry = [&] {
        if (errno != EINTR) return false;
        // Interrupted polls and reads count together and the count is never reset: with a limit of
        // 3, the third one ends the reading.
        if (run->stopAfterInterrupts > 0 && ++interrupts >= run->stopAfterInterrupts) {
            run->interrupted = true;
            return false;
        }
        return true;
    };
    for (;;) {
        struct pollfd p = {outFd.get(), POLLIN, 0};
        int n = PollOrCancel(&p, MillisUntil(deadline));
        if (n < 0 && n != kPollCancelled) {
            if (retry()) continue;
            break;
        }
        if (n == 0 || n == kPollCancelled) {
            // Only the signal is sent here; WaitStatusUntil below reaps the child.
            sys::Kill(pid, SIGKILL);
            run->timedOut = true;
            break;
        }
        ssize_t m = sys::Read(outFd.get(), buf, sizeof buf);
        if (m < 0) {
            if (retry()) continue;
            break;
        }
        // End of file means that no write end is open any more, not that the tool has exited, so
        // the wait below still keeps to the deadline.
        if (m == 0) break;
        // The whole output is read, so the tool never blocks on a full pipe;
        // only the first part is kept.
        if (run->output.size() < kMaxToolOutput)
            run->output.append(buf, std::min(static_cast<size_t>(m), kMaxToolOutput - run->output.size()));
    }
    // Closed before the wait: if reading stopped early, a tool still writing gets a broken pipe
    // instead of blocking on a full one.
    outFd.reset();
    bool timedOut = false;
    run->status = WaitStatusUntil(pid, deadline, &timedOut);
    run->timedOut = run->timedOut || timedOut;
    if (errFd) run->errors = ReadStderrFile(errFd.get(), kMaxToolOutput);
    return true;
}

int ExecTool(const std::string &path, const std::vector<std::string> &argv, int runSeconds) {
    const Clock::time_point deadline = DeadlineIn(runSeconds);
    SpawnOptions opts;
    opts.pipeStdout = false;
    pid_t pid = Spawn(path, argv, opts, nullptr);
    if (pid < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    bool timedOut = false;
    const int status = WaitStatusUntil(pid, deadline, &timedOut);
    // The -1 of a failed wait is sorted out before the status macros see it. A tool that exits
    // with 3 yields 3 and sets no core error; one ended by a signal yields -1.
    if (status < 0 || timedOut || !WIFEXITED(status)) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace vexo
