// nslcd numeric ID map against its real stores and lock file (inside the
// sandbox the fixed paths are private): the first number, the records, the
// reverse lookup, the lock, the failure results and their log lines, and the
// key/value store underneath.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "kelbc_bdb.h"
#include "kelbc_error.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

constexpr char kPrivateDir[] = "/usr/vexo/etc/private";
constexpr char kUidStore[] = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr char kGidStore[] = "/usr/vexo/etc/private/nslcd.gid.bdb";
constexpr char kLockPath[] = "/run/vexo_nslcd_db.lock";
constexpr uint32_t kAbc = 293014822;  // first candidate of "abc"

bool LogHas(const std::string &pattern) {
    const std::regex re(pattern);
    for (const auto &line : vexotest::Syslog::Lines())
        if (std::regex_match(line.text, re)) return true;
    return false;
}

// The record stored under a number, read straight from a store.
struct Record {
    bool found = false;
    std::string value;  // every byte, a terminating zero included
};

Record ReadRecord(const char *store, const std::string &key) {
    Record r;
    KELBCBdb *db = KELBCBdbOpen(store, O_RDONLY, 0);
    if (!db) return r;
    void *pv = nullptr;
    size_t cb = 0;
    if (KELBCBdbGet(db, key.c_str(), key.size() + 1, &pv, &cb) == 0) {
        r.found = true;
        r.value.assign(static_cast<const char *>(pv), cb);
    }
    KELBCBdbFree(pv);
    KELBCBdbClose(db);
    return r;
}

// Holds the lock file the way every operation does.
class HeldLock {
public:
    HeldLock() : fd_(::open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) locked_ = ::flock(fd_, LOCK_EX) == 0;
    }
    ~HeldLock() { Release(); }
    bool locked() const { return locked_; }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

class NslcdIdMap : public ::testing::Test {
protected:
    void SetUp() override {
        vexotest::RequireSandbox("the nslcd ID map test");
        vexotest::RemoveTree(kPrivateDir);
        vexotest::MakeDirs(kPrivateDir);
        ::chmod(kPrivateDir, 0700);
        vexotest::RemoveTree(kLockPath);
        vexotest::Syslog::Clear();
    }
};

