// Configuration file editing: key lines through temporary copies, SSSD's
// in-place key lines, section headers and section merges, against real files
// in the sandbox (the SSSD template under /etc.defaults).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;

// Tests the configuration editors against real files: key lines, SSSD's main file, section headers
// and section merges. A typical test writes a starting text, runs an editor, then compares the
// whole file, its mode and the captured syslog lines. ConfSet works in a temporary directory,
// while SssdConf uses the fixed SSSD paths and a template it rewrites before each test. Edits go
// through a temporary copy, so several tests also list the directory to prove that nothing was
// left behind, above all after a failure.
struct Hash {
    KELBSzHash *p = KELBCSzHashAlloc(16);
    Hash(std::initializer_list<std::pair<const char *, const char *>> pairs) {
        for (const auto &kv : pairs) KELBCSzHashSetValue(&p, kv.first, kv.second);
    }
    ~Hash() { KELBCSzHashFree(p); }
};

// readdir gives no fixed order, so the names are sorted before they are compared. Names that start
// with a dot are left out, and a directory that cannot be opened gives an empty list.
std::vector<std::string> DirEntries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ConfSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() { join::EnsureDefaultsRoot(); }
    // file_ is named but not created, so a test that writes nothing sees a missing file. The log
    // and the error are cleared because both outlive a single test.
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("conf_set");
        file_ = dir_ + "/nslcd.conf";
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { vexotest::RemoveTree(dir_); }
    void Remove() { ::unlink(file_.c_str()); }
    std::string dir_, file_;
};

TEST_F(ConfSet, KeyLinesAreAppendedThenReplacedAndOtherLinesKept) {
    WriteFile(file_, "# nslcd\nuid nslcd\nbase dc=old\n#base dc=commented\nbase_extra x\n", 0600);
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "uri", "ldap://a", 0));
    // No line has the key uri yet, so it is appended.
    EXPECT_EQ("# nslcd\nuid nslcd\nbase dc=old\n#base dc=commented\nbase_extra x\nuri ldap://a\n", ReadFile(file_));
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "uri", "ldap://b", 0));
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "base", "dc=new", 0));
    // The key must match as a whole word at the start of the line, so "#base" and "base_extra"
    // stay while "base" is replaced where it stands.
    EXPECT_EQ("# nslcd\nuid nslcd\nbase dc=new\n#base dc=commented\nbase_extra x\nuri ldap://b\n", ReadFile(file_));
    // The file was written with 0600; an edit sets 0644 whatever the mode was.
    EXPECT_EQ(0644u, join::Mode(file_));
    // A key may contain blanks. The second call has to recognize all three words as the key and
    // replace the line, not add another one.
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "map passwd uid", "sAMAccountName", 0));
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "map passwd uid", "cn", 0));
    EXPECT_TRUE(Syslog::Lines().empty()) << Syslog::Dump();
    EXPECT_NE(std::string::npos, ReadFile(file_).find("\nmap passwd uid cn\n"));
    EXPECT_EQ(std::string::npos, ReadFile(file_).find("sAMAccountName"));
}

TEST_F(ConfSet, RemovingKeysAndAbsentKeys) {
    WriteFile(file_, "uri ldap://a\nbase dc=x\n", 0600);
    // When removing, the values are not used, and a key without a line is no error.
    Hash h{{"uri", "ignored"}, {"absent", "x"}};
    ASSERT_EQ(0, VEXOLDAPConfSet(file_.c_str(), nullptr, h.p, 1));
    EXPECT_EQ("base dc=x\n", ReadFile(file_));
    EXPECT_EQ(0644u, join::Mode(file_));
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "absent", "", 1));
    EXPECT_EQ("base dc=x\n", ReadFile(file_));
}

