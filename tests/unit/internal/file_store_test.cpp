// The file store on real files in the sandbox: a replacement keeps what it
// is asked to keep (mode, owner, POSIX ACL, extended attributes) and leaves
// nothing beside the file; concurrent callers never share a staging file; the
// sweep removes exactly the staging files of dead callers of this user; an
// edit through a copy of a missing file starts empty; the lock wait ends at
// its deadline and loses no signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/file_store.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/process.h"
#include "support/sandbox_check.h"

namespace {

namespace store = vexo::store;
using Clock = std::chrono::steady_clock;

// The fixture gives each test a directory of its own, and the store is judged by what the disk
// shows afterwards: content, mode, owner, ACL, attributes and the list of entries. Files are
// changed either by Replace in one call or by a StagedFile in steps: Begin or BeginCopy, an edit
// of the file at path(), then Commit. Staging names have the form target.pid.number, and the
// process id in them lets a sweep tell a dead caller's leftovers from a live one's. The lock test
// stands apart and drives WaitLock from a second thread.
std::set<std::string> Entries(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives a null entry at once, so the result is an empty set.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    if (d) closedir(d);
    return out;
}

// Numeric ids (-n) let the tests search for user:65534 whatever name the system gives that id.
std::string Acl(const std::string &path) { return vexotest::RunProcess({"/usr/bin/getfacl", "-n", "-p", path}).out; }

std::string Xattr(const std::string &path, const char *name) {
    char buf[256];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// A process id that names no process: a child that has ended and been reaped.
pid_t DeadPid() {
    // An ended child keeps its process id until it is waited for, so the wait is what makes the id
    // dead.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Holds one temporary directory per test. SetUp only names target_ and does not create it, so a
// test starts with the file missing.
class FileStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, because the rest of the setup and the tests write below /etc.
        vexotest::RequireSandbox("the file store test");
        // On the overlay of /etc: ACLs and user attributes as on the system's files.
        dir_ = vexotest::MakeTempDir("file-store.", "/etc");
        target_ = dir_ + "/a.conf";
    }
    void TearDown() override { vexotest::RemoveTree(dir_); }
    std::string dir_, target_;
};

TEST_F(FileStore, ReplaceGivesTheFileWhatItIsAskedForAndLeavesNothingBeside) {
    // The attributes in the table hold the address of this list, so it has to outlive the cases.
    const store::Xattrs exact = {{"user.fresh", "1"}};
    struct Case {
        const char *name;
        bool existing;
        store::FileAttrs attrs;
        mode_t mode;
        uid_t uid;
        std::string acl;    // expected in getfacl's output, "" none beyond the mode
        std::string kept;   // user.old afterwards
        std::string fresh;  // user.fresh afterwards
    } cases[] = {
        {"a new file gets mode and owner",
         false,
         {0640, true, 65534, 65534, store::FileAttrs::Xattr::kKeep},
         0640,
         65534,
         "",
         "<none>",
         "<none>"},
        {"the replaced file's ACL and attributes are kept, the ACL's mask too",
         true,
         {0640, true, 0, 0, store::FileAttrs::Xattr::kKeep},
         0640,
         0,
         "user:65534:rw-",
         "old",
         "<none>"},
        {"exact attributes replace the old ones",
         true,
         {0600, true, 0, 0, store::FileAttrs::Xattr::kExact, &exact},
         0600,
         0,
         "",
         "<none>",
         "1"},
        {"no attributes", true, {0644, false, 0, 0, store::FileAttrs::Xattr::kNone}, 0644, 0, "", "<none>", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target_.c_str());
        if (c.existing) {
            vexotest::WriteFile(target_, "old\n", 0640);
            ASSERT_EQ(0, vexotest::RunProcess({"/usr/bin/setfacl", "-m", "u:65534:rw-", target_}).status);
            // setfacl has raised the mask to rw- to fit the new entry. On a file with an ACL,
            // chmod's group bits set the mask, so 0640 puts it back to r-- while the entry itself
            // stays rw-. A replacement that worked the mask out anew would end with rw-.
            ASSERT_EQ(0, ::chmod(target_.c_str(), 0640));  // the ACL's mask: r--
            ASSERT_EQ(0, ::setxattr(target_.c_str(), "user.old", "old", 3, 0));
        }
        const std::string before = c.existing ? Acl(target_) : "";
        ASSERT_EQ(0, store::Replace(target_, "new\n", c.attrs));
        EXPECT_EQ("new\n", vexotest::ReadFile(target_));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(target_.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ(c.uid, st.st_uid);
        if (!c.acl.empty()) {
            EXPECT_NE(std::string::npos, Acl(target_).find(c.acl)) << Acl(target_);
            // Finding the entry is not enough: the whole listing has to match, which covers the
            // mask as well.
            EXPECT_EQ(before, Acl(target_));
        } else {
            EXPECT_EQ(std::string::npos, Acl(target_).find("user:65534")) << Acl(target_);
        }
        EXPECT_EQ(c.kept, Xattr(target_, "user.old"));
        EXPECT_EQ(c.fresh, Xattr(target_, "user.fresh"));
        // The target is the only entry, so no staging file is left after a success.
        EXPECT_EQ(std::set<std::string>{"a.conf"}, Entries(dir_));
    }
    // A failed replacement leaves the old file and nothing beside it.
    vexotest::WriteFile(target_, "old\n", 0640);
    // A regular file cannot be renamed over a directory. The replacement therefore fails at its
    // last step, when the staging file already exists and has to be removed.
    ASSERT_EQ(0, ::mkdir((dir_ + "/d").c_str(), 0700));
    vexotest::WriteFile(dir_ + "/d/inside", "x");
    store::Failure failed;
    store::FileAttrs plain;
    plain.xattr = store::FileAttrs::Xattr::kNone;
    EXPECT_EQ(-1, store::Replace(dir_ + "/d", "new\n", plain, &failed));
    EXPECT_EQ(store::Step::kRename, failed.step);
    EXPECT_EQ(KELBC_ERR_RENAME, KELBCErrGet());
    // rfind with position 0 tests for a prefix: the failure names the staging file, which begins
    // with the target's path and a dot.
    EXPECT_EQ(0u, failed.staging.rfind(dir_ + "/d.", 0)) << failed.staging;
    EXPECT_EQ((std::set<std::string>{"a.conf", "d"}), Entries(dir_));
}

TEST_F(FileStore, ConcurrentCallersNeverShareAStagingFile) {
    // The name after the next one is taken by somebody else's file: never
    // written into, passed over.
    const std::string name = store::StagingName(target_);
    const size_t dot = name.rfind('.');
    // From a.conf.1234.7 this makes a.conf.1234.8: the same process id with the last number raised
    // by one.
    const std::string taken = name.substr(0, dot + 1) + std::to_string(std::stoul(name.substr(dot + 1)) + 1);
    vexotest::WriteFile(taken, "somebody else's\n", 0600);
    ASSERT_EQ(0, store::Replace(target_, "first\n", store::FileAttrs{}));
    EXPECT_EQ("somebody else's\n", vexotest::ReadFile(taken));
    ::unlink(taken.c_str());

    // Threads of two processes replace one file at once: every call works,
    // every read sees one writer's whole content, nothing is left beside.
    constexpr int kThreads = 4, kWrites = 150;
    // Returns how many replacements failed. Each thread writes its own name and 4000 more bytes,
    // so a mixed or cut file matches none of the expected texts.
    auto writers = [&](const std::string &who) {
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                const std::string content = who + std::to_string(t) + "\n" + std::string(4000, 'x') + "\n";
                for (int i = 0; i < kWrites; ++i) failed += store::Replace(target_, content, store::FileAttrs{}) != 0;
            });
        for (auto &th : threads) th.join();
        return failed.load();
    };
    // The fork comes before this process starts its threads, since a child gets only the calling
    // thread and could inherit a lock held by another. Both processes go on from the same memory,
    // so the process id has to keep their staging names apart.
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) ::_exit(writers("child") == 0 ? 0 : 1);
    // The reader may run before the first replacement, so the starting text counts as whole too.
    // With two processes of four threads that makes nine allowed texts.
    std::set<std::string> whole = {"first\n"};
    for (const char *who : {"child", "parent"})
        for (int t = 0; t < kThreads; ++t) whole.insert(who + std::to_string(t) + "\n" + std::string(4000, 'x') + "\n");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            std::string text;
            // A read that does not return 1 is skipped and counts neither as a read nor as torn.
            if (store::ReadWhole(target_, &text) != 1) continue;
            ++reads;
            if (!whole.count(text)) ++torn;
        }
    });
    EXPECT_EQ(0, writers("parent"));
    int status = 0;
    // The reader is stopped only after the other process has ended, so it runs beside the writers
    // of both.
    ASSERT_EQ(other, ::waitpid(other, &status, 0));
    done = true;
    reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a replacement in the other process failed";
    EXPECT_EQ(0, torn.load()) << "of " << reads.load() << " reads";
    EXPECT_EQ(std::set<std::string>{"a.conf"}, Entries(dir_));
}

