// Reading the SSSD attribute profile into filter and map hashes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "support/files.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using Map = std::map<std::string, std::string>;

const char *const kFilterKeys[] = {"passwd", "group"};
// A map key is the map name, one space and the attribute name, and lookups use that whole string.
const char *const kMapKeys[] = {"passwd uid", "passwd uidNumber", "passwd gidNumber", "passwd userPassword",
                                "group cn",   "group gidNumber",  "group memberUid"};

// The fixture owns both hashes and passes them by address, so it reads and frees whatever the
// members point to after a call. Read() rewrites the file but keeps the hashes, which lets a test
// check how a second read treats entries left by the first.
class ProfileGet : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vexotest::MakeTempDir("profile-");
        file_ = dir_ + "/profile.conf";
        filters_ = KELBCSzHashAlloc(64);
        maps_ = KELBCSzHashAlloc(64);
        ASSERT_TRUE(filters_ && maps_);
    }
    void TearDown() override {
        KELBCSzHashFree(filters_);
        KELBCSzHashFree(maps_);
        vexotest::RemoveTree(dir_);
    }
    // Writes a profile with the given option lines under a domain section.
    int Read(const std::string &options) {
        vexotest::WriteFile(file_, "[domain/example.com]\n" + options);
        return VEXOLDAPSSSDProfileGet(file_.c_str(), &filters_, &maps_);
    }
    std::string Filter(const char *key) const {
        // A missing key comes back as null and is shown as <absent>, so it can be told from a key
        // that is present with an empty value.
        const char *v = KELBCSzHashGetValue(filters_, key);
        return v ? v : "<absent>";
    }
    std::string MapValue(const char *key) const {
        const char *v = KELBCSzHashGetValue(maps_, key);
        return v ? v : "<absent>";
    }
    // This covers the seven keys in kMapKeys; another key in the hash does not show up here and
    // has to be checked through nPair or MapValue().
    Map AllMapValues() const {
        Map m;
        for (const char *k : kMapKeys) m[k] = MapValue(k);
        return m;
    }

    std::string dir_, file_;
    KELBSzHash *filters_ = nullptr;
    KELBSzHash *maps_ = nullptr;
};

TEST_F(ProfileGet, ProfileWithoutKeyLinesGivesEmptyDefaultsForAllNineKeys) {
    ASSERT_EQ(Read("# nothing set\n"), 0);
    for (const char *k : kFilterKeys) EXPECT_EQ(Filter(k), "") << k;
    for (const char *k : kMapKeys) EXPECT_EQ(MapValue(k), "") << k;
    // The loops prove that the nine keys exist, and the counts prove that nothing else was added:
    // 2 filters and 7 map entries.
    EXPECT_EQ(filters_->nPair, 2);
    EXPECT_EQ(maps_->nPair, 7);
}

// The options are the raw lines below the section header. A side for which they set nothing is
// expected to be an empty string, not an absent key.
struct FilterCase {
    const char *name;
    std::string options;
    std::string passwd, group;
};

class ProfileFilters : public ProfileGet, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ProfileFilters, ClassAndFilterAreJoined) {
    ASSERT_EQ(Read(GetParam().options), 0);
    EXPECT_EQ(Filter("passwd"), GetParam().passwd);
    EXPECT_EQ(Filter("group"), GetParam().group);
}

