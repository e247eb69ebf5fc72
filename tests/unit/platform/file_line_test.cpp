// Line primitives of the core library: lookup by key, replace, add, remove,
// existence, creation and temporary names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "support/files.h"

namespace {

// Runs the line-level file functions against a real file and compares return codes, error codes
// and the exact bytes left behind. SetUp gives each test its own directory, and path_ names a file
// in it that does not exist until Write creates it, so tests of absent files just skip Write. For
// lookups and edits a negative result means failure, zero means no line matched, and a positive
// one means a line was found or changed. KELBCErrGet is read right after the failing call, because
// it reports the latest error.
class FileLine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("file_line");
        path_ = dir_ + "/conf";
    }
    void TearDown() override { vexotest::RemoveTree(dir_); }
    void Write(const std::string &content, mode_t mode = 0644) { vexotest::WriteFile(path_, content, mode); }
    std::string Read() { return vexotest::ReadFile(path_); }
    std::string dir_, path_;
};

struct LookupCase {
    const char *content;
    const char *key;
    int mode;
    int expected;
    const char *line;
};

// In word mode the character after the key decides: a blank, a tab, an equals sign or a slash ends
// the key, while the underscore of uri_base and the x of urix continue it. Leading blanks are
// skipped for the comparison but stay in the returned line, whereas the line end, CR LF included,
// is cut off.
TEST_F(FileLine, GetLineMatchesKeyAsWholeWordFirstLineWins) {
    const LookupCase cases[] = {
        {"uri ldap://a\nuri ldap://b\n", "uri", KELBC_FILE_MATCH_WORD, 1, "uri ldap://a"},
        {"uri_base x\nuri=y\n", "uri", KELBC_FILE_MATCH_WORD, 1, "uri=y"},
        {"#uri x\n  uri\tz\r\n", "uri", KELBC_FILE_MATCH_WORD, 1, "  uri\tz"},
        {"urix 1\n", "uri", KELBC_FILE_MATCH_WORD, 0, ""},
        {"[sssd]\n[domain/example.com]\n", "[domain", KELBC_FILE_MATCH_WORD, 1, "[domain/example.com]"},
        {"[domains]\n", "[domain", KELBC_FILE_MATCH_WORD, 0, ""},
        {"urix 1\n", "uri", KELBC_FILE_MATCH_PREFIX, 1, "urix 1"},
        {"uri 1\nuri\n", "uri", KELBC_FILE_MATCH_LINE, 1, "uri"},
        {"", "uri", KELBC_FILE_MATCH_WORD, 0, ""},
        {"last uri", "last", KELBC_FILE_MATCH_WORD, 1, "last uri"},
    };
    for (const auto &c : cases) {
        Write(c.content);
        char buf[1024] = "";
        EXPECT_EQ(c.expected, KELBCFileGetLine(path_.c_str(), c.key, buf, sizeof buf, c.mode)) << c.content;
        // Without a match the test makes no claim about what the buffer holds.
        if (c.expected > 0) {
            EXPECT_STREQ(c.line, buf) << c.content;
        }
    }
}

TEST_F(FileLine, GetLineRefusesMissingFileAndShortBuffer) {
    char buf[8];
    EXPECT_LT(KELBCFileGetLine(path_.c_str(), "k", buf, sizeof buf, 2), 0);
    EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
    // The line has 22 characters and needs 23 bytes, so an 8-byte buffer gives an error instead of
    // a shortened line.
    Write("key value that is long\n");
    EXPECT_LT(KELBCFileGetLine(path_.c_str(), "key", buf, sizeof buf, 2), 0);
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    EXPECT_LT(KELBCFileGetLine(path_.c_str(), nullptr, buf, sizeof buf, 2), 0);
}

TEST_F(FileLine, ReplaceKeepsOtherLinesByteForByte) {
    // The text mixes a CR LF ending, a duplicate, an empty line, outer blanks and an unclosed last
    // line, so any normalizing of untouched lines would show.
    Write("# comment = x\r\nkey a\nkey a\n\n  spaced  \nlast");
    EXPECT_EQ(1, KELBCFileReplaceLine(path_.c_str(), "key a", "key b", KELBC_FILE_REPLACE_FIRST));
    EXPECT_EQ("# comment = x\r\nkey b\nkey a\n\n  spaced  \nlast", Read());
    EXPECT_EQ(1, KELBCFileReplaceLine(path_.c_str(), "last", "final", KELBC_FILE_REPLACE_FIRST));
    EXPECT_EQ("# comment = x\r\nkey b\nkey a\n\n  spaced  \nfinal", Read());
    EXPECT_EQ(0, KELBCFileReplaceLine(path_.c_str(), "absent", "x", 1));
    // With REPLACE_ALL the result is the number of lines changed, here 2, not a plain success
    // flag.
    Write("a\na\n");
    EXPECT_EQ(2, KELBCFileReplaceLine(path_.c_str(), "a", "b", KELBC_FILE_REPLACE_ALL));
    EXPECT_EQ("b\nb\n", Read());
}