TEST_F(FileStore, SweepRemovesOnlyTheStagingFilesOfDeadCallersOfThisUser) {
    // This process and its parent are both alive while the sweep runs, so files with their ids
    // have to stay.
    const pid_t dead = DeadPid(), self = ::getpid(), live = ::getppid();
    const std::string d = std::to_string(dead);
    vexotest::WriteFile(target_, "the file\n", 0644);
    vexotest::WriteFile(dir_ + "/b.conf", "another\n", 0644);
    struct Case {
        std::string name;
        // Changes the file after it was written: another owner, a second hard link, or a symbolic
        // link in its place. Null leaves a plain file of this user.
        std::function<void(const std::string &)> make;
        bool removed;
    } cases[] = {
        {"a.conf." + d + ".3", nullptr, true},
        {"a.conf." + d + ".3." + d + ".4", nullptr, true},  // the core's rewrite of a copy
        {"a.conf." + std::to_string(live) + ".5", nullptr, false},
        {"a.conf." + std::to_string(self) + ".6", nullptr, false},
        {"a.conf." + d + ".7", [](const std::string &p) { ASSERT_EQ(0, ::chown(p.c_str(), 65534, 65534)); }, false},
        {"a.conf." + d + ".8", [&](const std::string &p) { ASSERT_EQ(0, ::link(p.c_str(), (dir_ + "/hard").c_str())); },
         false},
        {"a.conf." + d + ".9",
         [](const std::string &p) {
             ::unlink(p.c_str());
             ASSERT_EQ(0, ::symlink("/etc/passwd", p.c_str()));
         },
         false},
        {"a.conf." + d, nullptr, false},
        {"a.conf." + d + ".x", nullptr, false},
        {"a.conf.bak", nullptr, false},
        {"a.conf." + d + ".06", nullptr, false},  // not as the store writes names
        {"a.conf.0" + d + ".6", nullptr, false},
        {"a.conf.99999999.1", nullptr, false},  // above any process id
        {"a.conf.20250601.1", nullptr, false},
        {"b.conf." + d + ".1", nullptr, false},  // not a file swept
    };
    for (const Case &c : cases) {
        const std::string p = dir_ + "/" + c.name;
        vexotest::WriteFile(p, "left\n", 0600);
        if (c.make) c.make(p);
    }
    // Only a.conf is handed over, so the leftover of b.conf stays although its process is dead.
    store::SweepStaging({target_});
    const std::set<std::string> now = Entries(dir_);
    // Present must equal not removed, so one comparison catches both a file left behind and one
    // wrongly deleted.
    for (const Case &c : cases) EXPECT_EQ(!c.removed, now.count(c.name) == 1) << c.name;
    EXPECT_EQ(1u, now.count("a.conf"));
    EXPECT_EQ("the file\n", vexotest::ReadFile(target_));
    // The next replacement of a file sweeps what killed writers left beside it.
    const std::string left = target_ + "." + d + ".11";
    // The sweep above has already run, so only the Replace that follows can remove this file.
    vexotest::WriteFile(left, "left\n", 0600);
    ASSERT_EQ(0, store::Replace(target_, "new\n", store::FileAttrs{}));
    EXPECT_FALSE(vexotest::PathExists(left));
    EXPECT_TRUE(vexotest::PathExists(dir_ + "/a.conf." + std::to_string(live) + ".5"));
}