// A class alone becomes a single term, and & appears when a filter joins it. Both long cases stop
// at 127 characters and lose their closing parentheses. In the first, "(objectClass=" takes 13
// characters, which leaves room for 114 of the 200 c's. In the second,
// "(&(objectClass=posixAccount)(" takes 29, which leaves room for 98 f's.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileFilters,
    ::testing::Values(
        FilterCase{"ClassAndFilter", "ldap_user_object_class = posixAccount\nldap_user_search_filter = (uid=*)\n",
                   "(&(objectClass=posixAccount)(uid=*))", ""},
        // The class row comes first in the table, whatever the file's order.
        FilterCase{"FilterBeforeClassInFile",
                   "ldap_group_search_filter = (cn=a*)\nldap_group_object_class = groupOfNames\n", "",
                   "(&(objectClass=groupOfNames)(cn=a*))"},
        FilterCase{"OnlyClass", "ldap_group_object_class = groupOfNames\n", "", "(objectClass=groupOfNames)"},
        FilterCase{"OnlyFilter", "ldap_user_search_filter = (employeeType=staff)\n", "(employeeType=staff)", ""},
        FilterCase{"ClassCutTo127", "ldap_user_object_class = " + std::string(200, 'c') + "\n",
                   ("(objectClass=" + std::string(200, 'c')).substr(0, 127), ""},
        FilterCase{"JoinedFilterCutTo127",
                   "ldap_user_object_class = posixAccount\nldap_user_search_filter = (" + std::string(150, 'f') + ")\n",
                   ("(&(objectClass=posixAccount)(" + std::string(150, 'f')).substr(0, 127), ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProfileGet, AttributeOptionsNameTheirMapEntries) {
    ASSERT_EQ(Read("ldap_user_name = sAMAccountName\n"), 0);
    // The whole map is compared, so an option that also changed a neighbouring entry would fail
    // the test.
    Map expected;
    for (const char *k : kMapKeys) expected[k] = "";
    expected["passwd uid"] = "sAMAccountName";
    EXPECT_EQ(AllMapValues(), expected);

    // Seven different letters make a swapped pair of attributes visible. The hashes still hold the
    // first read's result, so "passwd uid" also has to change from sAMAccountName to a.
    ASSERT_EQ(Read("ldap_user_name = a\nldap_user_pwd = b\nldap_user_uid_number = c\nldap_user_gid_number = d\n"
                   "ldap_group_name = e\nldap_group_gid_number = f\nldap_group_member = g\n"),
              0);
    EXPECT_EQ(AllMapValues(), (Map{{"passwd uid", "a"},
                                   {"passwd userPassword", "b"},
                                   {"passwd uidNumber", "c"},
                                   {"passwd gidNumber", "d"},
                                   {"group cn", "e"},
                                   {"group gidNumber", "f"},
                                   {"group memberUid", "g"}}));
}

TEST_F(ProfileGet, UnknownOptionsAreIgnoredAndOtherKeysStay) {
    // One seeded key is foreign to the profile and has to survive; the other is a key the read
    // sets itself and has to lose its old value.
    ASSERT_EQ(KELBCSzHashSetValue(&maps_, "other key", "kept"), 0);
    ASSERT_EQ(KELBCSzHashSetValue(&filters_, "passwd", "(old=1)"), 0);
    ASSERT_EQ(Read("ldap_uri = ldap://srv\nid_provider = ldap\n"), 0);
    EXPECT_EQ(MapValue("other key"), "kept");
    EXPECT_EQ(Filter("passwd"), "");  // replaced by the default
    EXPECT_EQ(KELBCSzHashGetValue(filters_, "ldap_uri"), nullptr);
    EXPECT_EQ(KELBCSzHashGetValue(maps_, "ldap_uri"), nullptr);
    // "passwd" was there before and is replaced in place, so the filters stay at 2. The maps hold
    // the 7 standard keys plus "other key", which makes 8.
    EXPECT_EQ(filters_->nPair, 2);
    EXPECT_EQ(maps_->nPair, 8);
}

// The defaults go in before the file is opened, so a return of -1 does not mean that the hashes
// are unchanged. Old filter and map values may already be gone by then.
TEST_F(ProfileGet, UnreadableFileFailsAfterTheDefaultsAreSet) {
    const std::string missing = dir_ + "/missing.conf";
    EXPECT_EQ(VEXOLDAPSSSDProfileGet(missing.c_str(), &filters_, &maps_), -1);
    EXPECT_EQ(Filter("passwd"), "");
    EXPECT_EQ(MapValue("group memberUid"), "");
}

TEST_F(ProfileGet, ArgumentChecksLogTheirConditions) {
    // The address of this variable is valid while the pointer in it is null, which separates the
    // check of *ppshFilter from the check of ppshFilter itself. The same holds for the map
    // argument.
    KELBSzHash *none = nullptr;
    struct Case {
        const char *file;
        KELBSzHash **filters;
        KELBSzHash **maps;
        // This is compared as literal text with the logged condition. The last case spells NULL
        // where the others have the expanded form, and the two are not interchangeable here.
        const char *condition;
    } cases[] = {
        {nullptr, &filters_, &maps_, "((void *)0) != szFile"},
        {file_.c_str(), nullptr, &maps_, "((void *)0) != ppshFilter"},
        {file_.c_str(), &none, &maps_, "((void *)0) != *ppshFilter"},
        {file_.c_str(), &filters_, nullptr, "((void *)0) != ppshMap"},
        {file_.c_str(), &filters_, &none, "NULL != *ppshMap"},
    };
    for (const Case &c : cases) {
        // Log and error code are reset for each case, so a case cannot pass on what the one before
        // it left behind.
        vexotest::Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(VEXOLDAPSSSDProfileGet(c.file, c.filters, c.maps), -1) << c.condition;
        EXPECT_EQ(KELBCErrGet(), 0x0D00) << c.condition;
        EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]\n"))
            << c.condition << "\n"
            << vexotest::Syslog::Dump();
    }
    // The file does not exist in this test, yet a call that got past the checks would still have
    // stored the defaults. A count of 0 therefore shows that the checks come first.
    EXPECT_EQ(filters_->nPair, 0);  // nothing changed before the checks passed
}