TEST_F(FileLine, AddAppendsAfterAClosedLastLine) {
    // The last line has no line end, so the function must close it first, or the file would read
    // "onetwo".
    Write("one");
    EXPECT_EQ(1, KELBCFileAddLine(path_.c_str(), nullptr, "two", 512));
    EXPECT_EQ("one\ntwo\n", Read());
    // A non-null second argument is the line to insert after; null means the end of the file. An
    // anchor that is not found gives 0.
    EXPECT_EQ(1, KELBCFileAddLine(path_.c_str(), "one", "between", 0));
    EXPECT_EQ("one\nbetween\ntwo\n", Read());
    EXPECT_EQ(0, KELBCFileAddLine(path_.c_str(), "nothing", "x", 0));
}

TEST_F(FileLine, AddCreatesOnlyWhenAsked) {
    EXPECT_LT(KELBCFileAddLine(path_.c_str(), nullptr, "x", 0), 0);
    EXPECT_FALSE(vexotest::PathExists(path_));
    EXPECT_EQ(1, KELBCFileAddLine(path_.c_str(), nullptr, "x", KELBC_FILE_ADD_CREATE));
    struct stat st {};
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    // The mask drops the file type bits from st_mode and keeps the permission and special bits.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("x\n", Read());
}

TEST_F(FileLine, RemoveDropsFirstEqualLineOnly) {
    Write("a\nb\na\n");
    EXPECT_EQ(1, KELBCFileRemoveLine(path_.c_str(), "a"));
    EXPECT_EQ("b\na\n", Read());
    EXPECT_EQ(0, KELBCFileRemoveLine(path_.c_str(), "zzz"));
}

TEST_F(FileLine, LineBreaksInInputAreRefused) {
    Write("a\n");
    // A line break inside an argument would turn one line into two. The bare line feed shows that
    // a trailing one is not tolerated either.
    const char *bad[] = {"x\ny", "x\ry", "\n"};
    for (const char *b : bad) {
        EXPECT_LT(KELBCFileAddLine(path_.c_str(), nullptr, b, 0), 0);
        EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
        EXPECT_LT(KELBCFileReplaceLine(path_.c_str(), "a", b, 1), 0);
        EXPECT_LT(KELBCFileRemoveLine(path_.c_str(), b), 0);
    }
    EXPECT_EQ("a\n", Read());
}

TEST_F(FileLine, EditsKeepModeAndOwnerAndLeaveNoTemporaryFile) {
    Write("a\n", 0640);
    // Giving a file to another owner needs root, so the test stops here without it.
    ASSERT_EQ(0, chown(path_.c_str(), 12, 34));
    EXPECT_EQ(1, KELBCFileAddLine(path_.c_str(), nullptr, "b", 0));
    struct stat st {};
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(12u, st.st_uid);
    EXPECT_EQ(34u, st.st_gid);
    // The file itself has to go first, since rmdir succeeds only on an empty directory.
    EXPECT_EQ(0, unlink(path_.c_str()));
    EXPECT_EQ(0, rmdir(dir_.c_str()));  // no temporary copy was left behind
}

TEST_F(FileLine, SymbolicLinkTargetsAreRefused) {
    vexotest::WriteFile(dir_ + "/real", "a\n", 0644);
    ASSERT_EQ(0, symlink((dir_ + "/real").c_str(), path_.c_str()));
    EXPECT_LT(KELBCFileAddLine(path_.c_str(), nullptr, "b", 0), 0);
    ASSERT_EQ(0, symlink("/nonexistent/x", (dir_ + "/link2").c_str()));
    EXPECT_LT(KELBCFileTouch((dir_ + "/link2").c_str()), 0);
    EXPECT_EQ("a\n", vexotest::ReadFile(dir_ + "/real"));
}

TEST_F(FileLine, TouchCreatesOwnerOnlyAndKeepsExisting) {
    EXPECT_EQ(0, KELBCFileExist(path_.c_str()));
    EXPECT_EQ(0, KELBCFileTouch(path_.c_str()));
    EXPECT_NE(0, KELBCFileExist(path_.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Content is put in before the second touch, so truncating an existing file would be noticed.
    Write("kept\n");
    EXPECT_EQ(0, KELBCFileTouch(path_.c_str()));
    EXPECT_EQ("kept\n", Read());
    EXPECT_LT(KELBCFileTouch((dir_ + "/no/such/dir").c_str()), 0);
    EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
    EXPECT_EQ(0, KELBCFileExist(nullptr));
}

TEST_F(FileLine, TemporaryNamesAreFreshOwnerOnlyFiles) {
    char a[4096], b[4096];
    ASSERT_EQ(0, KELBCFileITmpName(path_.c_str(), a, sizeof a));
    // Both calls get the same path, and the first result already exists as an empty file, so the
    // second has to pick another name.
    ASSERT_EQ(0, KELBCFileITmpName(path_.c_str(), b, sizeof b));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(0, std::string(a).rfind(path_ + ".", 0));
    struct stat st {};
    ASSERT_EQ(0, stat(a, &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0, st.st_size);
    char small[8];
    EXPECT_LT(KELBCFileITmpName(path_.c_str(), small, sizeof small), 0);
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
}

}  // namespace
