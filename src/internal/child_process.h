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
    int stdinFd = -1;    // -1: /dev/null
    bool pipeStdout = true;  // false: stdoutFd or /dev/null
    int stdoutFd = -1;
    int stderrFd = -1;   // -1: /dev/null
    // Given to the child as descriptors 3, 4, ... in this order.
    std::vector<int> passFds;
};

// Starts path with argv (argv[0] included; no terminating NULL needed).
// On success returns the pid and, with pipeStdout, the read end of the
// child's standard output in *pStdout (close-on-exec). -1 on failure.
pid_t Spawn(const std::string &path, const std::vector<std::string> &argv, const SpawnOptions &opts,
            int *pStdout);

// Waits for pid, retrying on EINTR; the wait status, or -1.
int WaitStatus(pid_t pid);
// Waits for pid until the deadline; then kills it (SIGKILL) and reaps it.
// *pTimedOut tells whether the deadline ended the wait.
int WaitStatusUntil(pid_t pid, Clock::time_point deadline, bool *pTimedOut);

// The deadline of a run that starts now and may take `seconds`.
Clock::time_point DeadlineIn(int seconds);

// The state of one output stream read by the search parser: the reader owns
// its buffer and reads the descriptor with read(2) (or, for a stream the
// library did not start, the stream with fread), so no stdio internals are
// looked at.
struct OutputState {
    pid_t pid = -1;              // the child, -1 for an adopted stream
    int fd = -1;                 // read with read(2); -1: read the FILE with fread
    FILE *stream = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    std::vector<char> buffer;    // bytes buffer[pos, end) are read but not used
    size_t pos = 0, end = 0;
    size_t scanned = 0;          // bytes after pos known to hold no line feed
    bool eof = false;            // end of output seen
    bool error = false;          // a read failed
    bool timedOut = false;       // the deadline was reached (the child is killed)
    bool reaped = false;         // the child was waited for; status below
    int status = 0;
    std::string servers;         // the starter's note: the servers the child talks to ("-H")
    UniqueFd errors;             // the starter's: the anonymous file holding the child's standard error
    std::shared_ptr<void> restart;  // the starter's: what it needs to start the run again (paged searches)
    // Bounds on the server's silence (set by the search's start; see
    // engine/run_limits.h): the first byte (or the end) must come by
    // answerBy, and later bytes within silenceSeconds of the wait's start.
    Clock::time_point answerBy = Clock::time_point::max();
    int silenceSeconds = 0;
    bool answered = false;       // a byte or the end came
    int silentFor = 0;           // >0: a silence bound of that many seconds ended the run
};

// An anonymous file for a child's standard error (memfd, close-on-exec):
// nothing of what the tool says is ever left on disk. Invalid on failure.
UniqueFd StderrFile(const char *szName);
// The start of such a file's text (at most cbMax bytes), read from offset 0.
std::string ReadStderrFile(int fd, size_t cbMax);

// A child whose standard output is read by the search parser. The stream is
// registered with its state; CloseReader reaps its child. runSeconds bounds
// the whole run.
FILE *OpenReader(const std::string &path, const std::vector<std::string> &argv, int stderrFd,
                 const std::vector<int> &passFds, int runSeconds);
// Registers a stream that the library did not start (no child, no deadline),
// so that the parser reads it with its own buffer. False when it cannot.
bool AdoptStream(FILE *stream);
// The state of a registered stream, nullptr for any other. Valid until
// CloseReader; one thread uses a stream at a time.
OutputState *ReaderState(FILE *stream);
// Waits for the child of a registered stream now (its output has ended),
// keeping the stream open; the wait status is kept in the state.
void ReapReader(OutputState *state);
// Closes the stream and waits for its child (killed first when its output
// was not read to the end, or at the deadline); the wait status, -1 for an
// unknown stream or a stream without a child. *pTimedOut, when given, tells
// whether the run's deadline was reached.
int CloseReader(FILE *stream, bool *pTimedOut = nullptr);

// What a tool run without the search parser left behind.
struct ToolRun {
    int status = -1;             // wait status, -1 when it could not be had
    bool timedOut = false;
    std::string output;          // standard output (at most kMaxToolOutput bytes kept)
    std::string errors;          // standard error (the same bound)
    int stopAfterInterrupts = 0; // >0: stop reading after this many interrupted reads
    bool interrupted = false;    // reading stopped so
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