TEST_F(NslcdIdMap, FirstLookupRecordsDecimalKeyAndIdentifierWithZeroBytes) {
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    const Record r = ReadRecord(kUidStore, std::to_string(kAbc));
    ASSERT_TRUE(r.found);
    EXPECT_EQ(std::string("abc", 4), r.value);

    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    char buf[64] = "";
    EXPECT_EQ(0, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    EXPECT_TRUE(vexotest::Syslog::Lines().empty()) << vexotest::Syslog::Dump();

    // The lock file is left behind, owner-only: no other user can open it
    // and so hold up every ID lookup.
    struct stat st {};
    ASSERT_EQ(0, ::stat(kLockPath, &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(::geteuid(), st.st_uid);
}

TEST_F(NslcdIdMap, UserAndGroupStoresAreIndependent) {
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    EXPECT_FALSE(vexotest::PathExists(kGidStore));
    EXPECT_EQ(kAbc, VEXONslcdResolveGidNumber("abc"));
    const uint32_t gid = VEXONslcdResolveGidNumber("staff");
    ASSERT_NE(0u, gid);

    char buf[64] = "untouched";
    EXPECT_EQ(-1, VEXONslcdResolveRealUid(gid, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(0, VEXONslcdResolveRealGid(gid, buf, sizeof buf));
    EXPECT_STREQ("staff", buf);
    EXPECT_EQ(0, VEXONslcdResolveRealGid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    EXPECT_FALSE(ReadRecord(kUidStore, std::to_string(gid)).found);
}

TEST_F(NslcdIdMap, ReverseLookupCutsToTheBuffer) {
    const uint32_t n = VEXONslcdResolveUidNumber("abcdef");
    ASSERT_NE(0u, n);
    const struct {
        size_t cb;
        const char *expected;
    } cases[] = {{1, ""}, {3, "ab"}, {6, "abcde"}, {7, "abcdef"}, {64, "abcdef"}};
    for (const auto &c : cases) {
        char buf[80];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(0, VEXONslcdResolveRealUid(n, buf, c.cb)) << c.cb;
        EXPECT_STREQ(c.expected, buf) << c.cb;
        EXPECT_EQ('X', buf[c.cb]) << "wrote past the buffer of " << c.cb;
    }
}

TEST_F(NslcdIdMap, ReverseLookupOfUnknownNumberOrMissingStoreFailsUntouched) {
    char buf[16] = "untouched";
    // No store yet: refused, logged, and the store is not created.
    EXPECT_EQ(-1, VEXONslcdResolveRealGid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
    EXPECT_FALSE(vexotest::PathExists(kGidStore));
    EXPECT_TRUE(LogHas(R"(ldap_nslcd_numeric_id\.c:\d+ KELBCBdbOpen\(/usr/vexo/etc/private/nslcd\.gid\.bdb\) )"
                       R"(failed\. \[0x0900 bdb\.cpp:\d+\])"))
        << vexotest::Syslog::Dump();

    ASSERT_EQ(kAbc, VEXONslcdResolveGidNumber("abc"));
    vexotest::Syslog::Clear();
    for (uint32_t n : {kAbc + 1, 0u, 4294967295u}) {
        EXPECT_EQ(-1, VEXONslcdResolveRealGid(n, buf, sizeof buf)) << n;
        EXPECT_STREQ("untouched", buf);
    }
    EXPECT_TRUE(vexotest::Syslog::Lines().empty()) << vexotest::Syslog::Dump();
}

TEST_F(NslcdIdMap, FirstLookupCreatesThePrivateDirectoryAndStore) {
    vexotest::RemoveTree("/usr/vexo");
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(kPrivateDir, &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(kUidStore, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(ReadRecord(kUidStore, std::to_string(kAbc)).found);
    // A single file: no lock file or directory beside it.
    EXPECT_FALSE(vexotest::PathExists(std::string(kUidStore) + "-lock"));
}

TEST_F(NslcdIdMap, StoreThatCannotBeOpenedGivesNoNumber) {
    // Never the first candidate unrecorded: another name may hold it, or
    // this name may have been moved past a collision.
    ASSERT_EQ(0, ::mkdir(kUidStore, 0700));
    EXPECT_EQ(0u, VEXONslcdResolveUidNumber("abc"));
    EXPECT_TRUE(LogHas(R"(ldap_nslcd_numeric_id\.c:\d+ refusing store /usr/vexo/etc/private/nslcd\.uid\.bdb: )"
                       R"(not a regular file)"))
        << vexotest::Syslog::Dump();
    char buf[16] = "untouched";
    EXPECT_EQ(-1, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
}

TEST_F(NslcdIdMap, LockFileThatCannotBeOpenedFailsEveryOperation) {
    ASSERT_EQ(0, ::mkdir(kLockPath, 0755));
    char buf[16] = "untouched";
    EXPECT_EQ(0u, VEXONslcdResolveUidNumber("abc"));
    EXPECT_EQ(0u, VEXONslcdResolveGidNumber("abc"));
    EXPECT_EQ(-1, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf));
    EXPECT_EQ(-1, VEXONslcdResolveRealGid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(4u, vexotest::Syslog::Count("failed to open /run/vexo_nslcd_db.lock, Is a directory"))
        << vexotest::Syslog::Dump();
    EXPECT_TRUE(LogHas(R"(ldap_nslcd_numeric_id\.c:\d+ failed to open /run/vexo_nslcd_db\.lock, Is a directory)"));
    // Nothing was opened without the lock.
    EXPECT_FALSE(vexotest::PathExists(kUidStore));
    EXPECT_FALSE(vexotest::PathExists(kGidStore));
}

// The number another process assigns to szId (this one has not seen it).
uint32_t AssignedElsewhere(const char *szId) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const uint32_t n = VEXONslcdResolveUidNumber(szId);
        ::_exit(::write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    ::close(fds[1]);
    uint32_t n = 0;
    if (::read(fds[0], &n, sizeof n) != sizeof n) n = 0;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return n;
}

TEST_F(NslcdIdMap, EveryOperationWaitsForTheLockBeforeOpeningTheStore) {
    HeldLock held;
    ASSERT_TRUE(held.locked());
    auto number = std::async(std::launch::async, [] { return VEXONslcdResolveUidNumber("abc"); });
    EXPECT_EQ(std::future_status::timeout, number.wait_for(std::chrono::milliseconds(300)));
    EXPECT_FALSE(vexotest::PathExists(kUidStore)) << "the store was opened without the lock";
    held.Release();
    EXPECT_EQ(kAbc, number.get());

    // A number this process has not seen yet goes to the store, after the lock.
    const uint32_t other = AssignedElsewhere("cn=other");
    ASSERT_NE(0u, other);
    HeldLock again;
    ASSERT_TRUE(again.locked());
    auto name = std::async(std::launch::async, [other] {
        char buf[16] = "";
        return VEXONslcdResolveRealUid(other, buf, sizeof buf) == 0 ? std::string(buf) : std::string("-1");
    });
    EXPECT_EQ(std::future_status::timeout, name.wait_for(std::chrono::milliseconds(300)));
    // What this process has read or assigned is answered without the lock.
    char buf[16] = "";
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    EXPECT_EQ(0, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    again.Release();
    EXPECT_EQ("cn=other", name.get());
}

TEST_F(NslcdIdMap, LockFileIsOpenedAnewByEveryOperation) {
    ASSERT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    ASSERT_EQ(0, ::unlink(kLockPath));
    // A holder of a fresh lock file excludes the next operation: it does not
    // keep using a descriptor of the removed one.
    HeldLock held;
    ASSERT_TRUE(held.locked());
    auto number = std::async(std::launch::async, [] { return VEXONslcdResolveUidNumber("cn=new-one"); });
    EXPECT_EQ(std::future_status::timeout, number.wait_for(std::chrono::milliseconds(300)));
    held.Release();
    EXPECT_NE(0u, number.get());
}

TEST_F(NslcdIdMap, BadArgumentsAreRefusedBeforeTheLock) {
    HeldLock held;  // an operation that tried to lock would wait here
    ASSERT_TRUE(held.locked());
    auto refused = std::async(std::launch::async, [] {
        KELBCErrSetEx(0x4242, "sentinel", 7);  // the core error is per thread
        char buf[8] = "";
        std::vector<long> r;
        r.push_back(VEXONslcdResolveUidNumber(nullptr));
        r.push_back(VEXONslcdResolveGidNumber(nullptr));
        r.push_back(VEXONslcdResolveRealUid(kAbc, nullptr, 8));
        r.push_back(VEXONslcdResolveRealUid(kAbc, buf, 0));
        r.push_back(VEXONslcdResolveRealGid(kAbc, nullptr, 8));
        r.push_back(VEXONslcdResolveRealGid(kAbc, buf, 0));
        r.push_back(KELBCErrGet());
        return r;
    });
    const bool done = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.Release();
    ASSERT_TRUE(done) << "a call with bad arguments waited for the lock";
    EXPECT_EQ((std::vector<long>{0, 0, -1, -1, -1, -1, 0x4242}), refused.get());

    const char *expected[] = {
        "NULL != szRealUid", "NULL != szRealGid", "NULL != szRealUid",
        "0 < cbRealUid",     "NULL != szRealGid", "0 < cbRealGid",
    };
    const auto lines = vexotest::Syslog::Lines();
    ASSERT_EQ(6u, lines.size()) << vexotest::Syslog::Dump();
    for (size_t i = 0; i < 6; ++i) {
        const std::regex re(std::string(R"(ldap_nslcd_numeric_id\.c:\d+ Invaild Argument \()") + expected[i] +
                            R"(\)=\[0\]\n)");
        EXPECT_TRUE(std::regex_match(lines[i].text, re)) << lines[i].text;
        EXPECT_EQ(LOG_ERR, LOG_PRI(lines[i].priority));
    }
    EXPECT_FALSE(vexotest::PathExists(kUidStore));
}

// A store on a nearly full file system: the record cannot be written.
class NslcdIdMapFullDisk : public NslcdIdMap {
protected:
    void SetUp() override {
        NslcdIdMap::SetUp();
        ASSERT_EQ(0, ::mount("nslcd-full", kPrivateDir, "tmpfs", 0, "size=96k,mode=0700")) << std::strerror(errno);
        mounted_ = true;
    }
    // Detached: the process keeps the store it used open (and so its file
    // system busy); the next call finds another file at the path and
    // opens that one.
    void TearDown() override {
        if (mounted_) ::umount2(kPrivateDir, MNT_DETACH);
    }
    bool mounted_ = false;
};

TEST_F(NslcdIdMapFullDisk, RecordThatCannotBeStoredGivesZeroAndKeepsTheStore) {
    const uint32_t first = VEXONslcdResolveUidNumber("first");
    ASSERT_NE(0u, first);
    // Long identifiers fill the file system within a few records.
    std::string failed;
    for (int i = 0; i < 200 && failed.empty(); ++i) {
        std::string id = "long" + std::to_string(i) + std::string(6000, 'x');
        if (VEXONslcdResolveUidNumber(id.c_str()) == 0) failed = id;
    }
    ASSERT_FALSE(failed.empty()) << "the file system never filled up";
    EXPECT_TRUE(LogHas(R"(ldap_nslcd_numeric_id\.c:\d+ KELBCBdbSet\(/usr/vexo/etc/private/nslcd\.uid\.bdb\) )"
                       R"(failed \[0x0B00 bdb\.cpp:\d+\])"))
        << vexotest::Syslog::Dump();
    EXPECT_EQ(0u, VEXONslcdResolveUidNumber(failed.c_str())) << "a number was handed out unrecorded";
    // What was stored before is intact.
    EXPECT_EQ(first, VEXONslcdResolveUidNumber("first"));
    char buf[16] = "";
    EXPECT_EQ(0, VEXONslcdResolveRealUid(first, buf, sizeof buf));
    EXPECT_STREQ("first", buf);
}

// The store's directory made read-only (a read-only bind mount over it).
class NslcdIdMapReadOnly : public NslcdIdMap {
protected:
    void MakeReadOnly() {
        ASSERT_EQ(0, ::mount(kPrivateDir, kPrivateDir, nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        mounted_ = true;
        ASSERT_EQ(0, ::mount(nullptr, kPrivateDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr))
            << std::strerror(errno);
    }
    // Detached: the process keeps the store it used open (and so its file
    // system busy); the next call finds another file at the path and
    // opens that one.
    void TearDown() override {
        if (mounted_) ::umount2(kPrivateDir, MNT_DETACH);
    }
    bool mounted_ = false;
};

TEST_F(NslcdIdMapReadOnly, StoreThatCannotBeWrittenStillAnswersKnownIdentifiers) {
    // The store is made by another process: this one then meets it only
    // through the read-only mount (a store it had open for writing before
    // would keep its writable descriptor, as a file system with files open
    // for writing cannot be made read-only either).
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(VEXONslcdResolveUidNumber("abc") == kAbc ? 0 : 1);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    MakeReadOnly();
    vexotest::Syslog::Clear();
    EXPECT_EQ(kAbc, VEXONslcdResolveUidNumber("abc"));
    char buf[16] = "";
    EXPECT_EQ(0, VEXONslcdResolveRealUid(kAbc, buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    EXPECT_TRUE(vexotest::Syslog::Lines().empty()) << vexotest::Syslog::Dump();
    // A new identifier cannot be recorded, so it gets no number.
    EXPECT_EQ(0u, VEXONslcdResolveUidNumber("newcomer"));
    EXPECT_TRUE(LogHas(R"(ldap_nslcd_numeric_id\.c:\d+ KELBCBdbSet\(/usr/vexo/etc/private/nslcd\.uid\.bdb\) )"
                       R"(failed \[0x0B00 bdb\.cpp:\d+\])"))
        << vexotest::Syslog::Dump();
    // A store that does not exist cannot be created there: no number.
    EXPECT_EQ(0u, VEXONslcdResolveGidNumber("abc"));
    EXPECT_TRUE(LogHas(R"(ldap_nslcd_numeric_id\.c:\d+ KELBCBdbOpen\(/usr/vexo/etc/private/nslcd\.gid\.bdb\) )"
                       R"(failed \[0x0900 bdb\.cpp:\d+\])"))
        << vexotest::Syslog::Dump();
}

// The key/value store of the core library, on its own.
class KeyValueStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("bdb");
        path_ = dir_ + "/store.bdb";
    }
    void TearDown() override { vexotest::RemoveTree(dir_); }
    std::string dir_, path_;
};

TEST_F(KeyValueStore, OpenRefusesBadFlagsAndNeverCreatesWithoutCreate) {
    const struct {
        int flags;
        int code;
    } cases[] = {
        {O_RDONLY, KELBC_ERR_OPEN},          {O_RDWR, KELBC_ERR_OPEN},
        {O_RDONLY | O_CREAT, KELBC_ERR_ARG}, {O_RDWR | O_CREAT | O_TRUNC, KELBC_ERR_ARG},
        {O_RDWR | O_APPEND, KELBC_ERR_ARG},  {O_ACCMODE, KELBC_ERR_ARG},
    };
    for (const auto &c : cases) {
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(nullptr, KELBCBdbOpen(path_.c_str(), c.flags, 0)) << c.flags;
        EXPECT_EQ(c.code, KELBCErrGet()) << c.flags;
        EXPECT_FALSE(vexotest::PathExists(path_)) << c.flags;
    }
    EXPECT_EQ(nullptr, KELBCBdbOpen(nullptr, O_RDWR | O_CREAT, 0));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    EXPECT_EQ(nullptr, KELBCBdbOpen((dir_ + "/missing/store.bdb").c_str(), O_RDWR | O_CREAT, 0));
    EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
    EXPECT_EQ(0, KELBCBdbClose(nullptr));
    KELBCBdbFree(nullptr);
}

TEST_F(KeyValueStore, RecordsAreBytesAndSurviveReopening) {
    KELBCBdb *db = KELBCBdbOpen(path_.c_str(), O_RDWR | O_CREAT, 0640);
    ASSERT_NE(nullptr, db);
    const std::string binKey("k\0ey", 4), binValue("v\0a\0l", 5), big(1 << 20, 'b');
    ASSERT_EQ(0, KELBCBdbSet(db, binKey.data(), binKey.size(), binValue.data(), binValue.size()));
    ASSERT_EQ(0, KELBCBdbSet(db, "k", 1, "first", 5));
    ASSERT_EQ(0, KELBCBdbSet(db, "k", 1, "second", 6));  // replaced
    ASSERT_EQ(0, KELBCBdbSet(db, "empty", 5, nullptr, 0));
    ASSERT_EQ(0, KELBCBdbSet(db, "big", 3, big.data(), big.size()));
    EXPECT_EQ(0, KELBCBdbClose(db));

    struct stat st {};
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07137) << "mode beyond 0640";

    db = KELBCBdbOpen(path_.c_str(), O_RDONLY, 0);
    ASSERT_NE(nullptr, db);
    const struct {
        std::string key, value;
    } expected[] = {{binKey, binValue}, {"k", "second"}, {"empty", ""}, {"big", big}};
    for (const auto &e : expected) {
        void *pv = nullptr;
        size_t cb = 99;
        ASSERT_EQ(0, KELBCBdbGet(db, e.key.data(), e.key.size(), &pv, &cb)) << e.key;
        EXPECT_EQ(e.value, std::string(static_cast<char *>(pv), cb)) << e.key;
        EXPECT_EQ('\0', static_cast<char *>(pv)[cb]) << "value not terminated";
        KELBCBdbFree(pv);
    }
    void *pv = reinterpret_cast<void *>(1);
    size_t cb = 99;
    EXPECT_EQ(-1, KELBCBdbGet(db, "absent", 6, &pv, &cb));
    EXPECT_EQ(KELBC_ERR_NOKEY, KELBCErrGet());
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(0u, cb);
    EXPECT_EQ(-1, KELBCBdbSet(db, "k", 1, "x", 1));  // read-only handle
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    EXPECT_EQ(-1, KELBCBdbGet(db, "k", 0, &pv, &cb));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    const std::string longKey(512, 'k');
    EXPECT_EQ(-1, KELBCBdbGet(db, longKey.data(), longKey.size(), &pv, &cb));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    KELBCBdbClose(db);
}

// Descriptors of this process open on `path`, with their close-on-exec flag.
std::vector<std::pair<int, bool>> DescriptorsOn(const std::string &path) {
    std::vector<std::pair<int, bool>> out;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) out.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return out;
}

TEST_F(KeyValueStore, NoDescriptorOfAStoreReachesAChild) {
    for (int flags : {O_RDWR | O_CREAT, O_RDWR, O_RDONLY}) {
        KELBCBdb *db = KELBCBdbOpen(path_.c_str(), flags, 0);
        ASSERT_NE(nullptr, db) << flags;
        if (flags != O_RDONLY) {
            ASSERT_EQ(0, KELBCBdbSet(db, "k", 1, "v", 1));
        }
        const auto fds = DescriptorsOn(path_);
        EXPECT_FALSE(fds.empty());
        for (auto [fd, cloexec] : fds) EXPECT_TRUE(cloexec) << "descriptor " << fd << " after flags " << flags;
        KELBCBdbClose(db);
        EXPECT_TRUE(DescriptorsOn(path_).empty()) << "closing the store left a descriptor open";
    }
}

TEST_F(KeyValueStore, GrowsPastItsFirstMap) {
    // More data than the first map holds, written through one handle and
    // read back through a new one.
    const std::string value(1 << 20, 'v');
    KELBCBdb *db = KELBCBdbOpen(path_.c_str(), O_RDWR | O_CREAT, 0);
    ASSERT_NE(nullptr, db);
    const int n = 80;
    for (int i = 0; i < n; ++i) {
        const std::string key = std::to_string(i);
        ASSERT_EQ(0, KELBCBdbSet(db, key.data(), key.size(), value.data(), value.size())) << i;
    }
    KELBCBdbClose(db);
    db = KELBCBdbOpen(path_.c_str(), O_RDWR, 0);
    ASSERT_NE(nullptr, db);
    for (int i : {0, n - 1}) {
        const std::string key = std::to_string(i);
        void *pv = nullptr;
        size_t cb = 0;
        ASSERT_EQ(0, KELBCBdbGet(db, key.data(), key.size(), &pv, &cb)) << i;
        EXPECT_EQ(value.size(), cb);
        KELBCBdbFree(pv);
    }
    ASSERT_EQ(0, KELBCBdbSet(db, "one more", 8, value.data(), value.size()));
    KELBCBdbClose(db);
}

}  // namespace