TEST(ProfileTables, AreExportedExactly) {
    struct Row {
        int type;
        const char *key;
        const char *attr;
    };
    // The class row stands before the filter row, which is the order in which the two are joined.
    // The row of type 0 with null pointers ends the table and is included in the count of 7.
    const Row user[] = {{1, "ldap_user_object_class", nullptr},
                        {2, "ldap_user_search_filter", nullptr},
                        {3, "ldap_user_name", "uid"},
                        {3, "ldap_user_pwd", "userPassword"},
                        {3, "ldap_user_uid_number", "uidNumber"},
                        {3, "ldap_user_gid_number", "gidNumber"},
                        {0, nullptr, nullptr}};
    const Row group[] = {{1, "ldap_group_object_class", nullptr},
                         {2, "ldap_group_search_filter", nullptr},
                         {3, "ldap_group_name", "cn"},
                         {3, "ldap_group_gid_number", "gidNumber"},
                         {3, "ldap_group_member", "memberUid"},
                         {0, nullptr, nullptr}};
    // Two nulls are equal and a null differs from a string; the pointers are tested first because
    // a null must not reach std::string.
    auto same = [](const char *a, const char *b) { return (!a && !b) || (a && b && std::string(a) == b); };
    // These are assertions that stop the test, because the loops below index by fixed counts and
    // would run past the end of a shorter table.
    ASSERT_EQ(sizeof profile_user_map / sizeof profile_user_map[0], 7u);
    ASSERT_EQ(sizeof profile_group_map / sizeof profile_group_map[0], 6u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(profile_user_map[i].type, user[i].type) << i;
        EXPECT_TRUE(same(profile_user_map[i].sssdKey, user[i].key)) << i;
        EXPECT_TRUE(same(profile_user_map[i].defaultAttr, user[i].attr)) << i;
    }
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(profile_group_map[i].type, group[i].type) << i;
        EXPECT_TRUE(same(profile_group_map[i].sssdKey, group[i].key)) << i;
        EXPECT_TRUE(same(profile_group_map[i].defaultAttr, group[i].attr)) << i;
    }
    // Index 0 holds null, so the option names start at 1. The two search filter options are not in
    // this table.
    const char *const options[] = {nullptr,
                                   "ldap_user_object_class",
                                   "ldap_group_object_class",
                                   "ldap_user_name",
                                   "ldap_user_pwd",
                                   "ldap_user_uid_number",
                                   "ldap_user_gid_number",
                                   "ldap_group_name",
                                   "ldap_group_gid_number",
                                   "ldap_group_member"};
    ASSERT_EQ(sizeof sssd_option_map / sizeof sssd_option_map[0], 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(same(sssd_option_map[i], options[i])) << i;
    // The rows above use bare numbers, and these checks tie them to the named constants.
    EXPECT_EQ(PROFILE_OBJECT_CLASS, 1);
    EXPECT_EQ(PROFILE_SEARCH_FILTER, 2);
    EXPECT_EQ(PROFILE_ATTRIBUTE, 3);
}

}  // namespace
