// The nslcd ID map against stores it must not trust as they are: damaged
// files (cut short, a meta page, a page number or a node length wrong, a
// record that holds no identifier) fail the call, never kill the caller and
// never give a guessed number; store paths that are links, pipes, another
// user's files or files others may open are refused like the lock file. And
// the bound of the memory of known mappings (VEXO_NSLCD_CACHE_ENTRIES).
//
// Every case runs in a child process of its own: a crash shows as a signal,
// and each child starts with nothing remembered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "kelbc_bdb.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using vexotest::Syslog;

constexpr char kPrivateDir[] = "/usr/vexo/etc/private";
constexpr char kUidStore[] = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr char kLockPath[] = "/run/vexo_nslcd_db.lock";
constexpr uint32_t kAbc = 293014822;  // first candidate of "abc"
constexpr size_t kPage = 4096;

// Runs body in a child process: its exit status, or minus the signal that
// ended it.
int InChild(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(120);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

std::string Name(int i) {
    std::string n = "uid=user" + std::to_string(i) + ",ou=people,dc=example,dc=com";
    if (i % 50 == 7) n += std::string(6000, 'x');  // a record on overflow pages
    return n;
}

// A healthy user store of "abc" and 300 more names (a tree of two levels,
// overflow pages, free pages), made by another process; its bytes.
std::string HealthyStore() {
    vexotest::RemoveTree(kPrivateDir);
    const int rc = InChild([] {
        if (VEXONslcdResolveUidNumber("abc") != kAbc) return 1;
        for (int i = 0; i < 300; ++i)
            if (VEXONslcdResolveUidNumber(Name(i).c_str()) == 0) return 2;
        return 0;
    });
    EXPECT_EQ(0, rc);
    return vexotest::ReadFile(kUidStore);
}

// Puts bytes in place of the store as a new file (as a restore would).
void PutStore(const std::string &bytes, mode_t mode = 0600) {
    vexotest::MakeDirs(kPrivateDir);
    const std::string tmp = std::string(kPrivateDir) + "/incoming";
    vexotest::WriteFile(tmp, bytes, mode);
    ::chmod(tmp.c_str(), mode);
    ASSERT_EQ(0, ::rename(tmp.c_str(), kUidStore));
}

uint64_t U64(const std::string &b, size_t off) {
    uint64_t v = 0;
    if (off + 8 <= b.size()) std::memcpy(&v, b.data() + off, 8);
    return v;
}
void SetU64(std::string &b, size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }
void SetU16(std::string &b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
void SetU32(std::string &b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }

// The newer meta page (LMDB's layout: the transaction id 144 bytes in).
size_t NewerMeta(const std::string &b) { return U64(b, kPage + 144) > U64(b, 144) ? kPage : 0; }
uint64_t MainRoot(const std::string &b) { return U64(b, NewerMeta(b) + 128); }
// The page of the main tree's first leaf (the root is a branch).
uint64_t FirstLeaf(const std::string &b) {
    const size_t root = MainRoot(b) * kPage;
    uint16_t ptr, lo, hi;
    std::memcpy(&ptr, &b[root + 16], 2);
    std::memcpy(&lo, &b[root + ptr], 2);
    std::memcpy(&hi, &b[root + ptr + 2], 2);
    return lo | (uint64_t{hi} << 16);
}

TEST(NslcdStore, DamagedStoresFailTheCallAndNeverKillTheCaller) {
    vexotest::RequireSandbox("the nslcd store test");
    vexotest::RemoveTree(kLockPath);
    const std::string healthy = HealthyStore();
    ASSERT_GT(healthy.size(), 20 * kPage);
    ASSERT_NE(0u, FirstLeaf(healthy));
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"cut in half", [](std::string &b) { b.resize(b.size() / 2); }},
        {"cut to one page", [](std::string &b) { b.resize(kPage); }},
        {"page size 0 in both meta pages",
         [](std::string &b) {
             SetU32(b, 40, 0);
             SetU32(b, kPage + 40, 0);
         }},
        {"last page past the end of the file",
         [](std::string &b) { SetU64(b, NewerMeta(b) + 136, b.size() / kPage + 9); }},
        {"main root on a meta page", [](std::string &b) { SetU64(b, NewerMeta(b) + 128, 1); }},
        {"main root past the last page", [](std::string &b) { SetU64(b, NewerMeta(b) + 128, b.size() / kPage + 3); }},
        {"a node offset past its page", [](std::string &b) { SetU16(b, MainRoot(b) * kPage + 16, kPage - 2); }},
        {"a value longer than its page",
         [](std::string &b) {
             const size_t leaf = FirstLeaf(b) * kPage;
             uint16_t ptr;
             std::memcpy(&ptr, &b[leaf + 16], 2);
             SetU16(b, leaf + ptr, 0xFFF0);
         }},
        {"a branch pointing at itself",
         [](std::string &b) {
             const uint64_t root = MainRoot(b);
             uint16_t ptr;
             std::memcpy(&ptr, &b[root * kPage + 16], 2);
             SetU16(b, root * kPage + ptr, static_cast<uint16_t>(root));
             SetU16(b, root * kPage + ptr + 2, 0);
         }},
        {"garbage",
         [](std::string &b) {
             std::mt19937 rng(11);
             for (char &c : b) c = static_cast<char>(rng());
         }},
    };
    for (const Case &c : cases) {
        std::string bytes = healthy;
        c.damage(bytes);
        PutStore(bytes);
        const int rc = InChild([] {
            Syslog::Clear();
            char buf[64] = "untouched";
            const uint32_t known = VEXONslcdResolveUidNumber("abc");
            const uint32_t fresh = VEXONslcdResolveUidNumber("cn=newcomer");
            const int reverse = VEXONslcdResolveRealUid(kAbc, buf, sizeof buf);
            if (known != 0 || fresh != 0) return 10;  // a number from a store that cannot be read
            if (reverse != -1 || std::strcmp(buf, "untouched") != 0) return 11;
            if (!Syslog::Contains("nslcd.uid.bdb is damaged and is not used")) return 12;
            return 0;
        });
        EXPECT_EQ(0, rc) << c.name << " (negative: killed by that signal; 10: a number, 11: a name, 12: no log)";
        // What the damage left is still there for the operator.
        EXPECT_TRUE(bytes == vexotest::ReadFile(kUidStore)) << c.name << ": the damaged store was changed";
    }
}