TEST_F(ConfSet, MissingFileStartsEmptyOrFromTemplate) {
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "uri", "ldap://a", 0));
    EXPECT_EQ("uri ldap://a\n", ReadFile(file_));
    Remove();
    // A template that does not exist counts as no template: the file starts empty.
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), (dir_ + "/no-template").c_str(), "uri", "ldap://a", 0));
    EXPECT_EQ("uri ldap://a\n", ReadFile(file_));
    Remove();
    WriteFile(dir_ + "/template", "# template\nuri ldap://default\nbase dc=default\n", 0644);
    // The template is copied first and then edited, so its comment and its other keys survive and
    // uri is replaced in its place.
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), (dir_ + "/template").c_str(), "uri", "ldap://a", 0));
    EXPECT_EQ("# template\nuri ldap://a\nbase dc=default\n", ReadFile(file_));
    EXPECT_EQ(0644u, join::Mode(file_));
}

TEST_F(ConfSet, SectionEditOfAMissingFileWithoutTemplateStartsEmpty) {
    ASSERT_EQ(0, VEXOLDAPConfSectionSetOne(file_.c_str(), nullptr, "s", "k", "v", nullptr, 0));
    EXPECT_EQ("[s]\nk = v\n", ReadFile(file_));
    EXPECT_EQ(0644u, join::Mode(file_));
    // Starting a new file is reported once, as information and not as an error. LOG_PRI strips the
    // facility from the stored priority.
    ASSERT_EQ(1u, Syslog::Lines().size()) << Syslog::Dump();
    EXPECT_EQ(LOG_INFO, LOG_PRI(Syslog::Lines()[0].priority));
    EXPECT_NE(std::string::npos, Syslog::Lines()[0].text.find(" " + file_ + " does not exist, create new one."));
    EXPECT_EQ(0u, Syslog::Lines()[0].text.rfind("ldap_conf_set.cpp:", 0));
}

TEST_F(ConfSet, TemporaryCopiesAreNumberedAndOwnerOnly) {
    WriteFile(file_, "content\n", 0644);
    char a[4096], b[4096];
    ASSERT_EQ(0, VEXOLDAPGenTmpConf(file_.c_str(), nullptr, a, sizeof a));
    ASSERT_EQ(0, VEXOLDAPGenTmpConf(file_.c_str(), nullptr, b, sizeof b));
    // A copy is named after the file, the process id and a running number, for example
    // nslcd.conf.123.7, which keeps processes and successive calls apart.
    std::string prefix = file_ + "." + std::to_string(getpid()) + ".";
    ASSERT_EQ(0u, std::string(a).rfind(prefix, 0)) << a;
    ASSERT_EQ(0u, std::string(b).rfind(prefix, 0)) << b;
    // What follows the prefix is the number, and two calls in a row must differ by exactly one.
    EXPECT_EQ(std::stoi(std::string(a).substr(prefix.size())) + 1, std::stoi(std::string(b).substr(prefix.size())));
    EXPECT_EQ("content\n", ReadFile(a));
    // The copy is 0600 although the original is 0644, so others cannot read it while it is being
    // edited.
    EXPECT_EQ(0600u, join::Mode(a));
    char c[4096];
    // A missing original without a template still succeeds and gives an empty copy to start from.
    ASSERT_EQ(0, VEXOLDAPGenTmpConf((dir_ + "/missing").c_str(), nullptr, c, sizeof c));
    EXPECT_EQ("", ReadFile(c));
    EXPECT_EQ(0600u, join::Mode(c));
}

TEST_F(ConfSet, EditsLeaveNoTemporaryCopyBehind) {
    WriteFile(file_, "a 1\n", 0644);
    Hash h{{"b", "2"}, {"c", "3"}};
    ASSERT_EQ(0, VEXOLDAPConfSet(file_.c_str(), nullptr, h.p, 0));
    ASSERT_EQ(0, VEXOLDAPSSSDSectionNameSet(file_.c_str(), nullptr, "domain/x.test", 0));
    EXPECT_EQ(std::vector<std::string>{"nslcd.conf"}, DirEntries(dir_));
    EXPECT_EQ("a 1\nb 2\nc 3\n[domain/x.test]\n", ReadFile(file_));
}

