// SSSD profile write: the filter and map hashes as options of a new profile
// file that replaces the old one in one rename.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "support/fake_recorder.h"
#include "support/files.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// This section name is expected where a test sets up no joined domain; JoinedDomainNamesTheSection
// covers the other case.
const std::string kHeader = "[domain/example.com]\n";

// The set function gets the address of h, so the pointer to hand back is the one held after the
// loop. The caller owns the hash and has to free it.
KELBSzHash *MakeHash(const Pairs &pairs) {
    KELBSzHash *h = KELBCSzHashAlloc(1024);
    for (const auto &[k, v] : pairs) KELBCSzHashSetValue(&h, k.c_str(), v.c_str());
    return h;
}

std::set<std::string> DirEntries(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives a null d, which ends the loop at once and yields an
    // empty set.
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    if (d) closedir(d);
    return names;
}

// The target sits alone in a directory of its own, so DirEntries() reveals a temporary file left
// behind without the test knowing its name. Tests go through Write() or call
// VEXOLDAPSSSDProfileSet() directly, then look at the file, the directory, the log and the error
// code.
class SSSDProfileSet : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("sssd_profile");
        file_ = dir_ + "/profile.conf";
        vexotest::Syslog::Clear();
        KELBCErrSetEx(0, "", 0);
    }
    void TearDown() override { vexotest::RemoveTree(dir_); }

    // The hashes stay the caller's, so both are freed whatever the result is. Tests read
    // KELBCErrGet() after this returns, which relies on the frees leaving the last error alone.
    int Write(const Pairs &filters, const Pairs &maps) {
        KELBSzHash *f = MakeHash(filters);
        KELBSzHash *m = MakeHash(maps);
        int rc = VEXOLDAPSSSDProfileSet(file_.c_str(), f, m);
        KELBCSzHashFree(f);
        KELBCSzHashFree(m);
        return rc;
    }
    // Lines at a priority (LOG_ERR, LOG_DEBUG) containing part.
    static size_t Logged(int priority, const std::string &part) {
        size_t n = 0;
        // LOG_PRI drops the facility bits, so the comparison is on severity alone. A line counts
        // once, however often it contains the text.
        for (const auto &l : vexotest::Syslog::Lines())
            if (LOG_PRI(l.priority) == priority && l.text.find(part) != std::string::npos) ++n;
        return n;
    }

    std::string dir_, file_;
};

// The body is compared exactly, so the order of the option lines matters: those from the filters
// come before those from the maps.
struct WriteCase {
    const char *name;
    Pairs filters;
    Pairs maps;
    const char *body;  // the file after the header line
};

class SSSDProfileWrite : public SSSDProfileSet, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SSSDProfileWrite, WritesOptions) {
    const WriteCase &c = GetParam();
    // The old file has another section, a stale ldap_user_name, an option the writer does not
    // produce and mode 0600. None of it may survive, as the new file is written whole and not
    // merged.
    vexotest::WriteFile(file_, "[domain/old]\nldap_uri = ldap://old\nldap_user_name = old\n", 0600);
    ASSERT_EQ(Write(c.filters, c.maps), 0) << vexotest::Syslog::Dump();
    EXPECT_EQ(vexotest::ReadFile(file_), kHeader + c.body);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mode is 0644 whatever the old file had, so other users can read the new profile.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(DirEntries(dir_), std::set<std::string>{"profile.conf"});
}

