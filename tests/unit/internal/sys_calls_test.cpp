// The system-call table: every entry starts as the system's function, can be
// replaced by name or by its typed setter, and is put back by nullptr or
// ResetAll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "internal/sys_calls.h"
#include "internal/unique_fd.h"

namespace {

namespace sys = vexo::sys;

// Goes up only when the replacement below runs, so an unchanged count shows that a call went to
// the system's function. It outlives a single test, which is why SetUp zeroes it.
int g_unlinks = 0;
int CountingUnlink(const char *) {
    ++g_unlinks;
    errno = EROFS;
    return -1;
}
// Opening /dev/null normally succeeds, so a failure with EMFILE can only come from this
// replacement.
int RefusingOpen(const char *, int, mode_t) {
    errno = EMFILE;
    return -1;
}

class SysCalls : public ::testing::Test {
protected:
    void SetUp() override { g_unlinks = 0; }
    // The table is shared by the whole process. Resetting it here also covers a test that a failed
    // ASSERT ended early, before its own ResetAll.
    void TearDown() override { sys::ResetAll(); }
};

TEST_F(SysCalls, EveryEntryStartsAsTheSystemsAndHasItsOwnName) {
    std::set<std::string> names;
    for (int i = 0; i < sys::kCount; ++i) {
        const sys::Entry &e = sys::g_table[i];
        ASSERT_NE(nullptr, e.name);
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
        EXPECT_EQ(e.system, e.current.load()) << e.name;
        // Find must give back the very index the entry sits at. A name that is unknown or null
        // gives kCount, one past the last valid index, as checked below.
        EXPECT_EQ(i, sys::Find(e.name)) << e.name;
    }
    for (const char *n : {"open", "close", "read", "write", "rename", "unlink", "chmod", "fchmod", "fchown", "fsync",
                          "memfd_create", "pipe2", "posix_spawn", "waitpid", "kill"})
        EXPECT_TRUE(names.count(n)) << n;
    EXPECT_EQ(sys::kCount, sys::Find("fork"));
    EXPECT_EQ(sys::kCount, sys::Find(nullptr));
}

TEST_F(SysCalls, DefaultsDoWhatTheSystemDoes) {
    char path[] = "/tmp/sys_calls_test.XXXXXX";
    vexo::UniqueFd fd(mkstemp(path));
    ASSERT_TRUE(fd);
    EXPECT_EQ(3, sys::Write(fd.get(), "abc", 3));
    char buf[4] = "";
    EXPECT_EQ(3, sys::Pread(fd.get(), buf, 3, 0));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(0, sys::Unlink(path));
    // The file went with the first call, so the second must fail with the system's own ENOENT.
    EXPECT_EQ(-1, sys::Unlink(path));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(SysCalls, ReplacedByNameOrTypeAndPutBack) {
    ASSERT_TRUE(sys::Set("unlink", reinterpret_cast<sys::AnyCall>(&CountingUnlink)));
    EXPECT_EQ(-1, sys::Unlink("/nonexistent/x"));
    EXPECT_EQ(EROFS, errno);
    EXPECT_EQ(1, g_unlinks);
    EXPECT_FALSE(sys::Set("no such call", nullptr));

    sys::SetOpen(&RefusingOpen);
    EXPECT_EQ(-1, sys::Open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
    EXPECT_EQ(EMFILE, errno);
    // The system's function stays reachable for replacements that pass on.
    vexo::UniqueFd fd(sys::DefaultOpen()("/dev/null", O_RDONLY | O_CLOEXEC, 0));
    EXPECT_TRUE(fd);

    sys::SetOpen(nullptr);  // this entry back
    EXPECT_EQ(sys::g_table[sys::kOpen].system, sys::g_table[sys::kOpen].current.load());
    EXPECT_EQ(-1, sys::Unlink("/nonexistent/x"));  // the other stays replaced
    EXPECT_EQ(2, g_unlinks);

    sys::ResetAll();
    for (int i = 0; i < sys::kCount; ++i)
        EXPECT_EQ(sys::g_table[i].system, sys::g_table[i].current.load()) << sys::g_table[i].name;
    // ENOENT instead of EROFS, and a count still at 2, show that the replacement is out of the
    // path.
    EXPECT_EQ(-1, sys::Unlink("/nonexistent/x"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(2, g_unlinks);
}

}  // namespace
