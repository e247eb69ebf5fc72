#include "internal/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "internal/unique_fd.h"

extern char **environ;

namespace vexo {
namespace {

constexpr int kPipeSize = 1 << 20;
constexpr size_t kStreamBuffer = 1 << 16;

std::mutex g_readersMutex;
std::unordered_map<FILE *, pid_t> &Readers() {
    static auto *readers = new std::unordered_map<FILE *, pid_t>;
    return *readers;
}

}  // namespace

pid_t Spawn(const std::string &path, const std::vector<std::string> &argv, const SpawnOptions &opts,
            int *pStdout) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    UniqueFd readEnd, writeEnd;
    if (opts.pipeStdout) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        // A larger pipe lets the tool write on while the reader parses,
        // with fewer switches between the two; failure is harmless.
        (void)::fcntl(writeEnd.get(), F_SETPIPE_SZ, kPipeSize);
    }

    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    int rc = 0;
    if (opts.stdinFd >= 0)
        rc |= posix_spawn_file_actions_adddup2(&fa, opts.stdinFd, 0);
    else
        rc |= posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.pipeStdout)
        rc |= posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    else if (opts.stdoutFd >= 0)
        rc |= posix_spawn_file_actions_adddup2(&fa, opts.stdoutFd, 1);
    else
        rc |= posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (opts.stderrFd >= 0)
        rc |= posix_spawn_file_actions_adddup2(&fa, opts.stderrFd, 2);
    else
        rc |= posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    rc |= posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (pStdout) *pStdout = readEnd.release();
    return pid;
}

int WaitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

FILE *OpenReader(const std::string &path, const std::vector<std::string> &argv, int stderrFd) {
    SpawnOptions opts;
    opts.stderrFd = stderrFd;
    int out = -1;
    pid_t pid = Spawn(path, argv, opts, &out);
    if (pid < 0) return nullptr;
    FILE *stream = ::fdopen(out, "r");
    if (!stream) {
        ::close(out);
        WaitStatus(pid);
        return nullptr;
    }
    // Read in large blocks: the readers parse whole outputs of the tools.
    (void)std::setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
    try {
        std::lock_guard<std::mutex> lock(g_readersMutex);
        Readers()[stream] = pid;
    } catch (...) {
        ::fclose(stream);
        WaitStatus(pid);
        return nullptr;
    }
    return stream;
}

int CloseReader(FILE *stream) {
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(g_readersMutex);
        auto it = Readers().find(stream);
        if (it == Readers().end()) return -1;
        pid = it->second;
        Readers().erase(it);
    }
    ::fclose(stream);
    return WaitStatus(pid);
}

}  // namespace vexo
