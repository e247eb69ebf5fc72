// The ID map's lock file in a hostile world: nobody but its owner can open
// it, a link or another user's file is refused, and a wait for a lock that
// somebody holds ends at its deadline or at a signal the caller handles.
// White-box: the deadline is shortened for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "join/ldap_nslcd_numeric_id.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexotest::Syslog;

constexpr char kPrivateDir[] = "/usr/vexo/etc/private";
constexpr char kLockPath[] = "/run/vexo_nslcd_db.lock";
constexpr uint32_t kAbc = 293014822;

class NslcdLock : public ::testing::Test {
protected:
    void SetUp() override {
        vexotest::RequireSandbox("the nslcd lock test");
        vexotest::RemoveTree(kPrivateDir);
        vexotest::RemoveTree(kLockPath);
        Syslog::Clear();
    }
    void TearDown() override {
        vexo::nslcd::SetLockWait(std::chrono::milliseconds(vexo::nslcd::kLockWaitMs));
        vexotest::RemoveTree(kLockPath);
    }
};

TEST_F(NslcdLock, LockFilesThatOthersCouldUseAreRefused) {
    struct Case {
        const char *name;
        void (*make)();
        const char *line;
    } cases[] = {
        {"a link to a file of root's",
         [] {
             vexotest::WriteFile("/run/lock-target", "", 0600);
             ASSERT_EQ(0, ::symlink("/run/lock-target", kLockPath));
         },
         "failed to open /run/vexo_nslcd_db.lock, Too many levels of symbolic links"},
        {"a file of another user",
         [] {
             vexotest::WriteFile(kLockPath, "", 0600);
             ASSERT_EQ(0, ::chown(kLockPath, 65534, 65534));
         },
         "refusing lock file /run/vexo_nslcd_db.lock: owned by user 65534"},
        {"a pipe", [] { ASSERT_EQ(0, ::mkfifo(kLockPath, 0600)); },
         "refusing lock file /run/vexo_nslcd_db.lock: not a regular file"},
    };
    for (const Case &c : cases) {
        vexotest::RemoveTree(kLockPath);
        c.make();
        Syslog::Clear();
        char buf[16] = "untouched";
        EXPECT_EQ(0u, VEXONslcdResolveUidNumber("abc")) << c.name;
        EXPECT_EQ(-1, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf)) << c.name;
        EXPECT_STREQ("untouched", buf);
        EXPECT_EQ(2u, Syslog::Count(c.line)) << c.name << Syslog::Dump();
        EXPECT_FALSE(vexotest::PathExists("/usr/vexo/etc/private/nslcd.uid.bdb")) << c.name;
    }
    ::unlink("/run/lock-target");
}

TEST_F(NslcdLock, OldWorldReadableLockFileOfRootsIsMadeOwnerOnly) {
    // The lock file an earlier version left (0444): taken over, made 0600.
    vexotest::WriteFile(kLockPath, "", 0444);
    ASSERT_EQ(0, ::chmod(kLockPath, 0444));
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(kLockPath, &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(NslcdLock, OtherUsersCannotOpenTheLockFile) {
    ASSERT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        const int fd = ::open(kLockPath, O_RDONLY);
        ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened the lock file";
}

// Holds the lock exclusively from another open file, as another process would.
struct Holder {
    Holder() : fd(::open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool locked = false;
};

// Calls that need the lock: a name and a number this process has not seen
// (known ones are answered from memory, without the lock).
constexpr char kUnseen[] = "cn=not-seen-yet";
constexpr uint32_t kUnseenNumber = kAbc + 1;

TEST_F(NslcdLock, WaitEndsAtTheDeadline) {
    vexo::nslcd::SetLockWait(std::chrono::milliseconds(300));
    ASSERT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));  // the store exists, the lock is open
    Holder held;
    ASSERT_TRUE(held.locked);
    for (bool reverse : {false, true}) {
        Syslog::Clear();
        const auto t0 = Clock::now();
        char buf[16] = "untouched";
        if (reverse)
            EXPECT_EQ(-1, VEXONslcdResolveRealUid(kUnseenNumber, buf, sizeof buf));
        else
            EXPECT_EQ(0u, VEXONslcdResolveUidNumber(kUnseen));
        const auto waited = Clock::now() - t0;
        EXPECT_GE(waited, std::chrono::milliseconds(290));
        EXPECT_STREQ("untouched", buf);
        EXPECT_EQ(1u, Syslog::Count("failed to acquire lock on /run/vexo_nslcd_db.lock, timed out after 300 ms"))
            << Syslog::Dump();
    }
    // A known name needs no lock: answered at once while the lock is held.
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
}

void OnSignal(int) {}

// The system call thread `tid` of this process is blocked in, -1 when it
// runs (/proc/self/task/<tid>/syscall).
long SyscallOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    if (first.empty() || first == "running") return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// Waits, without a bound of its own, until thread `tid` sleeps in the
// pause of the lock wait; false when the call ended first.
bool UntilPausing(pid_t tid, std::future<std::pair<uint32_t, Clock::duration>> &call) {
    while (call.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (SyscallOf(tid) == SYS_ppoll) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST_F(NslcdLock, SignalTheCallerHandlesEndsTheWait) {
    // nslcd stopping (SIGTERM) must not wait for a lock somebody else holds;
    // with or without SA_RESTART, one signal ends the wait once its handler
    // has run, wherever in the wait it lands: in the pause, or while the lock
    // is being tried (then it is held back until the pause, never lost).
    // Bounded by the event, not by time: the deadline (a minute) is far
    // beyond any test's patience, and each round sends exactly one signal.
    vexo::nslcd::SetLockWait(std::chrono::seconds(60));
    ASSERT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    std::mt19937 rng(7);
    for (int flags : {0, SA_RESTART}) {
        struct sigaction sa {
        }, old{};
        sa.sa_handler = OnSignal;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(0, ::sigaction(SIGTERM, &sa, &old));
        Holder held;
        ASSERT_TRUE(held.locked);
        for (int round = 0; round < 20; ++round) {
            Syslog::Clear();
            std::promise<std::pair<pthread_t, pid_t>> self;
            auto call = std::async(std::launch::async, [&] {
                self.set_value({::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))});
                const auto t0 = Clock::now();
                const uint32_t n = VEXONslcdResolveUidNumber(kUnseen);
                return std::make_pair(n, Clock::now() - t0);
            });
            const auto [waiter, tid] = self.get_future().get();
            ASSERT_TRUE(UntilPausing(tid, call)) << "the call ended before it waited";
            // Somewhere in the wait: a pause or a try, a pause later.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            ASSERT_EQ(0, ::pthread_kill(waiter, SIGTERM));
            ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(50)))
                << "round " << round << ": the signal was lost, the call waits on";
            const auto [n, waited] = call.get();
            EXPECT_EQ(0u, n);
            EXPECT_LT(waited, std::chrono::seconds(50));
            EXPECT_EQ(1u, Syslog::Count("failed to acquire lock on /run/vexo_nslcd_db.lock, interrupted by a signal"))
                << Syslog::Dump();
        }
        ::sigaction(SIGTERM, &old, nullptr);
    }
    // Once the holder is gone the calls work again.
    EXPECT_NE(0u, VEXONslcdResolveUidNumber(kUnseen));
}

}  // namespace
