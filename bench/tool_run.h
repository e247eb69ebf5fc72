// Runs an OpenLDAP tool for the benchmarks' baselines, its output thrown
// away: to /dev/null, or into a pipe (as large as the library's) drained by
// a reader that does nothing else, optionally pausing a millisecond after
// each short read so the output gathers in the pipe. extraEnv entries
// ("NAME=value") are added to the environment it inherits.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace benchtool {

enum class Output { kDevNull, kDrainedPipe, kBatchedPipe };

inline void Run(std::vector<std::string> args, Output output, std::vector<std::string> extraEnv = {}) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    for (auto &e : extraEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output != Output::kDevNull && pipe2(fds, O_CLOEXEC) == 0) {
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (fds[1] >= 0) {
        close(fds[1]);
        static char sink[65536];
        ssize_t n;
        while ((n = read(fds[0], sink, sizeof sink)) > 0) {
            if (output == Output::kBatchedPipe && n < static_cast<ssize_t>(sizeof sink)) usleep(1000);
        }
        close(fds[0]);
    }
    if (rc == 0) waitpid(pid, nullptr, 0);
}

}  // namespace benchtool