// Files written by this process stop at n bytes while it lives: a copy that
// cannot be written whole.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without special rights.
    explicit FileSizeLimit(rlim_t n) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        struct rlimit limit {
            n, old_.rlim_max
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit covers the whole process, so it must be lifted before the test goes on to write
    // anything else.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, SIG_DFL);
    }

private:
    struct rlimit old_ {};
};

TEST_F(ConfSet, AFileThatCannotBeCopiedStaysAsItWas) {
    WriteFile(file_, "uri ldap://old\n", 0600);
    {
        // The file has 15 bytes and the limit is 4, so the copy breaks off partway and both
        // editors have to give up.
        FileSizeLimit cannotCopy(4);
        EXPECT_EQ(-1, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "uri", "ldap://new", 0));
        EXPECT_EQ(-1, VEXOLDAPSSSDSectionNameSet(file_.c_str(), nullptr, "domain/x.test", 0));
    }
    EXPECT_EQ("uri ldap://old\n", ReadFile(file_));
    // The mode is still 0600, which a completed edit would have changed to 0644.
    EXPECT_EQ(0600u, join::Mode(file_));
    EXPECT_EQ(std::vector<std::string>{"nslcd.conf"}, DirEntries(dir_));
    // The searched text stops after the dot because the process id and the running number of the
    // copy follow it.
    EXPECT_TRUE(Syslog::Contains(" /bin/cp -f " + file_ + " -> " + file_ + "."));
    EXPECT_TRUE(Syslog::Contains("ldap_conf_set.cpp:"));
    EXPECT_TRUE(Syslog::Contains("VEXOLDAPConfSet [" + file_ + "] [uri] [ldap://new] failed. [0x0900 "));
}

// The condition is the text of the failed check as it must appear in the log.
struct ArgCase {
    const char *name;
    std::function<int()> call;
    const char *condition;
};

