// Long listings stream: the first rows reach the reader while the search
// still runs (an ldapsearch stand-in passes the real output through and
// holds it after 25 entries until the test lets it go), a progress line is
// drawn on a terminal only, a reader that goes away ends the listing
// quietly, and an interrupted listing leaves no private file behind. Also
// the password prompt on a terminal, which does not echo.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/slapd_fixture.h"

extern char **environ;

namespace {

using clitest::At;
using clitest::Cat;
using clitest::Lines;

constexpr const char *kGo = "/tmp/vexotest-stream-go";

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

long long NowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The tool running with its standard output (and error, unless errFd is
// given) on pipes, in a process group of its own.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    Child(const std::vector<std::string> &args, int errFd = -1) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, errFd >= 0 ? errFd : e[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<std::string> argv = Cat({clitest::kTool}, args);
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int rc = posix_spawn(&pid, clitest::kTool.c_str(), &fa, &attr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
        if (rc != 0) throw std::runtime_error("cannot start the tool");
    }
    ~Child() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
        close(err);
    }
    bool Running() { return waitpid(pid, nullptr, WNOHANG) == 0; }
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// Reads from fd into text until pred(text) holds, the end, or the deadline.
template <class Pred>
void ReadUntil(int fd, std::string &text, Pred pred, int timeoutMs = 10000) {
    long long end = NowMs() + timeoutMs;
    while (!pred(text)) {
        long long left = end - NowMs();
        if (left <= 0) return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        text.append(buf, static_cast<size_t>(n));
    }
}

std::string ReadAll(int fd) {
    std::string text;
    ReadUntil(
        fd, text, [](const std::string &) { return false; }, 30000);
    return text;
}

// ldapsearch passing the real output through, held after 25 entries until kGo
// exists. The shared server is started first: its readiness probe needs the real tool.
class HeldSearch {
public:
    HeldSearch() : ready_((Ldap(), true)), tool_("/usr/bin/ldapsearch", Script()) { ::unlink(kGo); }
    ~HeldSearch() { ::unlink(kGo); }
    void Release() { vexotest::WriteFile(kGo, "", 0644); }

private:
    static std::string Script() {
        return std::string("#!/bin/bash\nset -o pipefail\n") +
               "\"/usr/bin/ldapsearch.vexotest-real\" \"$@\" | awk -v go=" + kGo +
               " '{ print; fflush() } /^$/ { n++; if (n == 25) { for (i = 0; i < 400 && system(\"test -e \" go) "
               "!= 0; i++) system(\"sleep 0.05\") } }'\n";
    }
    [[maybe_unused]] bool ready_;
    vexotest::FakeTool tool_;
};

size_t CountLines(const std::string &s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(CliStreaming, TableRowsArriveWhileTheSearchRuns) {
    HeldSearch held;
    Child child(Cat({"users"}, At(Ldap())));
    std::string out;
    ReadUntil(child.out, out, [](const std::string &t) { return CountLines(t) >= 21; });
    ASSERT_GE(CountLines(out), 21u) << out << ReadAll(child.err);
    EXPECT_TRUE(child.Running()) << "the tool ended before the held search was let go";
    EXPECT_EQ(out.rfind("USER ", 0), 0u);
    held.Release();
    out += ReadAll(child.out);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Lines(out).size(), 311u);
}

TEST(CliStreaming, JsonItemsArriveWhileTheSearchRuns) {
    HeldSearch held;
    Child child(Cat({"users", "--json"}, At(Ldap())));
    std::string out;
    ReadUntil(child.out, out, [](const std::string &t) { return CountLines(t) >= 20; });
    ASSERT_GE(CountLines(out), 20u) << out;
    EXPECT_TRUE(child.Running());
    EXPECT_EQ(out.rfind("{\"schema\":1,\"users\":[\n{\"name\":\"alice\"", 0), 0u) << out;
    held.Release();
    out += ReadAll(child.out);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(clitest::ParseJson(out)["count"].Int(), 310);
}

TEST(CliStreaming, ProgressLineOnATerminalOnly) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::string out, tty;
    {
        Child child(Cat({"users"}, At(Ldap())), slave);
        close(slave);
        out = ReadAll(child.out);
        EXPECT_EQ(child.Wait(), 0);
        ReadUntil(
            master, tty, [](const std::string &t) { return t.find("310 users") != std::string::npos; }, 5000);
    }
    close(master);
    EXPECT_NE(tty.find(" so far ..."), std::string::npos) << tty;
    // One row is "1 user", never "1 users".
    EXPECT_EQ(tty.find("\r\033[K1 users"), std::string::npos) << tty;
    // The line is wiped before the count.
    EXPECT_NE(tty.find("\r\033[K310 users"), std::string::npos) << tty;
    EXPECT_EQ(out.find("so far"), std::string::npos);

    auto piped = clitest::Tool(Cat({"users"}, At(Ldap())));
    EXPECT_EQ(piped.err, "310 users\n");
}