TEST(NslcdStore, RecordThatHoldsNoIdentifierIsNeverDecidedOn) {
    vexotest::RequireSandbox("the nslcd store test");
    vexotest::RemoveTree(kPrivateDir);
    vexotest::MakeDirs(kPrivateDir);
    // "abc"'s first candidate recorded with a value that is not an
    // identifier (no terminating zero, or one inside).
    for (const std::string &value : {std::string("abc"), std::string("ab\0c", 5), std::string()}) {
        ::unlink(kUidStore);
        KELBCBdb *db = KELBCBdbOpen(kUidStore, O_RDWR | O_CREAT, 0);
        ASSERT_NE(nullptr, db);
        const std::string key = std::to_string(kAbc);
        ASSERT_EQ(0, KELBCBdbSet(db, key.c_str(), key.size() + 1, value.data(), value.size()));
        KELBCBdbClose(db);
        const int rc = InChild([] {
            char buf[16] = "untouched";
            if (VEXONslcdResolveUidNumber("abc") != 0) return 1;
            if (VEXONslcdResolveRealUid(kAbc, buf, sizeof buf) != -1 || std::strcmp(buf, "untouched")) return 2;
            return Syslog::Count("nslcd.uid.bdb is damaged: the record of 293014822 holds no identifier") == 2 ? 0 : 3;
        });
        EXPECT_EQ(0, rc) << value.size();
    }
}