TEST_F(FileStore, JoinRecoverySweepsTheStagingFilesOfDeadCallers) {
    // The next join, leave or reset removes what a killed one left beside
    // its files: the library's staging files and the core editor's
    // rewrites of them, and the suffix of earlier versions.
    vexotest::join::Appliance app;
    vexotest::MakeDirs("/usr/vexo/etc/private");
    const std::string d = std::to_string(DeadPid());
    const std::string live = "/etc/sssd/sssd.conf." + std::to_string(::getppid()) + ".1";
    // The names cover a plain staging file, a rewrite with two pid and number pairs, a file in
    // another directory, and the older suffix.
    const std::vector<std::string> left = {
        "/etc/sssd/sssd.conf." + d + ".1",
        "/usr/vexo/etc/private/ldap.secret." + d + ".2." + d + ".3",
        "/etc/nsswitch.conf." + d + ".4",
        std::string("/etc/sssd/sssd.conf") + vexo::join::kStagingSuffix + ".build",
    };
    for (const auto &p : left) vexotest::WriteFile(p, "left\n", 0600);
    vexotest::WriteFile(live, "live\n", 0600);
    {
        // The block ends the transaction before the checks, so they do not depend on whether the
        // sweep happens at its start, its commit or its end.
        vexo::join::Transaction t("reset");
        ASSERT_TRUE(t.Ok());
        t.Commit();
    }
    for (const auto &p : left) EXPECT_FALSE(vexotest::PathExists(p)) << p;
    EXPECT_TRUE(vexotest::PathExists(live));
    ::unlink(live.c_str());
}

