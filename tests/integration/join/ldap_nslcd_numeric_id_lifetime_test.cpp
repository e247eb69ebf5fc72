// The nslcd ID map keeps its stores and lock open between calls, and answers
// the mappings a process has read or assigned from memory. These tests show
// what that must never break: processes that alternate assignments and
// lookups leave a store that LMDB's own tools read back whole and that matches
// every number handed out; processes assigning while others look up known
// names never disagree; a forked child never shares its parent's lock,
// environment or remembered mappings; a store removed, replaced or grown by
// somebody else is seen at the next call, remembered mappings included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelbc_bdb.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox_check.h"
#include "vexoldap.h"

namespace {

constexpr char kPrivateDir[] = "/usr/vexo/etc/private";
constexpr char kUidStore[] = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr char kLockPath[] = "/run/vexo_nslcd_db.lock";

using Clock = std::chrono::steady_clock;

// "name number" lines, as the worker processes report them.
using Assignments = std::map<std::string, uint32_t>;

std::string NameOf(uint32_t n) {
    char buf[1024] = "";
    return VEXONslcdResolveRealUid(n, buf, sizeof buf) == 0 ? std::string(buf) : std::string("<none>");
}

// Child processes that report "name number" lines on a pipe each.
class Children {
public:
    // Starts `body(index, reportFd)` in `count` child processes; each exits
    // with what body returns.
    template <class Body>
    Children(int count, Body body) {
        for (int c = 0; c < count; ++c) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                ::_exit(body(c, fds[1]));
            }
            ::close(fds[1]);
            kids_.emplace_back(pid, fds[0]);
        }
    }
    // Every line they wrote; fails the test when a child does not exit 0.
    std::vector<std::string> Wait() {
        std::vector<std::string> lines;
        for (auto [pid, fd] : kids_) {
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        kids_.clear();
        return lines;
    }

private:
    std::vector<std::pair<pid_t, int>> kids_;
};

template <class Body>
std::vector<std::string> RunChildren(int count, Body body) {
    return Children(count, body).Wait();
}

bool Report(int fd, const std::string &name, uint32_t n) {
    const std::string line = name + " " + std::to_string(n) + "\n";
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Every reported name has one number and every number one name.
Assignments Collect(const std::vector<std::string> &lines) {
    Assignments byName;
    std::map<uint32_t, std::string> byNumber;
    for (const std::string &line : lines) {
        const size_t sp = line.rfind(' ');
        const std::string name = line.substr(0, sp);
        const uint32_t n = static_cast<uint32_t>(std::stoul(line.substr(sp + 1)));
        EXPECT_NE(0u, n) << name;
        auto [it, fresh] = byName.emplace(name, n);
        EXPECT_EQ(it->second, n) << name << " got two numbers";
        auto [jt, freshN] = byNumber.emplace(n, name);
        EXPECT_EQ(jt->second, name) << n << " given to two names";
    }
    return byName;
}

// The store read back by LMDB's own tools, from a copy (they would put a
// lock file beside it): mdb_stat's entry count and mdb_dump's records.
std::map<std::string, std::string> DumpWithLmdbTools(const std::string &store) {
    const std::string copy = "/tmp/idmap-check.bdb";
    vexotest::WriteFile(copy, vexotest::ReadFile(store), 0600);
    const auto stat = vexotest::RunProcess({"mdb_stat", "-n", copy});
    EXPECT_EQ(0, stat.status) << stat.err;
    const size_t at = stat.out.find("Entries: ");
    EXPECT_NE(std::string::npos, at) << stat.out;
    const long entries = at == std::string::npos ? -1 : std::stol(stat.out.substr(at + 9));

    const auto dump = vexotest::RunProcess({"mdb_dump", "-n", "-p", copy});
    EXPECT_EQ(0, dump.status) << dump.err;
    std::map<std::string, std::string> records;
    std::istringstream in(dump.out);
    std::string line;
    bool data = false;
    auto unescape = [](const std::string &s) {  // "\00" is the zero byte; printable text stays
        std::string out;
        for (size_t i = 1; i < s.size(); ++i) {  // one blank leads each line
            if (s[i] == '\\' && i + 2 < s.size() + 1 && s.compare(i, 3, "\\00") == 0) {
                i += 2;
                continue;
            }
            out += s[i];
        }
        return out;
    };
    while (std::getline(in, line)) {
        if (line == "HEADER=END") {
            data = true;
            continue;
        }
        if (line == "DATA=END") break;
        if (!data) continue;
        std::string value;
        if (!std::getline(in, value)) break;
        records[unescape(line)] = unescape(value);
    }
    EXPECT_EQ(entries, static_cast<long>(records.size()));
    ::unlink(copy.c_str());
    return records;
}

class NslcdLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        vexotest::RequireSandbox("the nslcd ID map lifetime test");
        vexotest::RemoveTree(kPrivateDir);
        vexotest::RemoveTree(kLockPath);
    }
};