TEST(NslcdStore, StoreCutShortWhileOpenFailsTheNextCall) {
    vexotest::RequireSandbox("the nslcd store test");
    vexotest::RemoveTree(kLockPath);
    const std::string healthy = HealthyStore();
    PutStore(healthy);
    const int rc = InChild([&] {
        if (VEXONslcdResolveUidNumber(Name(1).c_str()) == 0) return 1;  // the store is open and mapped
        if (::truncate(kUidStore, static_cast<off_t>(healthy.size() / 2)) != 0) return 2;
        // Names not seen yet by this process go to the store: refused, no SIGBUS.
        for (int i = 100; i < 300; ++i)
            if (VEXONslcdResolveUidNumber(Name(i).c_str()) != 0) return 3;
        char buf[16];
        if (VEXONslcdResolveRealUid(kAbc, buf, sizeof buf) != -1) return 4;
        return 0;
    });
    EXPECT_EQ(0, rc) << "negative: killed by that signal";
}

TEST(NslcdStore, StorePathsThatOthersControlAreRefused) {
    vexotest::RequireSandbox("the nslcd store test");
    vexotest::RemoveTree(kLockPath);
    const std::string healthy = HealthyStore();
    const std::string elsewhere = "/run/idmap-elsewhere.bdb";
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *line;  // logged for each call; NULL: the store is used
        mode_t modeAfter;  // of the file at the path (0: none to look at)
    } cases[] = {
        {"a link to nowhere (a file would be made there)",
         [&] { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), kUidStore)); },
         "failed to open /usr/vexo/etc/private/nslcd.uid.bdb, Too many levels of symbolic links", 0},
        {"a link to a healthy store",
         [&] {
             vexotest::WriteFile(elsewhere, healthy, 0600);
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), kUidStore));
         },
         "failed to open /usr/vexo/etc/private/nslcd.uid.bdb, Too many levels of symbolic links", 0},
        {"another user's store open to everybody",
         [&] {
             PutStore(healthy, 0666);
             ASSERT_EQ(0, ::chown(kUidStore, 65534, 65534));
         },
         "refusing store /usr/vexo/etc/private/nslcd.uid.bdb: owned by user 65534", 0666},
        {"another user's owner-only store",
         [&] {
             PutStore(healthy, 0600);
             ASSERT_EQ(0, ::chown(kUidStore, 65534, 65534));
         },
         "refusing store /usr/vexo/etc/private/nslcd.uid.bdb: owned by user 65534", 0600},
        {"a pipe", [&] { ASSERT_EQ(0, ::mkfifo(kUidStore, 0600)); },
         "refusing store /usr/vexo/etc/private/nslcd.uid.bdb: not a regular file", 0},
        {"the caller's own store open to everybody (made owner-only, then used)", [&] { PutStore(healthy, 0666); },
         nullptr, 0600},
    };
    for (const Case &c : cases) {
        vexotest::RemoveTree(kPrivateDir);
        vexotest::MakeDirs(kPrivateDir);
        ::unlink(elsewhere.c_str());
        c.make();
        const std::string line = c.line ? c.line : "";
        const int rc = InChild([&] {
            char buf[64] = "untouched";
            const uint32_t n = VEXONslcdResolveUidNumber("abc");
            const uint32_t fresh = VEXONslcdResolveUidNumber("cn=newcomer");
            const int reverse = VEXONslcdResolveRealUid(kAbc, buf, sizeof buf);
            if (line.empty()) return n == kAbc && fresh != 0 && reverse == 0 && std::strcmp(buf, "abc") == 0 ? 0 : 1;
            if (n != 0 || fresh != 0 || reverse != -1 || std::strcmp(buf, "untouched") != 0) return 2;
            return Syslog::Count(line) == 3 ? 0 : 3;
        });
        EXPECT_EQ(0, rc) << c.name << " (1: not used, 2: used, 3: not logged)";
        struct stat st {};
        if (c.modeAfter) {
            ASSERT_EQ(0, ::lstat(kUidStore, &st)) << c.name;
            EXPECT_EQ(c.modeAfter, st.st_mode & 07777) << c.name;
        }
        if (c.line && std::string(c.name).rfind("a link", 0) == 0) {
            // The link was not followed: nothing made or changed at its target.
            if (std::string(c.name) == "a link to nowhere (a file would be made there)")
                EXPECT_FALSE(vexotest::PathExists(elsewhere)) << c.name;
            else
                EXPECT_TRUE(healthy == vexotest::ReadFile(elsewhere)) << c.name << ": the link's target was changed";
        }
    }
    ::unlink(elsewhere.c_str());
}