TEST_F(FileStore, EditsThroughACopy) {
    struct Case {
        const char *name;
        const char *existing;  // nullptr: missing
        std::string expected;
    } cases[] = {
        {"a copy of the file, edited", "k 1\n", "k 1\nadded\n"},
        {"a missing file starts empty", nullptr, "added\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target_.c_str());
        if (c.existing) vexotest::WriteFile(target_, c.existing, 0644);
        store::StagedFile staged;
        // A missing file needs Begin, because BeginCopy fails when its source does not exist, as
        // the second half of this test shows.
        ASSERT_EQ(0, c.existing ? staged.BeginCopy(target_, target_.c_str()) : staged.Begin(target_));
        const std::string copy = staged.path();
        EXPECT_EQ(0u, copy.rfind(target_ + "." + std::to_string(::getpid()) + ".", 0)) << copy;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(copy.c_str(), &st));
        // Until the commit the copy is open to its owner only, although the target may be readable
        // by everybody.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        // The editor works on the path, not through the StagedFile, so Commit has to pick up what
        // now stands under that name.
        ASSERT_EQ(1, KELBCFileAddLine(copy.c_str(), nullptr, "added", 0));
        if (c.existing) {
            EXPECT_EQ(c.existing, vexotest::ReadFile(target_)) << "the file changed before the commit";
        }
        store::CommitOptions commit;
        // The mode is asked for explicitly, because the staging file has 0600 up to here.
        commit.setMode = true;
        commit.mode = 0644;
        ASSERT_EQ(0, staged.Commit(commit));
        EXPECT_EQ(c.expected, vexotest::ReadFile(target_));
        ASSERT_EQ(0, ::lstat(target_.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
        EXPECT_EQ(std::set<std::string>{"a.conf"}, Entries(dir_));
    }
    // A copy of what cannot be copied: a missing file, a FIFO (never waited
    // for), a directory. The copy stays, empty; abandoned, it goes.
    ASSERT_EQ(0, ::mkfifo((dir_ + "/fifo").c_str(), 0600));
    for (const std::string &from : {dir_ + "/missing", dir_ + "/fifo", dir_}) {
        SCOPED_TRACE(from);
        {
            // The inner block destroys the StagedFile without a commit, which has to remove the
            // copy before the entries are listed.
            store::StagedFile staged;
            EXPECT_EQ(-1, staged.BeginCopy(target_, from.c_str()));
            EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
            EXPECT_EQ("", vexotest::ReadFile(staged.path()));
        }
        EXPECT_EQ((std::set<std::string>{"a.conf", "fifo"}), Entries(dir_));
    }
}

// ---- the lock wait ---------------------------------------------------------------

std::atomic<int> g_handled{0};
// Runs inside a signal handler, so it does no more than raise an atomic counter.
void Handler(int) { ++g_handled; }

// Returns the number of the system call a thread of this process is blocked in, or -1 when it is
// running or cannot be read. A line that starts with 271 gives 271, which is ppoll on x86-64.
long SyscallOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    if (first.empty() || first == "running") return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

TEST_F(FileStore, LockWaitEndsAtItsDeadlineAndLosesNoSignal) {
    const std::string lock = dir_ + "/lock";
    vexo::UniqueFd holder(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder);
    ASSERT_EQ(0, ::flock(holder.get(), LOCK_EX));
    // An flock lock belongs to the open file description. A second open of the same file therefore
    // competes with the holder even inside one process, where a duplicated descriptor would share
    // the lock.
    vexo::UniqueFd mine(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(mine);

    // The deadline.
    store::LockWait wait;
    // The deadline is a point in time, not a duration. The holder keeps its lock, so nothing else
    // can end this wait.
    wait.deadline = Clock::now() + std::chrono::milliseconds(200);
    const auto t0 = Clock::now();
    EXPECT_EQ(store::LockResult::kTimedOut, store::WaitLock(mine.get(), LOCK_EX, wait));
    // t0 is taken just after the deadline was computed, so the measured time can fall slightly
    // short of 200 ms.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(195));

    // One signal, sent while the waiter pauses or tries: its handler runs
    // exactly once and, as asked, ends the wait or lets it go on.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = Handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));
    // The order matters: the second round releases the holder's lock and leaves it with the
    // waiter, so the first round, which needs a held lock, could not follow it.
    for (bool endOnSignal : {true, false}) {
        SCOPED_TRACE(endOnSignal ? "ends on a signal" : "goes on after a signal");
        g_handled = 0;
        // Two ids are handed over: pthread_kill needs the pthread_t, and the path in /proc needs
        // the kernel's thread id.
        std::promise<std::pair<pthread_t, pid_t>> self;
        auto call = std::async(std::launch::async, [&] {
            self.set_value({::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))});
            sigset_t before, after;
            sigemptyset(&before);
            sigemptyset(&after);
            ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
            store::LockWait w;
            w.deadline = Clock::now() + std::chrono::seconds(60);  // never reached: the events end it
            w.endOnSignal = endOnSignal;
            const store::LockResult r = store::WaitLock(mine.get(), LOCK_EX, w);
            ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
            // WaitLock may change the thread's signal mask while it waits, but has to return with
            // the mask it found, signal by signal.
            for (int sig = 1; sig < NSIG; ++sig)
                EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig))
                    << "signal " << sig << " mask not put back";
            return r;
        });
        const auto [waiter, tid] = self.get_future().get();
        while (SyscallOf(tid) != SYS_ppoll) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Sent only once the thread was seen in ppoll, so the signal meets a wait that has begun.
        ASSERT_EQ(0, ::pthread_kill(waiter, SIGUSR1));
        if (endOnSignal) {
            // The 50 seconds are shorter than the waiter's 60-second deadline, so a wait that
            // missed the signal shows up here and cannot pass by timing out.
            ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(50))) << "the signal was lost";
            EXPECT_EQ(store::LockResult::kInterrupted, call.get());
        } else {
            while (g_handled.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            // The handler has run and the lock is still held, so the call must still be waiting.
            // Only the unlock that follows lets it finish with kTaken.
            EXPECT_EQ(std::future_status::timeout, call.wait_for(std::chrono::milliseconds(50)));
            ASSERT_EQ(0, ::flock(holder.get(), LOCK_UN));
            ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(50)));
            EXPECT_EQ(store::LockResult::kTaken, call.get());
        }
        // Zero would mean a lost signal, two a handler run twice for one signal.
        EXPECT_EQ(1, g_handled.load());
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
