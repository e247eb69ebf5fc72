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

#include <chrono>
#include <future>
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
        {"a pipe",
         [] { ASSERT_EQ(0, ::mkfifo(kLockPath, 0600)); },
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
            EXPECT_EQ(-1, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf));
        else
            EXPECT_EQ(0u, VEXONslcdResolveUidNumber("abc"));
        const auto waited = Clock::now() - t0;
        EXPECT_GE(waited, std::chrono::milliseconds(290));
        EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_STREQ("untouched", buf);
        EXPECT_EQ(1u, Syslog::Count("failed to acquire lock on /run/vexo_nslcd_db.lock, timed out after 300 ms"))
            << Syslog::Dump();
    }
}

void OnSignal(int) {}

TEST_F(NslcdLock, SignalTheCallerHandlesEndsTheWait) {
    // nslcd stopping (SIGTERM) must not wait for a lock somebody else holds;
    // with or without SA_RESTART, the handler ends the wait at once.
    ASSERT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    for (int flags : {0, SA_RESTART}) {
        struct sigaction sa {}, old {};
        sa.sa_handler = OnSignal;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(0, ::sigaction(SIGTERM, &sa, &old));
        Holder held;
        ASSERT_TRUE(held.locked);
        Syslog::Clear();
        std::promise<pthread_t> self;
        auto call = std::async(std::launch::async, [&] {
            self.set_value(::pthread_self());
            const auto t0 = Clock::now();
            const uint32_t n = VEXONslcdResolveUidNumber("abc");
            return std::make_pair(n, Clock::now() - t0);
        });
        const pthread_t waiter = self.get_future().get();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Sent again should one land between two pauses of the wait.
        bool ended = false;
        for (int i = 0; i < 10 && !ended; ++i) {
            ASSERT_EQ(0, ::pthread_kill(waiter, SIGTERM));
            ended = call.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
        }
        ASSERT_TRUE(ended) << "the signal did not end the wait";
        const auto [n, waited] = call.get();
        EXPECT_EQ(0u, n);
        EXPECT_LT(waited, std::chrono::seconds(2));
        EXPECT_EQ(1u, Syslog::Count("failed to acquire lock on /run/vexo_nslcd_db.lock, interrupted by a signal"))
            << Syslog::Dump();
        ::sigaction(SIGTERM, &old, nullptr);
    }
    // Once the holder is gone the calls work again.
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
}

}  // namespace