TEST_F(ConfSet, ArgumentChecks) {
    // A line (key, separator, value) longer than the 1023 characters of the
    // line buffer is refused, never cut.
    const std::string longValue(1022, 'v');  // "k" + " " + 1022 = 1024
    // The same string serves for section names: 1022 characters and two brackets make 1024, one
    // more than fits.
    Hash longPair{{"k", longValue.c_str()}};
    Hash empty{};
    Hash one{{"k", "v"}};
    Hash badValue{{"k", "v\nid_provider = evil"}};
    Hash badKey{{"k\r", "v"}};
    // The checks must fail before a file is touched, so this path must still not exist at the end.
    const char *f = "/tmp/never-written.conf";
    // The condition texts are compared character by character, including whether null is spelled
    // NULL or ((void *)0), so changing how a check is written in an editor means changing its
    // entry here.
    const ArgCase cases[] = {
        {"ConfSet file", [&] { return VEXOLDAPConfSet(nullptr, nullptr, one.p, 0); }, "((void *)0) != szConfFile"},
        {"ConfSet hash", [&] { return VEXOLDAPConfSet(f, nullptr, nullptr, 0); }, "((void *)0) != pHash"},
        {"ConfSet empty", [&] { return VEXOLDAPConfSet(f, nullptr, empty.p, 0); }, "0 != pHash->nPair"},
        {"ConfSet line break", [&] { return VEXOLDAPConfSet(f, nullptr, badValue.p, 0); },
         "no line break in the keys and values of pHash"},
        {"ConfSetOne file", [&] { return VEXOLDAPConfSetOne(nullptr, nullptr, "k", "v", 0); },
         "((void *)0) != szConfFile"},
        {"ConfSetOne key", [&] { return VEXOLDAPConfSetOne(f, nullptr, nullptr, "v", 0); }, "((void *)0) != szKey"},
        {"ConfSetOne value", [&] { return VEXOLDAPConfSetOne(f, nullptr, "k", nullptr, 1); }, "NULL != szVal"},
        {"ConfSetOne LF", [&] { return VEXOLDAPConfSetOne(f, nullptr, "k", "v\nx y", 0); },
         "NULL == strpbrk(szVal, \"\\r\\n\")"},
        {"ConfSetOne CR", [&] { return VEXOLDAPConfSetOne(f, nullptr, "k\r", "v", 0); },
         "NULL == strpbrk(szKey, \"\\r\\n\")"},
        {"Nslcd value", [&] { return VEXOLDAPNslcdConfSetOne("k", nullptr, 0); }, "NULL != szVal"},
        {"SSSD key", [&] { return VEXOLDAPSSSDConfSetOne(nullptr, "v", 0); }, "((void *)0) != szKey"},
        {"SSSD value", [&] { return VEXOLDAPSSSDConfSetOne("k", nullptr, 1); }, "((void *)0) != szVal"},
        {"SSSD empty", [&] { return VEXOLDAPSSSDConfSetOne("k", "", 0); }, "TRUE == blRemove || '\\0' != *szVal"},
        {"SSSD LF", [&] { return VEXOLDAPSSSDConfSetOne("k", "a\nb=c", 0); }, "NULL == strpbrk(szVal, \"\\r\\n\")"},
        {"Name file", [&] { return VEXOLDAPSSSDSectionNameSet(nullptr, nullptr, "s", 0); },
         "((void *)0) != szConfFile"},
        {"Name section", [&] { return VEXOLDAPSSSDSectionNameSet(f, nullptr, nullptr, 0); }, "NULL != szSection"},
        {"Name LF", [&] { return VEXOLDAPSSSDSectionNameSet(f, nullptr, "a]\n[b", 0); },
         "NULL == strpbrk(szSection, \"\\r\\n\")"},
        {"Section file", [&] { return VEXOLDAPConfSectionSet(nullptr, nullptr, "s", one.p, nullptr, 0); },
         "((void *)0) != szConfFile"},
        {"Section section", [&] { return VEXOLDAPConfSectionSet(f, nullptr, nullptr, one.p, nullptr, 0); },
         "NULL != szSection"},
        {"Section CR key", [&] { return VEXOLDAPConfSectionSet(f, nullptr, "s", badKey.p, nullptr, 0); },
         "no line break in the keys and values of pHash"},
        {"SectionOne section", [&] { return VEXOLDAPConfSectionSetOne(f, nullptr, nullptr, "k", "v", nullptr, 0); },
         "((void *)0) != szSection"},
        {"SectionOne key", [&] { return VEXOLDAPConfSectionSetOne(f, nullptr, "s", nullptr, "v", nullptr, 0); },
         "((void *)0) != szKey"},
        {"SectionOne value", [&] { return VEXOLDAPConfSectionSetOne(f, nullptr, "s", "k", nullptr, nullptr, 0); },
         "NULL != szVal"},
        {"SectionOne file", [&] { return VEXOLDAPConfSectionSetOne(nullptr, nullptr, "s", "k", "v", nullptr, 0); },
         "((void *)0) != szConfFile"},
        {"ConfSet long line", [&] { return VEXOLDAPConfSet(f, nullptr, longPair.p, 0); },
         "every line of pHash shorter than 1024"},
        {"ConfSetOne long line", [&] { return VEXOLDAPConfSetOne(f, nullptr, "k", longValue.c_str(), 0); },
         "blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024"},
        {"Nslcd long line", [&] { return VEXOLDAPNslcdConfSetOne("k", longValue.c_str(), 0); },
         "blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024"},
        {"SSSD long line", [&] { return VEXOLDAPSSSDConfSetOne("k", longValue.c_str(), 0); },
         "TRUE == blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024"},
        {"Name long", [&] { return VEXOLDAPSSSDSectionNameSet(f, nullptr, longValue.c_str(), 0); },
         "strlen(szSection) + 2 < 1024"},
        {"SSSD section LF", [&] { return VEXOLDAPSSSDConfSectionSetOne("sssd", "domains", "a\nb", nullptr, 0); },
         "NULL == strpbrk(szVal, \"\\r\\n\")"},
    };
    for (const ArgCase &c : cases) {
        Syslog::Clear();
        // Log and error are reset for each case, so neither can be satisfied by what the case
        // before left.
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(-1, c.call()) << c.name;
        EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet()) << c.name;
        // The spelling of the message is part of the expected text and must match the logging
        // code.
        std::string line = std::string("Invaild Argument (") + c.condition + ")=[0]\n";
        ASSERT_FALSE(Syslog::Lines().empty()) << c.name;
        // Just the first line is examined, so a caller further up may log its own failure after
        // it.
        EXPECT_NE(std::string::npos, Syslog::Lines()[0].text.find(line)) << c.name << "\n" << Syslog::Dump();
        EXPECT_EQ(LOG_ERR, LOG_PRI(Syslog::Lines()[0].priority)) << c.name;
    }
    EXPECT_FALSE(vexotest::PathExists(f));
    EXPECT_FALSE(vexotest::PathExists(join::kSssdConf));
}