TEST_F(NslcdLifetime, FourProcessesAlternatingLeaveAStoreThatReadsBackWhole) {
    // Each process keeps its store open for the whole run and alternates: a
    // new name of its own, then names of the others (known ones, or new ones
    // that two processes may assign at the same time).
    constexpr int kProcs = 4;
    const auto lines = RunChildren(kProcs, [](int c, int fd) {
        const auto end = Clock::now() + std::chrono::milliseconds(1500);
        for (int k = 0; Clock::now() < end || k < 200; ++k) {
            const std::string own = "cn=p" + std::to_string(c) + "-" + std::to_string(k);
            const uint32_t n = VEXONslcdResolveUidNumber(own.c_str());
            if (n == 0 || !Report(fd, own, n)) return 1;
            for (int other = 0; other < kProcs; ++other) {
                const std::string theirs = "cn=p" + std::to_string(other) + "-" + std::to_string(k / 2);
                const uint32_t m = VEXONslcdResolveUidNumber(theirs.c_str());
                if (m == 0 || !Report(fd, theirs, m)) return 1;
            }
            char buf[64] = "";
            if (VEXONslcdResolveRealUid(n, buf, sizeof buf) != 0 || own != buf) return 2;
        }
        return 0;
    });
    const Assignments all = Collect(lines);
    ASSERT_GE(all.size(), 4u * 200u);

    const auto records = DumpWithLmdbTools(kUidStore);
    EXPECT_EQ(all.size(), records.size());
    for (const auto &[name, n] : all) {
        auto it = records.find(std::to_string(n));
        ASSERT_NE(records.end(), it) << name << " " << n << " is not in the store";
        EXPECT_EQ(name, it->second);
    }
    // And through the library, in this process that opened nothing before.
    for (const auto &[name, n] : all) EXPECT_EQ(n, VEXONslcdResolveUidNumber(name.c_str())) << name;
}

// How many descriptors of this process are open on `path`.
int OpenDescriptorsOn(const std::string &path) {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        count += path == target;
    }
    return count;
}

TEST_F(NslcdLifetime, ForkedChildUsesNeitherItsParentsLockNorItsStore) {
    // The parent has its store and lock open. A child sharing the parent's
    // lock descriptor would hold "the same" lock as its parent, and both would
    // write at once; so both assign the same new names at the same time, in
    // opposite orders, and must agree on every number.
    ASSERT_NE(0u, VEXONslcdResolveUidNumber("cn=before-fork"));
    ASSERT_EQ(1, OpenDescriptorsOn(kLockPath));
    constexpr int kNames = 300;
    auto name = [](int i) { return "cn=forked-" + std::to_string(i); };
    Children kids(2, [&](int c, int fd) {
        for (int k = 0; k < kNames; ++k) {
            const int i = c == 0 ? k : kNames - 1 - k;
            const uint32_t n = VEXONslcdResolveUidNumber(name(i).c_str());
            if (n == 0 || !Report(fd, name(i), n)) return 1;
        }
        // Its own lock descriptor only: the parent's copy was closed.
        return OpenDescriptorsOn(kLockPath) == 1 ? 0 : 3;
    });
    // Meanwhile the parent itself, with its long-lived state.
    std::vector<std::string> mine;
    for (int k = 0; k < kNames; ++k) {
        const uint32_t n = VEXONslcdResolveUidNumber(name((k * 7) % kNames).c_str());
        ASSERT_NE(0u, n);
        mine.push_back(name((k * 7) % kNames) + " " + std::to_string(n));
    }
    std::vector<std::string> both = kids.Wait();
    both.insert(both.end(), mine.begin(), mine.end());
    const Assignments all = Collect(both);
    EXPECT_EQ(static_cast<size_t>(kNames), all.size());
    const auto records = DumpWithLmdbTools(kUidStore);
    EXPECT_EQ(static_cast<size_t>(kNames) + 1, records.size());
    for (const auto &[nm, n] : all) EXPECT_EQ(nm, NameOf(n));
}

TEST_F(NslcdLifetime, ForkedChildWhileAnotherThreadWorks) {
    // A fork while another thread of the parent is inside a call: the child
    // starts afresh and never waits on a lock that thread held at the fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own allocators are not fork-safe while another thread
    // allocates (the child can hang in the allocator's lock before reaching
    // the library); glibc's malloc is, so the normal build runs this test.
    GTEST_SKIP() << "fork beside an allocating thread is not safe under the sanitizers' allocators";
#endif
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int k = 0; !stop; ++k) VEXONslcdResolveUidNumber(("cn=busy-" + std::to_string(k % 50)).c_str());
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);
            const uint32_t n = VEXONslcdResolveUidNumber("cn=child");
            char buf[64] = "";
            ::_exit(n != 0 && VEXONslcdResolveRealUid(n, buf, sizeof buf) == 0 && std::string(buf) == "cn=child" ? 0
                                                                                                                 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
    stop = true;
    worker.join();
}

