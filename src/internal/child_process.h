// Child processes of the library: started with posix_spawn from a path and
// an argument vector, never through a shell. The child gets descriptors 0-2:
// standard input (/dev/null or a given descriptor), standard output (a pipe
// back to us, /dev/null or a given descriptor) and standard error (a given
// descriptor or /dev/null), plus, from 3 on, exactly the descriptors the
// caller passes (password files handed over as /dev/fd/N). Everything else
// is closed in the child; the environment and working directory are
// inherited, except by OpenLDAP's tools, whose settings are the library's
// (see tool_environment.h).
//
// Every run has a deadline: reads of the child's output and the wait for its
// end give up when it is reached, and the child is then killed. A cancel
// request (internal/cancel.h) ends them the same way at once, and no child
// starts while one stands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/unique_fd.h"

namespace vexo {

using Clock = std::chrono::steady_clock;

struct SpawnOptions {
    int stdinFd = -1;        // -1: /dev/null
    bool pipeStdout = true;  // false: stdoutFd or /dev/null
    int stdoutFd = -1;
    int stderrFd = -1;  // -1: /dev/null
    // Given to the child as descriptors 3, 4, ... in this order.
    std::vector<int> passFds;
};

// Starts path with argv (argv[0] included; no terminating NULL needed).
// On success returns the pid and, with pipeStdout, the read end of the
// child's standard output in *pStdout (close-on-exec). -1 on failure.
pid_t Spawn(const std::string &path, const std::vector<std::string> &argv, const SpawnOptions &opts, int *pStdout);

// Waits for pid, retrying on EINTR; the wait status, or -1.
int WaitStatus(pid_t pid);
// Waits for pid until the deadline; then kills it (SIGKILL) and reaps it.
// *pTimedOut tells whether the deadline ended the wait.
int WaitStatusUntil(pid_t pid, Clock::time_point deadline, bool *pTimedOut);

// The deadline of a run that starts now and may take `seconds`.
Clock::time_point DeadlineIn(int seconds);

// One child process, ended with its owner: a child that was not waited for
// is killed and waited for then. Move-only.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess &&other) noexcept { *this = std::move(other); }
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Whether there is a child that was not waited for yet.
    bool running() const { return pid_ >= 0 && !reaped_; }
    // Whether a child was started (waited for or not).
    bool started() const { return pid_ >= 0; }
    pid_t pid() const { return pid_; }
    // Stops the child at once (SIGKILL) unless it was waited for.
    void Kill();
    // Waits for the child's end until the deadline, and kills it there; the
    // wait status, also kept (status()), -1 when it could not be had.
    // *pTimedOut tells whether the deadline ended the wait. Waiting again
    // gives the status kept.
    int Wait(Clock::time_point deadline, bool *pTimedOut);
    int status() const { return status_; }

private:
    void End() noexcept;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// An anonymous file for a child's standard error (memfd, close-on-exec):
// nothing of what the tool says is ever left on disk. Invalid on failure.
UniqueFd StderrFile(const char *szName);
// The start of such a file's text (at most cbMax bytes), read from offset 0.
std::string ReadStderrFile(int fd, size_t cbMax);

// What a tool run without the search parser left behind.
struct ToolRun {
    int status = -1;  // wait status, -1 when it could not be had
    bool timedOut = false;
    std::string output;           // standard output (at most kMaxToolOutput bytes kept)
    std::string errors;           // standard error (the same bound)
    int stopAfterInterrupts = 0;  // >0: stop reading after this many interrupted reads
    bool interrupted = false;     // reading stopped so
};
inline constexpr size_t kMaxToolOutput = 1 << 20;

// Runs a tool to its end (or its deadline), reading all of its standard
// output and keeping its standard error in an anonymous file. False when it
// could not be started.
bool RunTool(const std::string &path, const std::vector<std::string> &argv, const std::vector<int> &passFds,
             int runSeconds, ToolRun *run);

// Runs a tool whose output nobody reads (a copy, a cache flush) to its end:
// standard output and error go to /dev/null. Its exit status; -1 when it
// could not start, ended by a signal or was killed at the run's deadline,
// with the core error KELBC_ERR_OPEN set, as the core's KELBCExec reports.
int ExecTool(const std::string &path, const std::vector<std::string> &argv, int runSeconds);

}  // namespace vexo