// Holds the ID map's lock from another open file, as another process would.
struct HeldLock {
    HeldLock() : fd(::open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    ~HeldLock() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool locked = false;
};

// Whether a number lookup of szId in this process needs the lock, which
// another process holds: it is still waiting after 300 ms (one answered from
// memory returns at once, lock or not). The lookup finishes once the lock is
// free; *pending holds its result.
bool NeedsTheLock(const std::string &id, std::future<uint32_t> *pending) {
    *pending = std::async(std::launch::async, [&id] { return VEXONslcdResolveUidNumber(id.c_str()); });
    return pending->wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
}

TEST(NslcdStore, KnownMappingsAreBoundedAndTheOldestGoFirst) {
    vexotest::RequireSandbox("the nslcd store test");
    vexotest::RemoveTree(kPrivateDir);
    vexotest::RemoveTree(kLockPath);
    struct Case {
        const char *setting;  // VEXO_NSLCD_CACHE_ENTRIES, NULL: unset
        int kept;             // of the 10 names looked up, how many (the last ones) are kept
        bool logged;          // the setting is refused in the log
    } cases[] = {
        {"4", 4, false}, {"0", 0, false}, {nullptr, 10, false}, {"lots", 10, true}, {"99999999999", 10, true},
    };
    for (const Case &c : cases) {
        // The parent takes the lock when the child has looked its names up,
        // and lets go when the child has tried them all.
        int toParent[2], toChild[2];
        ASSERT_EQ(0, ::pipe(toParent));
        ASSERT_EQ(0, ::pipe(toChild));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(120);
            if (c.setting)
                ::setenv("VEXO_NSLCD_CACHE_ENTRIES", c.setting, 1);
            else
                ::unsetenv("VEXO_NSLCD_CACHE_ENTRIES");
            std::vector<std::string> names;
            uint32_t numbers[10];
            for (int i = 0; i < 10; ++i) {
                names.push_back("cn=bound-" + std::to_string(i));
                if ((numbers[i] = VEXONslcdResolveUidNumber(names[i].c_str())) == 0) ::_exit(1);
            }
            char ch = 'l';
            if (::write(toParent[1], &ch, 1) != 1 || ::read(toChild[0], &ch, 1) != 1) ::_exit(2);
            int rc = 0;
            std::vector<std::future<uint32_t>> waiting(10);
            for (int i = 0; i < 10; ++i) {
                const bool kept = i >= 10 - c.kept;
                if (NeedsTheLock(names[i], &waiting[i]) == kept) rc = 10 + i;
            }
            if (::write(toParent[1], &ch, 1) != 1) ::_exit(3);
            for (int i = 0; i < 10; ++i)
                if (waiting[i].get() != numbers[i]) rc = 30 + i;
            const bool logged = Syslog::Contains("VEXO_NSLCD_CACHE_ENTRIES is not a number from 0 to 16777216");
            if (logged != c.logged) rc = 40;
            ::_exit(rc);
        }
        char ch;
        ASSERT_EQ(1, ::read(toParent[0], &ch, 1));
        {
            HeldLock held;
            ASSERT_TRUE(held.locked);
            ASSERT_EQ(1, ::write(toChild[1], "g", 1));
            ASSERT_EQ(1, ::read(toParent[0], &ch, 1));
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (c.setting ? c.setting : "unset") << ": status " << status
            << " (10+i: name i answered against the bound, 30+i: a wrong number, 40: the log)";
        for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
    }
}

}  // namespace
