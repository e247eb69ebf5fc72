// The nslcd ID map after a process is killed with SIGKILL in the middle of
// assigning numbers: the stores still open and answer, every number handed
// out before the kill is still there for its identifier, and the lock held
// by the dead process does not stay behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/sandbox_check.h"
#include "vexoldap.h"

namespace {

constexpr int kRounds = 40;
constexpr char kPrivateDir[] = "/usr/vexo/etc/private";

struct Assigned {
    std::string name;
    uint32_t uid, gid;
};

std::string Name(int round, int i) { return "cn=crash" + std::to_string(round) + "-" + std::to_string(i); }

// Assigns numbers to new identifiers until killed, reporting each pair on fd
// after the calls returned it.
[[noreturn]] void Assigner(int round, int fd) {
    for (int i = 0;; ++i) {
        const std::string name = Name(round, i);
        const uint32_t uid = VEXONslcdResolveUidNumber(name.c_str());
        const uint32_t gid = VEXONslcdResolveGidNumber(name.c_str());
        char line[128];
        const int n = std::snprintf(line, sizeof line, "%d %u %u\n", i, uid, gid);
        if (::write(fd, line, static_cast<size_t>(n)) != n) ::_exit(1);
    }
}

std::string NameOf(bool group, uint32_t n) {
    char buf[128] = "";
    const int rc = group ? VEXONslcdResolveRealGid(n, buf, sizeof buf) : VEXONslcdResolveRealUid(n, buf, sizeof buf);
    return rc == 0 ? buf : "<none>";
}

TEST(NslcdCrash, KilledWhileAssigningLeavesStoresThatOpenAndKeepEveryNumber) {
    vexotest::RequireSandbox("the nslcd crash test");
    vexotest::RemoveTree(kPrivateDir);
    vexotest::RemoveTree("/run/vexo_nslcd_db.lock");
    ::alarm(600);  // a lock left behind by a dead process would hang here

    std::mt19937 rng(20240607);
    std::vector<Assigned> assigned;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            Assigner(round, fds[1]);
        }
        ::close(fds[1]);

        // Let it assign a while, then kill it at a random moment.
        const int lines = std::uniform_int_distribution<int>(20, 150)(rng);
        std::string text;
        char buf[4096];
        while (std::count(text.begin(), text.end(), '\n') < lines) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            ASSERT_GT(n, 0) << "the assigning process ended by itself";
            text.append(buf, static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);

        std::istringstream in(text);
        int i = 0, next = 0;
        uint32_t uid = 0, gid = 0;
        while (in >> i >> uid >> gid) {
            ASSERT_EQ(next, i);
            ASSERT_NE(0u, uid);
            ASSERT_NE(0u, gid);
            assigned.push_back({Name(round, i), uid, gid});
            ++next;
        }

        // Everything handed out so far is still there, both ways.
        for (const Assigned &a : assigned) {
            ASSERT_EQ(a.uid, VEXONslcdResolveUidNumber(a.name.c_str())) << a.name << " after round " << round;
            ASSERT_EQ(a.gid, VEXONslcdResolveGidNumber(a.name.c_str())) << a.name << " after round " << round;
            ASSERT_EQ(a.name, NameOf(false, a.uid));
            ASSERT_EQ(a.name, NameOf(true, a.gid));
        }
        // The identifier being assigned at the kill (recorded or not) and a
        // new one get numbers of their own.
        for (const std::string &name : {Name(round, next), "cn=after" + std::to_string(round)}) {
            const Assigned a{name, VEXONslcdResolveUidNumber(name.c_str()), VEXONslcdResolveGidNumber(name.c_str())};
            ASSERT_NE(0u, a.uid) << name;
            ASSERT_NE(0u, a.gid) << name;
            EXPECT_EQ(name, NameOf(false, a.uid));
            EXPECT_EQ(name, NameOf(true, a.gid));
            assigned.push_back(a);
        }
    }
    ::alarm(0);

    std::set<uint32_t> uids, gids;
    for (const Assigned &a : assigned) {
        EXPECT_TRUE(uids.insert(a.uid).second) << "uid " << a.uid << " twice";
        EXPECT_TRUE(gids.insert(a.gid).second) << "gid " << a.gid << " twice";
    }
    EXPECT_GT(assigned.size(), static_cast<size_t>(kRounds * 20));
}

}  // namespace