TEST_F(NslcdLifetime, StoresRemovedOrReplacedBetweenTwoLookupsAreOpenedAnew) {
    const uint32_t a = VEXONslcdResolveUidNumber("cn=first-store");
    const uint32_t g = VEXONslcdResolveGidNumber("cn=first-store");
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, g);

    // Removed (as a reset does): the next lookup makes a new store on disk,
    // not in the old file this process still had open.
    vexotest::RemoveTree(kPrivateDir);
    const uint32_t b = VEXONslcdResolveUidNumber("cn=second-store");
    ASSERT_NE(0u, b);
    KELBCBdb *db = KELBCBdbOpen(kUidStore, O_RDONLY, 0);
    ASSERT_NE(nullptr, db) << "no store was made on disk";
    const std::string key = std::to_string(b);
    void *pv = nullptr;
    size_t cb = 0;
    EXPECT_EQ(0, KELBCBdbGet(db, key.c_str(), key.size() + 1, &pv, &cb));
    KELBCBdbFree(pv);
    KELBCBdbClose(db);
    EXPECT_EQ("<none>", NameOf(a));  // the old store's record went with it
    char buf[64] = "untouched";
    EXPECT_EQ(-1, VEXONslcdResolveRealGid(g, buf, sizeof buf));  // no group store now
    EXPECT_STREQ("untouched", buf);

    // Replaced (a copy put back over it: another inode): lookups read the copy.
    const std::string saved = std::string(kPrivateDir) + "/saved.bdb";
    vexotest::WriteFile(saved, vexotest::ReadFile(kUidStore), 0600);
    const uint32_t c = VEXONslcdResolveUidNumber("cn=after-copy");
    ASSERT_NE(0u, c);
    EXPECT_EQ("cn=after-copy", NameOf(c));
    ASSERT_EQ(0, ::rename(saved.c_str(), kUidStore));
    EXPECT_EQ("<none>", NameOf(c));
    EXPECT_EQ("cn=second-store", NameOf(b));
    EXPECT_EQ(c, VEXONslcdResolveUidNumber("cn=after-copy"));  // recorded again, same first candidate
    EXPECT_EQ("cn=after-copy", NameOf(c));
}

TEST_F(NslcdLifetime, StoreGrownByAnotherProcessIsFollowed) {
    // This process maps the store while it is small; another process then
    // grows it far past that map. Every record must be readable here.
    ASSERT_NE(0u, VEXONslcdResolveUidNumber("cn=small"));
    const auto lines = RunChildren(1, [](int, int fd) {
        for (int k = 0; k < 3000; ++k) {
            const std::string nm = "cn=grown-" + std::to_string(k) + "-" + std::string(400, 'g');
            const uint32_t n = VEXONslcdResolveUidNumber(nm.c_str());
            if (n == 0 || !Report(fd, nm, n)) return 1;
        }
        return 0;
    });
    const Assignments all = Collect(lines);
    ASSERT_EQ(3000u, all.size());
    for (const auto &[nm, n] : all) {
        ASSERT_EQ(nm, NameOf(n));
        ASSERT_EQ(n, VEXONslcdResolveUidNumber(nm.c_str()));
    }
}

// Puts a store in place of the user store, as a restore would (a new file):
// number n recorded for `name` and nothing else.
void ReplaceStoreWith(uint32_t n, const std::string &name) {
    const std::string incoming = std::string(kPrivateDir) + "/incoming.bdb";
    ::unlink(incoming.c_str());
    KELBCBdb *db = KELBCBdbOpen(incoming.c_str(), O_RDWR | O_CREAT, 0);
    ASSERT_NE(nullptr, db);
    const std::string key = std::to_string(n);
    ASSERT_EQ(0, KELBCBdbSet(db, key.c_str(), key.size() + 1, name.c_str(), name.size() + 1));
    KELBCBdbClose(db);
    ASSERT_EQ(0, ::rename(incoming.c_str(), kUidStore));
}