TEST_F(ConfSet, EachEditorLogsUnderItsOwnFileAndLine) {
    // A log line's "file:line" is where it was logged: for an argument check
    // the same place the core error records. (The temporary copy's lines,
    // conf_edit.cpp, keep the module's name "ldap_conf_set.cpp":
    // SectionEditOfAMissingFileWithoutTemplateStartsEmpty.)
    struct Case {
        const char *name;
        std::function<int()> call;
        const char *file;
    } cases[] = {
        {"key lines", [] { return VEXOLDAPConfSet(nullptr, nullptr, nullptr, 0); }, "ldap_conf_set.cpp"},
        {"SSSD line", [] { return VEXOLDAPSSSDConfSetOne(nullptr, "v", 0); }, "conf_sssd_line.cpp"},
        {"section name", [] { return VEXOLDAPSSSDSectionNameSet(nullptr, nullptr, "s", 0); }, "conf_section_name.cpp"},
        {"section body", [] { return VEXOLDAPConfSectionSet(nullptr, nullptr, "s", nullptr, nullptr, 0); },
         "conf_section_set.cpp"},
    };
    for (const Case &c : cases) {
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(-1, c.call()) << c.name;
        ASSERT_EQ(KELBC_ERR_ARG, KELBCErrGet()) << c.name;
        ASSERT_STREQ(c.file, KELBCErrorGetFile()) << c.name;
        // The line number is taken from the error record instead of being written here, so moving
        // code inside an editor does not break the test.
        const std::string where = std::string(c.file) + ":" + std::to_string(KELBCErrorGetLine()) + " ";
        ASSERT_FALSE(Syslog::Lines().empty()) << c.name;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(0u, Syslog::Lines()[0].text.rfind(where, 0)) << c.name << "\n" << Syslog::Dump();
    }
}

TEST_F(ConfSet, TheLongestLineThatFitsIsWrittenWhole) {
    const std::string value(1021, 'v');  // "k" + " " + 1021 = 1023 characters
    // This is the upper edge: a value of 1021 characters fits, and one of 1022 is refused in
    // ArgumentChecks.
    ASSERT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "k", value.c_str(), 0)) << Syslog::Dump();
    EXPECT_EQ("k " + value + "\n", ReadFile(file_));
    // Removing a key never looks at the value's length.
    const std::string longValue(2000, 'v');
    EXPECT_EQ(0, VEXOLDAPConfSetOne(file_.c_str(), nullptr, "k", longValue.c_str(), 1));
    EXPECT_EQ("", ReadFile(file_));
}

