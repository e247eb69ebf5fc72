/*
 * Starts child programs with posix_spawnp after describing their standard descriptors as file
 * actions. RunProcess connects three pipes, moves data until both output pipes close and then
 * reaps the child. SpawnProcess sends output to a log and returns at once, leaving a pid that the
 * caller must reap, for example through StopChild.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace vexotest {
namespace {

class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would
        // hold the write end of its own standard input and never see end of file. The copies made
        // by dup2 do not carry the flag.
        if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int read_fd() const { return fds_[0]; }
    int write_fd() const { return fds_[1]; }
    void CloseRead() { Close(fds_[0]); }
    void CloseWrite() { Close(fds_[1]); }

private:
    // Setting -1 makes a second close harmless, so the destructor can follow explicit closes.
    // RunProcess also reads a negative write_fd() as "input finished".
    static void Close(int &fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    posix_spawn_file_actions_t *get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// The pointers borrow the strings of argv, which must outlive the result. The null pointer at the
// end is what exec requires.
std::vector<char *> CArgv(const std::vector<std::string> &argv) {
    if (argv.empty()) throw std::runtime_error("empty argument vector");
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

pid_t Spawn(const std::vector<std::string> &argv, FileActions &fa) {
    std::vector<char *> cargv = CArgv(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], fa.get(), nullptr, cargv.data(), environ);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    if (rc != 0) throw std::runtime_error("cannot start " + JoinArgs(argv) + ": " + std::strerror(rc));
    return pid;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137. A result of -1 means the child could not
// be waited for.
int WaitStatus(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

std::string JoinArgs(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) {
        if (!s.empty()) s += ' ';
        // An empty argument is quoted as well, so it shows up as '' and does not vanish from the
        // message.
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$*?()&;|<>") == std::string::npos;
        s += plain ? a : "'" + a + "'";
    }
    return s;
}

ProcessResult RunProcess(const std::vector<std::string> &argv, const std::string &input) {
    Pipe in, out, err;
    FileActions fa;
    posix_spawn_file_actions_adddup2(fa.get(), in.read_fd(), 0);
    posix_spawn_file_actions_adddup2(fa.get(), out.write_fd(), 1);
    posix_spawn_file_actions_adddup2(fa.get(), err.write_fd(), 2);
    pid_t pid = Spawn(argv, fa);
    // The child has its own copies by now. If the parent kept the write ends open, its reads would
    // never reach end of file and the loop below would not finish.
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();

    ProcessResult result;
    size_t written = 0;
    // With nothing to send, the child must see end of file at once.
    if (input.empty()) in.CloseWrite();
    // A child that stops reading must not make the write raise SIGPIPE here.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Done after Spawn, so the child does not inherit a mask that blocks SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool out_open = true, err_open = true;
    // Ends when both outputs are closed, whether or not all input was taken.
    while (out_open || err_open) {
        pollfd fds[3];
        nfds_t n = 0;
        // Only open streams are polled, so positions shift between rounds; -1 marks a stream that
        // is absent from this one.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            out_i = static_cast<int>(n);
            fds[n++] = {out.read_fd(), POLLIN, 0};
        }
        if (err_open) {
            err_i = static_cast<int>(n);
            fds[n++] = {err.read_fd(), POLLIN, 0};
        }
        if (in.write_fd() >= 0) {
            in_i = static_cast<int>(n);
            fds[n++] = {in.write_fd(), POLLOUT, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        auto drain = [&](int i, int fd, std::string &to, bool &open_flag) {
            // A hangup also sets revents. Reading then returns any remaining data first and 0 at
            // the end, which closes the stream.
            if (i < 0 || fds[i].revents == 0) return;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0)
                to.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR)
                open_flag = false;
        };
        drain(out_i, out.read_fd(), result.out, out_open);
        drain(err_i, err.read_fd(), result.err, err_open);
        if (in_i >= 0 && fds[in_i].revents != 0) {
            ssize_t w = write(in.write_fd(), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.CloseWrite();
        }
    }
    // The child may have closed its outputs while still reading. Without this end of file,
    // WaitStatus could block forever.
    in.CloseWrite();
    // Drop a SIGPIPE that became pending while it was blocked.
    timespec zero{0, 0};
    // Must happen before the old mask returns, since unblocking would deliver the pending signal.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    result.status = WaitStatus(pid);
    return result;
}

pid_t SpawnProcess(const std::vector<std::string> &argv, const std::string &log_path) {
    FileActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order added, so descriptor 1 is already the log here. Appending keeps
    // earlier output when a server is restarted on the same log.
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
    return Spawn(argv, fa);
}

}  // namespace vexotest

namespace vexotest {

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
    // kill() treats 0 and negative pids as process groups or as every process it may signal, so
    // they must not get through.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int st = 0;
    // 0 means still running. Both a reaped child and an error, such as a child already reaped
    // elsewhere, end the loop.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vexotest