// The class term moves to its own option and the rest becomes the search filter. One remaining
// term loses the &, as (uid=*) does, while two keep it: (&(uid=*)(mail=*)). Pruning turns
// "((&(cn=*)(gidNumber=*)" into a balanced filter by dropping one opening parenthesis and adding a
// closing one. In LaterKeyWins the shadow filter replaces the value on the existing line, and the
// class from passwd stays because shadow brings none. Shadow maps share the user options, except
// that "shadow uid" yields no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSSDProfileWrite,
    ::testing::Values(
        WriteCase{"EmptyHashes", {}, {}, ""},
        WriteCase{"EmptyValuesSkipped", {{"passwd", ""}, {"group", ""}}, {{"passwd uid", ""}}, ""},
        WriteCase{"ClassAndFilter",
                  {{"passwd", "(&(objectClass=posixAccount)(uid=*))"}},
                  {},
                  "ldap_user_search_filter = (uid=*)\nldap_user_object_class = posixAccount\n"},
        WriteCase{"AndOfThree",
                  {{"passwd", "(&(objectClass=posixAccount)(uid=*)(mail=*))"}},
                  {},
                  "ldap_user_search_filter = (&(uid=*)(mail=*))\nldap_user_object_class = posixAccount\n"},
        WriteCase{"ClassLast",
                  {{"passwd", "(&(uid=*)(objectClass=posixAccount))"}},
                  {},
                  "ldap_user_search_filter = (uid=*)\nldap_user_object_class = posixAccount\n"},
        WriteCase{
            "GroupClassOnly", {{"group", "(objectClass=posixGroup)"}}, {}, "ldap_group_object_class = posixGroup\n"},
        WriteCase{"GroupClassWithoutParentheses",
                  {{"group", "objectClass=posixGroup"}},
                  {},
                  "ldap_group_object_class = posixGroup\n"},
        WriteCase{
            "OrWithoutClass", {{"passwd", "(|(uid=a)(uid=b))"}}, {}, "ldap_user_search_filter = (|(uid=a)(uid=b))\n"},
        WriteCase{"ShadowNamesUserOptions",
                  {{"shadow", "(&(objectClass=shadowAccount)(uid=*))"}},
                  {},
                  "ldap_user_search_filter = (uid=*)\nldap_user_object_class = shadowAccount\n"},
        WriteCase{"BlanksInsideValuesKept",
                  {{"passwd", "(& (cn=John Smith) (objectClass=person))"}},
                  {},
                  "ldap_user_search_filter = (cn=John Smith)\nldap_user_object_class = person\n"},
        WriteCase{"PrunedFilter",
                  {{"group", "((&(cn=*)(gidNumber=*)"}},
                  {},
                  "ldap_group_search_filter = (&(cn=*)(gidNumber=*))\n"},
        WriteCase{"UnknownFilterKeySkipped", {{"netgroup", "(objectClass=nisNetgroup)"}}, {}, ""},
        // The class of an earlier filter is not carried to a later one.
        WriteCase{"ClassNotCarriedOver",
                  {{"passwd", "(objectClass=posixAccount)"}, {"group", "(cn=*)"}},
                  {},
                  "ldap_user_object_class = posixAccount\nldap_group_search_filter = (cn=*)\n"},
        // The later key of the enumeration wins for an option both set.
        WriteCase{"LaterKeyWins",
                  {{"passwd", "(&(objectClass=posixAccount)(uid=*))"}, {"shadow", "(uid=x)"}},
                  {},
                  "ldap_user_search_filter = (uid=x)\nldap_user_object_class = posixAccount\n"},
        WriteCase{"AllMaps",
                  {},
                  {{"passwd uid", "sAMAccountName"},
                   {"passwd userPassword", "unicodePwd"},
                   {"passwd uidNumber", "uidNum"},
                   {"passwd gidNumber", "gidNum"},
                   {"group cn", "name"},
                   {"group gidNumber", "gid"},
                   {"group memberUid", "member"}},
                  "ldap_user_name = sAMAccountName\nldap_user_pwd = unicodePwd\nldap_user_uid_number = uidNum\n"
                  "ldap_user_gid_number = gidNum\nldap_group_name = name\nldap_group_gid_number = gid\n"
                  "ldap_group_member = member\n"},
        WriteCase{"ShadowMaps",
                  {},
                  {{"shadow uid", "ignored"},
                   {"shadow userPassword", "pw"},
                   {"shadow uidNumber", "u"},
                   {"shadow gidNumber", "g"}},
                  "ldap_user_pwd = pw\nldap_user_uid_number = u\nldap_user_gid_number = g\n"},
        WriteCase{"MapsWithoutOption",
                  {},
                  {{"passwd gecos", "displayName"}, {"group description", "x"}, {"automount key", "k"}, {"nokey", "v"}},
                  ""},
        WriteCase{"FiltersThenMaps",
                  {{"group", "(objectClass=groupOfNames)"}},
                  {{"group memberUid", "member"}},
                  "ldap_group_object_class = groupOfNames\nldap_group_member = member\n"}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// A key without an option is not a failure: the call returns 0 and goes on to the next one.
TEST_F(SSSDProfileSet, SkippedKeysAreLogged) {
    ASSERT_EQ(Write({{"netgroup", "(cn=*)"}},
                    {{"passwd gecos", "displayName"}, {"shadow uid", "x"}, {"automount key", "k"}, {"nokey", "v"}}),
              0);
    // The four skipped keys leave three error lines of two kinds between them, but one debug line
    // each.
    EXPECT_EQ(Logged(LOG_ERR, "Get wrong map key."), 2u) << vexotest::Syslog::Dump();
    EXPECT_EQ(Logged(LOG_ERR, "Failed to get map attribute."), 1u);
    for (const char *key : {"netgroup", "shadow uid", "automount key", "nokey"}) {
        EXPECT_EQ(Logged(LOG_DEBUG, std::string("Failed to get SSSD option key [") + key + "], skip. [0x"), 1u)
            << key << "\n"
            << vexotest::Syslog::Dump();
    }
    // A known map with an attribute it has no option for says nothing.
    EXPECT_FALSE(vexotest::Syslog::Contains("passwd gecos"));
    // This filter belongs to the skipped netgroup key, so pruning takes place before the key is
    // looked up.
    EXPECT_TRUE(vexotest::Syslog::Contains("pruneFilter [(cn=*)]."));
}

struct FailCase {
    const char *name;
    const char *filter;
    const char *reason;  // the "Invalid Filter" reason, or nullptr for a pruning failure
};

class SSSDProfileBadFilter : public SSSDProfileSet, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SSSDProfileBadFilter, LeavesOldProfileAndNoTemporaryFile) {
    const FailCase &c = GetParam();
    const std::string old = "[domain/example.com]\nldap_user_name = keep\n";
    // The content differs from what Write() would produce, so an unchanged file proves that the
    // rename was not reached.
    vexotest::WriteFile(file_, old, 0644);
    // The bad filter follows a good one and also sits under a key that
    // would be skipped: parsing comes first.
    EXPECT_EQ(Write({{"passwd", "(uid=*)"}, {"netgroup", c.filter}}, {{"passwd uid", "sAMAccountName"}}), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_EQ(vexotest::ReadFile(file_), old);
    EXPECT_EQ(DirEntries(dir_), std::set<std::string>{"profile.conf"});
    EXPECT_EQ(Logged(LOG_ERR, std::string("Failed to parse filter [") + c.filter + "]. "), 1u)
        << vexotest::Syslog::Dump();
    // A pruning failure logs a line of its own that repeats the filter. A parsing failure logs a
    // reason after the closing bracket of the quoted filter text, hence the "]. " in the other
    // branch.
    if (c.reason == nullptr) {
        EXPECT_EQ(Logged(LOG_ERR, std::string("Failed to prune filter [") + c.filter + "]."), 1u);
    } else {
        EXPECT_EQ(Logged(LOG_ERR, std::string("]. ") + c.reason), 1u) << vexotest::Syslog::Dump();
    }
}

// Class and remainder are stored as two options that the profile reader joins with &, so a class
// can be split off from an AND but not from an OR. A class one level further down is refused with
// a reason of its own. ! takes exactly one term, and terms side by side need an operator in front
// of them inside a common pair of parentheses.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSSDProfileBadFilter,
    ::testing::Values(FailCase{"OperatorAfterGroup", "(a=b)&(c=d)", nullptr},
                      FailCase{"OrWithClass", "(|(objectClass=a)(uid=*))", "(Incorrect operator)"},
                      FailCase{"NotOfTwo", "(!(uid=a)(uid=b))", "(Incorrect operator)"},
                      FailCase{"NestedClass", "(&(|(objectClass=a)(objectClass=b))(uid=*))",
                               "(Incorrect objectClass level)"},
                      FailCase{"SideBySide", "(uid=a)(uid=b)", "(Incorrect operator)"},
                      FailCase{"ClassSideBySide", "(objectClass=a)(uid=*)", "(Incorrect operator)"},
                      FailCase{"BareClassInAnd", "(&objectClass=x(a=1)(b=2))", "(Incorrect operator)"},
                      FailCase{"EmptyGroup", "(&(uid=*)())", "(Incorrect term)"}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

// The log quotes the filter without its outer parentheses, so the text begins with the operator |
// and not with "(|".
TEST_F(SSSDProfileSet, InvalidFilterLineNamesInnerText) {
    EXPECT_EQ(Write({{"passwd", "(|(objectClass=a)(uid=*))"}}, {}), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invalid Filter [|(objectClass=a)(uid=*)]. (Incorrect operator)"))
        << vexotest::Syslog::Dump();
}

// The condition is the text of the failed check as it is logged, so a reworded check in the
// library needs the same change here.
struct ValueCase {
    const char *name;
    bool filter;  // in the filter hash, else the map hash
    std::string value;
    const char *condition;
};

class SSSDProfileBadValue : public SSSDProfileSet, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SSSDProfileBadValue, RefusedAsArgumentError) {
    const ValueCase &c = GetParam();
    vexotest::WriteFile(file_, kHeader, 0644);
    // The key is a valid one for its hash, and the other hash stays empty, so the value alone can
    // cause the refusal.
    Pairs entry{{c.filter ? "passwd" : "passwd uid", c.value}};
    EXPECT_EQ(c.filter ? Write(entry, {}) : Write({}, entry), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_EQ(vexotest::ReadFile(file_), kHeader);
    EXPECT_EQ(DirEntries(dir_), std::set<std::string>{"profile.conf"});
    EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]"))
        << vexotest::Syslog::Dump();
}

// LongFilter has 4 + 1020 + 1 = 1025 characters and NestedParentheses has 1024 + 5 + 1024 = 2053,
// while LongMapValue is just one over the limit at 1024. A carriage return at the very end of a
// value is refused as well, although no text follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSSDProfileBadValue,
    ::testing::Values(
        // Longer than the 1023-character buffers: refused, never cut.
        ValueCase{"LongFilter", true, "(cn=" + std::string(1020, 'x') + ")", "1023 >= strlen(szValue)"},
        ValueCase{"NestedParentheses", true, std::string(1024, '(') + "uid=*" + std::string(1024, ')'),
                  "1023 >= strlen(szValue)"},
        ValueCase{"LongMapValue", false, std::string(1024, 'a'), "1023 >= strlen(szValue)"},
        // A line break would add an option line of its own.
        ValueCase{"FilterLineFeed", true, "(uid=*)\nldap_uri = ldap://evil", "NULL == strpbrk(szValue, \"\\r\\n\")"},
        ValueCase{"MapLineFeed", false, "uid\nldap_uri = ldap://evil", "NULL == strpbrk(szValue, \"\\r\\n\")"},
        ValueCase{"MapCarriageReturn", false, "uid\r", "NULL == strpbrk(szValue, \"\\r\\n\")"}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

TEST_F(SSSDProfileSet, LongestValuesAreWritten) {
    // That is 4 + 1018 + 1. Together with the refused map value of 1024 characters, the two values
    // here fix the limit from both sides.
    std::string filter = "(cn=" + std::string(1018, 'x') + ")";  // 1023 characters
    std::string attr(1023, 'a');
    ASSERT_EQ(Write({{"group", filter}}, {{"group cn", attr}}), 0) << vexotest::Syslog::Dump();
    EXPECT_EQ(vexotest::ReadFile(file_),
              kHeader + "ldap_group_search_filter = " + filter + "\nldap_group_name = " + attr + "\n");
}

// Everything up to the last step succeeds here, so the temporary file exists when the rename fails
// and has to be removed by the error path.
TEST_F(SSSDProfileSet, RenameFailureRemovesTemporaryFile) {
    // A non-empty directory at the target cannot be replaced by a file.
    ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);
    vexotest::WriteFile(file_ + "/inside", "x");
    EXPECT_EQ(Write({{"passwd", "(uid=*)"}}, {}), -1);
    EXPECT_EQ(KELBCErrGet(), 0x2800);
    // The one entry left is the directory standing at the target path; its content is checked next
    // to show that it was not touched.
    EXPECT_EQ(DirEntries(dir_), std::set<std::string>{"profile.conf"});
    EXPECT_EQ(DirEntries(file_), std::set<std::string>{"inside"});
    // The temporary name is the target path, a dot and a part the test cannot know, so the log
    // line is matched in two pieces around it. The name also shows that the file lies in the
    // target's directory, and so on the same file system, as rename() needs.
    EXPECT_TRUE(vexotest::Syslog::Contains("rename(" + file_ + ".")) << vexotest::Syslog::Dump();
    EXPECT_TRUE(vexotest::Syslog::Contains("," + file_ + ") failed. ("));
}

TEST_F(SSSDProfileSet, MissingDirectoryFailsEarly) {
    std::string missing = dir_ + "/absent/profile.conf";
    // Write() is tied to file_, so this test builds its own hashes. They are empty, which leaves
    // the path as the one possible cause of the failure.
    KELBSzHash *f = MakeHash({});
    KELBSzHash *m = MakeHash({});
    EXPECT_EQ(VEXOLDAPSSSDProfileSet(missing.c_str(), f, m), -1);
    KELBCSzHashFree(f);
    KELBCSzHashFree(m);
    EXPECT_EQ(KELBCErrGet(), 0x0900);
    EXPECT_TRUE(vexotest::Syslog::Contains("Failed to create temp file [0x0900 ")) << vexotest::Syslog::Dump();
    // The missing directory is not created on the way.
    EXPECT_EQ(DirEntries(dir_), std::set<std::string>{});
}

// Keeps a system file as it was before the test.
class SavedFile {
public:
    // Members are initialised in the order of their declaration, so path_ has to stay declared
    // before had_. The check reads path_ because the parameter has already been moved from.
    explicit SavedFile(std::string path) : path_(std::move(path)), had_(vexotest::PathExists(path_)) {
        if (had_) content_ = vexotest::ReadFile(path_);
    }
    // This also runs when a failed ASSERT leaves the test early. A file that did not exist before
    // is removed again; one that did gets its content back with mode 0644.
    ~SavedFile() {
        if (had_) {
            vexotest::WriteFile(path_, content_, 0644);
        } else {
            unlink(path_.c_str());
        }
    }

private:
    std::string path_;
    bool had_;
    std::string content_;
};

TEST_F(SSSDProfileSet, JoinedDomainNamesTheSection) {
    // Both objects must be created before the writes below, or they would save the test's own
    // content as the original.
    SavedFile sssd("/etc/sssd/sssd.conf");
    SavedFile nss("/etc/nsswitch.conf");
    vexotest::MakeDirs("/etc/sssd");
    vexotest::WriteFile("/etc/sssd/sssd.conf", "[sssd]\ndomains = corp.example\nservices = nss, pam\n", 0600);
    vexotest::WriteFile("/etc/nsswitch.conf", "passwd: files sss\ngroup: files sss\n", 0644);
    // The two configuration files and the fake systemctl with status 0 have to be in place before
    // Write() is called.
    vexotest::FakeRecorder systemctl("/usr/bin/systemctl");
    systemctl.SetStatus(0);
    ASSERT_EQ(Write({{"group", "(objectClass=posixGroup)"}}, {}), 0) << vexotest::Syslog::Dump();
    // The section follows the domains entry in sssd.conf, where the other tests get example.com.
    EXPECT_EQ(vexotest::ReadFile(file_), "[domain/corp.example]\nldap_group_object_class = posixGroup\n");
}

// A false flag makes the test pass null for that argument. Each case has exactly one, so the
// logged condition is not in doubt.
struct ArgCase {
    const char *condition;
    bool file, filter, map;
};

class SSSDProfileArgs : public SSSDProfileSet, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(SSSDProfileArgs, RefusedBeforeAnythingChanges) {
    const ArgCase &c = GetParam();
    vexotest::WriteFile(file_, "old\n", 0600);
    // Both hashes are built and freed in every case, even when null is passed in place of one of
    // them.
    KELBSzHash *f = MakeHash({{"passwd", "(uid=*)"}});
    KELBSzHash *m = MakeHash({});
    EXPECT_EQ(VEXOLDAPSSSDProfileSet(c.file ? file_.c_str() : nullptr, c.filter ? f : nullptr, c.map ? m : nullptr),
              -1);
    KELBCSzHashFree(f);
    KELBCSzHashFree(m);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_EQ(vexotest::ReadFile(file_), "old\n");
    EXPECT_EQ(DirEntries(dir_), std::set<std::string>{"profile.conf"});
    auto lines = vexotest::Syslog::Lines();
    // The count has to hold before lines[0] is read. A single line also shows that the work had
    // not begun, since handling the filter would have logged a pruneFilter line.
    ASSERT_EQ(lines.size(), 1u) << vexotest::Syslog::Dump();
    EXPECT_NE(lines[0].text.find(std::string("Invaild Argument (") + c.condition + ")=[0]\n"), std::string::npos)
        << lines[0].text;
}

// The file and filter conditions carry the expanded null pointer and the map condition the word
// NULL, because the logged text is matched character by character.
INSTANTIATE_TEST_SUITE_P(Cases, SSSDProfileArgs,
                         ::testing::Values(ArgCase{"((void *)0) != szFile", false, true, true},
                                           ArgCase{"((void *)0) != pshFilter", true, false, true},
                                           ArgCase{"NULL != pshMap", true, true, false}));

}  // namespace