TEST_F(ConfSet, AFullFileSystemLeavesTheOriginalWhole) {
    std::string tiny = dir_ + "/tiny";
    vexotest::MakeDirs(tiny);
    // Mounting needs root. The small file system gives a real shortage of space, with 64 KiB for
    // the original and all its copies.
    ASSERT_EQ(0, mount("vexo-tiny", tiny.c_str(), "tmpfs", 0, "size=64k")) << strerror(errno);
    // The guard unmounts on each way out of the test, a failed ASSERT included, and before
    // TearDown removes the directory that holds the mount point.
    struct Unmount {
        std::string p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{tiny};
    std::string conf = tiny + "/big.conf";
    // 40 KiB: no room for a second copy.
    std::string big;
    for (int i = 0; big.size() < 40 * 1024; ++i) big += "key" + std::to_string(i) + " " + std::string(40, 'v') + "\n";
    WriteFile(conf, big, 0644);
    // Two copies of 40 KiB would need 80 KiB of the 64, so the very first copy fails.
    EXPECT_EQ(-1, VEXOLDAPConfSetOne(conf.c_str(), nullptr, "uri", "ldap://new", 0));
    EXPECT_EQ(big, ReadFile(conf));
    EXPECT_EQ(std::vector<std::string>{"big.conf"}, DirEntries(tiny));
    // 24 KiB: the copy fits, the edited copy does not.
    std::string mid = big.substr(0, 24 * 1024);
    // Cutting at 24 KiB may split a line, so the text is shortened to its last complete one.
    // Original and copy take 48 KiB; a third version would need 72.
    mid = mid.substr(0, mid.rfind('\n') + 1);
    WriteFile(conf, mid, 0644);
    EXPECT_EQ(-1, VEXOLDAPConfSetOne(conf.c_str(), nullptr, "uri", "ldap://new", 0));
    EXPECT_EQ(mid, ReadFile(conf));
    EXPECT_EQ(std::vector<std::string>{"big.conf"}, DirEntries(tiny));
    // In-place section edits alike.
    WriteFile(conf, "[s]\nk = v\n" + std::string(36 * 1024, '#') + "\n", 0644);
    std::string before = ReadFile(conf);
    Hash h{{"k", "new"}};
    // The padding line makes the file a little over 36 KiB, so a second copy cannot fit beside it.
    EXPECT_EQ(-1, VEXOLDAPConfSectionSet(conf.c_str(), nullptr, "s", h.p, nullptr, 0));
    EXPECT_EQ(before, ReadFile(conf));
    EXPECT_EQ(std::vector<std::string>{"big.conf"}, DirEntries(tiny));
}

// ---- SSSD's main configuration ----------------------------------------------

class SssdConf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { join::EnsureDefaultsRoot(); }
    // The template is written anew each time because some tests replace or delete it. The
    // configuration itself is removed, so a test that does not write one starts from the template.
    void SetUp() override {
        vexotest::MakeDirs("/etc.defaults/sssd");
        vexotest::MakeDirs("/etc/sssd");
        WriteFile(join::kSssdTemplate, join::kTemplateText, 0644);
        ::unlink(join::kSssdConf);
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { ::unlink(join::kSssdConf); }
};

TEST_F(SssdConf, KeyLinesInPlaceFromTheTemplate) {
    ASSERT_EQ(0, VEXOLDAPSSSDConfSetOne("ldap_uri", "ldap://new", 0));
    std::string expected = join::kTemplateText;
    // 34 is the length of the old line without its line end. This editor writes the pair without
    // blanks around the equals sign, unlike the section editors.
    expected.replace(expected.find("ldap_uri = ldap://ldap.example.com"), 34, "ldap_uri=ldap://new");
    EXPECT_EQ(expected, ReadFile(join::kSssdConf));
    ASSERT_EQ(0, VEXOLDAPSSSDConfSetOne("debug_level", "9", 0));
    // A key with no line yet goes to the end of the file, whatever section comes last there.
    EXPECT_EQ(expected + "debug_level=9\n", ReadFile(join::kSssdConf));
    // An empty value is accepted here because the key is being removed; when setting, it is an
    // argument error.
    ASSERT_EQ(0, VEXOLDAPSSSDConfSetOne("debug_level", "", 1));
    ASSERT_EQ(0, VEXOLDAPSSSDConfSetOne("services", "ignored", 1));
    expected.erase(expected.find("services = nss, pam\n"), 20);
    EXPECT_EQ(expected, ReadFile(join::kSssdConf));
    EXPECT_EQ(0644u, join::Mode(join::kSssdConf));
    EXPECT_TRUE(Syslog::Lines().empty()) << Syslog::Dump();
}

TEST_F(SssdConf, NoFileAndNoTemplate) {
    ::unlink(join::kSssdTemplate);
    // Unlike the general key editor, which would start with an empty file, this one fails and
    // creates nothing.
    EXPECT_EQ(-1, VEXOLDAPSSSDConfSetOne("ldap_uri", "ldap://new", 0));
    EXPECT_EQ(KELBC_ERR_TEMPLATE, KELBCErrGet());
    EXPECT_FALSE(vexotest::PathExists(join::kSssdConf));
    EXPECT_TRUE(Syslog::Contains("Configuratoin file /etc/sssd/sssd.conf does not exist and no template."));
    EXPECT_EQ(-1, VEXOLDAPSSSDConfSectionSetOne("sssd", "domains", "x.test", nullptr, 0));
    EXPECT_FALSE(vexotest::PathExists(join::kSssdConf));
}

TEST_F(SssdConf, DomainSectionMadeFromThePlaceholder) {
    // This first call creates the file from the template, so the next one finds the placeholder
    // section but no [domain/corp.test].
    ASSERT_EQ(0, VEXOLDAPSSSDConfSectionSetOne("sssd", "domains", "corp.test", "%s = %s\n", 0));
    // An empty value stands for a key to drop, the others replace or add pairs.
    Hash h{{"ldap_uri", "ldap://corp"}, {"ldap_tls_cert", ""}, {"id_provider", "ldap"}, {"ssl", "no"}};
    ASSERT_EQ(0, VEXOLDAPConfSectionSet(join::kSssdConf, join::kSssdTemplate, "domain/corp.test", h.p, "%s = %s\n", 1));
    std::string expected = join::kTemplateText;
    expected.replace(expected.find("domains = example.com"), 21, "domains = corp.test");
    // The expected text is cut at the placeholder's header, since the new section takes its place
    // and [domain/example.com] must not remain.
    expected = expected.substr(0, expected.find("[domain/example.com]"));
    // Keys the hash does not name keep their template values, ldap_uri changes in place, and ssl
    // is new and goes to the end.
    expected +=
        "[domain/corp.test]\n"
        "id_provider = ldap\n"
        "auth_provider = ldap\n"
        "ldap_schema = rfc2307\n"
        "ldap_uri = ldap://corp\n"
        "ldap_search_base = dc=example,dc=com\n"
        "cache_credentials = true\n"
        "enumerate = true\n"
        "ssl = no\n";
    EXPECT_EQ(expected, ReadFile(join::kSssdConf));
    EXPECT_EQ(0644u, join::Mode(join::kSssdConf));
    // Written again: the section exists now and is merged in place.
    Hash again{{"ssl", "yes"}, {"enumerate", ""}};
    ASSERT_EQ(0, VEXOLDAPConfSectionSet(join::kSssdConf, join::kSssdTemplate, "domain/corp.test", again.p, nullptr, 1));
    // The 26 characters cover both old lines: the empty value removes enumerate, and ssl changes
    // from no to yes.
    expected.replace(expected.find("enumerate = true\nssl = no\n"), 26, "ssl = yes\n");
    EXPECT_EQ(expected, ReadFile(join::kSssdConf));
}

TEST_F(SssdConf, NoPlaceholderAnywhereAppendsOnlyTheNewPairs) {
    WriteFile(join::kSssdTemplate, "[sssd]\nservices = nss\n", 0644);
    WriteFile(join::kSssdConf, "[sssd]\nservices = nss\n", 0600);
    // Without a section to start from, the pair with the empty value has nothing to drop and must
    // not appear as an empty key.
    Hash h{{"ldap_uri", "ldap://corp"}, {"ldap_tls_key", ""}};
    ASSERT_EQ(0, VEXOLDAPConfSectionSet(join::kSssdConf, join::kSssdTemplate, "domain/corp.test", h.p, nullptr, 1));
    EXPECT_EQ("[sssd]\nservices = nss\n[domain/corp.test]\nldap_uri = ldap://corp\n", ReadFile(join::kSssdConf));
    EXPECT_EQ(0644u, join::Mode(join::kSssdConf));
}

TEST_F(SssdConf, AbsentSectionStartsFromTheTemplatesSection) {
    WriteFile(join::kSssdConf, "[sssd]\nservices = nss\n", 0644);
    // [nss] is missing from the configuration but present in the template, so its filter_users
    // line comes along before the new key is added.
    ASSERT_EQ(0, VEXOLDAPSSSDConfSectionSetOne("nss", "debug_level", "3", nullptr, 0));
    EXPECT_EQ("[sssd]\nservices = nss\n[nss]\nfilter_users = root\ndebug_level = 3\n", ReadFile(join::kSssdConf));
    // A template that is gone supplies nothing but does not stop the edit.
    ::unlink(join::kSssdTemplate);
    // The configuration file exists here, so the missing template is no error and the section
    // holds just the given pair.
    ASSERT_EQ(0, VEXOLDAPSSSDConfSectionSetOne("pam", "debug_level", "2", nullptr, 0));
    EXPECT_NE(std::string::npos, ReadFile(join::kSssdConf).find("[pam]\ndebug_level = 2\n"));
}

TEST_F(SssdConf, CommentedKeysAreDroppedOnRewrite) {
    // A commented line with an equals sign counts as a pair and disappears in the rewrite, even
    // for a key not being set such as services. The comment without one stays.
    WriteFile(join::kSssdConf, "[sssd]\n; services = old\n#domains = old\n# just a comment\nservices = nss\n", 0644);
    ASSERT_EQ(0, VEXOLDAPSSSDConfSectionSetOne("sssd", "domains", "x.test", nullptr, 0));
    EXPECT_EQ("[sssd]\n# just a comment\nservices = nss\ndomains = x.test\n", ReadFile(join::kSssdConf));
}

// ---- Section headers ---------------------------------------------------------

TEST_F(ConfSet, SectionNamesReplaceTheFirstHeaderOfTheirKind) {
    // Headers of the form [domain/...] are one kind. The first is renamed, its body stays, and the
    // second domain header is left alone.
    WriteFile(file_, "# profile\n[domain/example.com]\nldap_user_name = uid\n[domain/other]\n", 0600);
    ASSERT_EQ(0, VEXOLDAPSSSDSectionNameSet(file_.c_str(), nullptr, "domain/corp.test", 0));
    EXPECT_EQ("# profile\n[domain/corp.test]\nldap_user_name = uid\n[domain/other]\n", ReadFile(file_));
    EXPECT_EQ(0644u, join::Mode(file_));
    // [sssd_old] merely begins like [sssd] and must not be taken for it.
    WriteFile(file_, "[sssd_old]\n[sssd]\nx = 1\n", 0644);
    ASSERT_EQ(0, VEXOLDAPSSSDSectionNameSet(file_.c_str(), nullptr, "sssd", 0));
    EXPECT_EQ("[sssd_old]\n[sssd]\nx = 1\n", ReadFile(file_));
    // With no header of the kind present, the new one is appended and [nss] is kept.
    WriteFile(file_, "[nss]\n", 0644);
    ASSERT_EQ(0, VEXOLDAPSSSDSectionNameSet(file_.c_str(), nullptr, "domain/corp.test", 0));
    EXPECT_EQ("[nss]\n[domain/corp.test]\n", ReadFile(file_));
    ::unlink(file_.c_str());
    ASSERT_EQ(0, VEXOLDAPSSSDSectionNameSet(file_.c_str(), nullptr, "domain/corp.test", 0));
    EXPECT_EQ("[domain/corp.test]\n", ReadFile(file_));
    EXPECT_EQ(0644u, join::Mode(file_));
}

}  // namespace