TEST_F(NslcdLifetime, StoreReplacedByAnotherFileIsSeenAtOnceByRememberedMappings) {
    // Known to this process (assigned, and read back): both ways.
    const uint32_t a = VEXONslcdResolveUidNumber("cn=remembered");
    ASSERT_NE(0u, a);
    ASSERT_EQ("cn=remembered", NameOf(a));
    ASSERT_EQ(a, VEXONslcdResolveUidNumber("cn=remembered"));

    // Another store takes the path, where the same number belongs to another
    // name: the very next calls answer from it, not from memory.
    ReplaceStoreWith(a, "cn=someone-else");
    EXPECT_EQ("cn=someone-else", NameOf(a));
    const uint32_t again = VEXONslcdResolveUidNumber("cn=remembered");
    EXPECT_NE(0u, again);
    EXPECT_NE(a, again) << "a number of the old store was handed out of memory";
    EXPECT_EQ("cn=remembered", NameOf(again));

    // Removed: nothing is answered from memory either.
    vexotest::RemoveTree(kPrivateDir);
    char buf[64] = "untouched";
    EXPECT_EQ(-1, VEXONslcdResolveRealUid(again, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
}

TEST_F(NslcdLifetime, AssignersAndLookersOfKnownNamesNeverDisagree) {
    // 300 names known before; then two processes assign 400 new names each
    // (half of them shared, in opposite orders) while four processes look
    // the known names up again and again, both ways, and also look up the
    // new names as they come.
    constexpr int kKnown = 300, kNew = 400;
    auto known = [](int i) { return "cn=known-" + std::to_string(i); };
    auto fresh = [](int i) { return "cn=fresh-" + std::to_string(i); };
    std::vector<std::string> before;
    for (int i = 0; i < kKnown; ++i) {
        const uint32_t n = VEXONslcdResolveUidNumber(known(i).c_str());
        ASSERT_NE(0u, n);
        before.push_back(known(i) + " " + std::to_string(n));
    }
    const auto lines = RunChildren(6, [&](int c, int fd) {
        if (c < 2) {  // assigners
            for (int k = 0; k < kNew; ++k) {
                const int i = c == 0 ? k : (k < kNew / 2 ? kNew / 2 - 1 - k : k + kNew / 2);
                const uint32_t n = VEXONslcdResolveUidNumber(fresh(i).c_str());
                if (n == 0 || !Report(fd, fresh(i), n)) return 1;
            }
            return 0;
        }
        for (int round = 0; round < 6; ++round) {  // lookers
            for (int i = 0; i < kKnown; ++i) {
                const int j = (i * 7 + c + round) % kKnown;
                const uint32_t n = VEXONslcdResolveUidNumber(known(j).c_str());
                char buf[64] = "";
                if (n == 0 || VEXONslcdResolveRealUid(n, buf, sizeof buf) != 0 || known(j) != buf) return 2;
                if (!Report(fd, known(j), n)) return 1;
                if (i % 3 == 0) {
                    const int f = (i + round * 97 + c * 31) % (kNew + kNew / 2);
                    const uint32_t m = VEXONslcdResolveUidNumber(fresh(f).c_str());
                    if (m == 0 || !Report(fd, fresh(f), m)) return 1;
                }
            }
        }
        return 0;
    });
    std::vector<std::string> all = lines;
    all.insert(all.end(), before.begin(), before.end());
    const Assignments seen = Collect(all);  // one number per name, one name per number
    const auto records = DumpWithLmdbTools(kUidStore);
    EXPECT_EQ(seen.size(), records.size());
    for (const auto &[name, n] : seen) {
        auto it = records.find(std::to_string(n));
        ASSERT_NE(records.end(), it) << name;
        EXPECT_EQ(name, it->second);
    }
}

TEST_F(NslcdLifetime, ForkedChildNeverUsesItsParentsMappingsOfAReplacedStore) {
    const uint32_t a = VEXONslcdResolveUidNumber("cn=parents");
    ASSERT_NE(0u, a);
    ASSERT_EQ("cn=parents", NameOf(a));
    // Replaced after the parent remembered it, before the child starts; and
    // a child started before, which looks only after the replacement.
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    const pid_t early = ::fork();
    ASSERT_GE(early, 0);
    if (early == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(9);
        char buf[64] = "";
        if (VEXONslcdResolveRealUid(a, buf, sizeof buf) != 0 || std::string(buf) != "cn=replacement") ::_exit(1);
        const uint32_t n = VEXONslcdResolveUidNumber("cn=parents");
        ::_exit(n != 0 && n != a ? 0 : 2);
    }
    ::close(go[0]);
    ReplaceStoreWith(a, "cn=replacement");
    ASSERT_EQ(1, ::write(go[1], "g", 1));
    ::close(go[1]);
    const pid_t late = ::fork();
    ASSERT_GE(late, 0);
    if (late == 0) {
        char buf[64] = "";
        if (VEXONslcdResolveRealUid(a, buf, sizeof buf) != 0 || std::string(buf) != "cn=replacement") ::_exit(1);
        const uint32_t n = VEXONslcdResolveUidNumber("cn=parents");
        ::_exit(n != 0 && n != a ? 0 : 2);
    }
    for (pid_t pid : {early, late}) {
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (pid == early ? "early" : "late") << " child: status " << status
            << " (1: the parent's name of the number, 2: the parent's number of the name)";
    }
}

}  // namespace