TEST(CliPrompt, PasswordAskedOnTheTerminalWithoutEcho) {
    vexotest::Slapd &ldap = Ldap();
    std::vector<std::string> argv = {clitest::kTool,  "users",  "--limit",     "1",         "--host",
                                     ldap.HostPort(), "--base", ldap.BaseDN(), "--bind-dn", vexotest::kReaderDN};
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    std::string seen;
    ReadUntil(master, seen, [](const std::string &t) { return t.find("Password for ") != std::string::npos; });
    ASSERT_NE(seen.find(std::string("Password for ") + vexotest::kReaderDN + ": "), std::string::npos) << seen;
    std::string typed = std::string(vexotest::kReaderPassword) + "\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string rest;
    ReadUntil(master, rest, [](const std::string &) { return false; });  // to the end (EIO)
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << rest;
    EXPECT_EQ(rest.find(vexotest::kReaderPassword), std::string::npos) << rest;
    EXPECT_NE(rest.find("alice"), std::string::npos) << rest;
}

std::set<std::string> TmpNames() {
    std::set<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> NewTmpNames(const std::set<std::string> &before) {
    std::vector<std::string> added;
    for (const std::string &n : TmpNames())
        if (!before.count(n) && n.rfind("vexotest-", 0) != 0) added.push_back(n);
    return added;
}

TEST(CliStreaming, InterruptedListingLeavesNothingBehind) {
    std::string pw = clitest::PasswordFile("stream.pw", vexotest::kReaderPassword);
    std::vector<std::string> args =
        Cat(Cat({"users"}, At(Ldap())), {"--bind-dn", vexotest::kReaderDN, "--password-file", pw});
    std::set<std::string> before = TmpNames();
    {
        HeldSearch held;
        Child child(args);
        std::string out;
        ReadUntil(child.out, out, [](const std::string &t) { return CountLines(t) >= 21; });
        ASSERT_TRUE(child.Running());
        // The tool notes the signal, stops the search at the next entry and
        // ends through its clean-up, dying of the signal.
        kill(child.pid, SIGINT);
        held.Release();
        out += ReadAll(child.out);
        int status = child.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_LT(Lines(out).size(), 311u);
        EXPECT_EQ(ReadAll(child.err),
                  "vexoldap users: stopped by SIGINT; the directory tool was ended and its files removed\n");
    }
    EXPECT_EQ(NewTmpNames(before), std::vector<std::string>{});

    // A reader that goes away: no message, nothing left. The search is held
    // until the reader has gone (its side of the pipe closed), so the tool
    // always meets the closed pipe rather than finishing into the pipe's buffer.
    HeldSearch held;
    auto head =
        vexotest::RunProcess({"sh", "-c", std::string("\"$0\" \"$@\" | (head -n 3; exec 0<&-; : > ") + kGo + ")",
                              clitest::kTool, "users", "--host", Ldap().HostPort(), "--base", Ldap().BaseDN(),
                              "--bind-dn", vexotest::kReaderDN, "--password-file", pw});
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(Lines(head.out).size(), 3u);
    EXPECT_EQ(head.err, "");
    EXPECT_EQ(NewTmpNames(before), std::vector<std::string>{});
}

}  // namespace

namespace {

// A listing that fails after its progress line was drawn: the line is wiped
// first, so that the error starts at the beginning of its own line.
TEST(CliStreaming, AnErrorStartsOnItsOwnLine) {
    Ldap();
    vexotest::FakeTool failing(
        "/usr/bin/ldapsearch",
        "#!/bin/bash\nset -o pipefail\n\"/usr/bin/ldapsearch.vexotest-real\" \"$@\" | awk '{ print; fflush() } "
        "/^$/ { n++; if (n == 30) { system(\"sleep 0.3\"); exit 1 } }'\n");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::string tty;
    {
        Child child(Cat({"users"}, At(Ldap())), slave);
        close(slave);
        ReadAll(child.out);
        int status = child.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        auto lineEnded = [](const std::string &t) {
            size_t at = t.find("vexoldap users:");
            return at != std::string::npos && t.find('\n', at) != std::string::npos;
        };
        ReadUntil(master, tty, lineEnded, 5000);
    }
    close(master);
    size_t at = tty.find("vexoldap users: cannot list the users");
    ASSERT_NE(at, std::string::npos) << tty;
    EXPECT_NE(tty.find(" so far ..."), std::string::npos) << tty;
    std::string before = tty.substr(0, at);
    EXPECT_TRUE(before.size() >= 4 && (before.compare(before.size() - 4, 4, "\r\033[K") == 0 || before.back() == '\n'))
        << tty;
}

}  // namespace

namespace {

TEST(CliStreaming, ProgressOfOneRowIsSingular) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::string tty;
    {
        Child child(Cat({"users", "--limit", "1"}, At(Ldap())), slave);
        close(slave);
        ReadAll(child.out);
        EXPECT_EQ(child.Wait(), 0);
        ReadUntil(
            master, tty, [](const std::string &t) { return t.find("1 user\r\n") != std::string::npos; }, 5000);
    }
    close(master);
    EXPECT_NE(tty.find("\r\033[K1 user so far ..."), std::string::npos) << tty;
    EXPECT_EQ(tty.find("1 users"), std::string::npos) << tty;
}

}  // namespace
