// Child processes of the library: started with posix_spawn from a path and
// an argument vector, never through a shell. The child gets exactly three
// descriptors: standard input (/dev/null or a given descriptor), standard
// output (a pipe back to us, /dev/null or a given descriptor) and standard
// error (a given descriptor or /dev/null). Everything else is closed in the
// child; the environment is inherited.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vexo {

struct SpawnOptions {
    int stdinFd = -1;    // -1: /dev/null
    bool pipeStdout = true;  // false: stdoutFd or /dev/null
    int stdoutFd = -1;
    int stderrFd = -1;   // -1: /dev/null
};

// Starts path with argv (argv[0] included; no terminating NULL needed).
// On success returns the pid and, with pipeStdout, the read end of the
// child's standard output in *pStdout (close-on-exec). -1 on failure.
pid_t Spawn(const std::string &path, const std::vector<std::string> &argv, const SpawnOptions &opts,
            int *pStdout);

// Waits for pid, retrying on EINTR; the wait status, or -1.
int WaitStatus(pid_t pid);

// A child whose standard output is read through a stdio stream. The stream
// is registered so that CloseReader can find and reap its child.
FILE *OpenReader(const std::string &path, const std::vector<std::string> &argv, int stderrFd);
// Closes the stream and waits for its child; the wait status, -1 for an unknown stream.
int CloseReader(FILE *stream);

}  // namespace vexo
