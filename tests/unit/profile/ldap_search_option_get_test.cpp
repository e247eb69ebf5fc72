// Search options from the SSSD profile and the ID range settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kelbc_error.h"
#include "support/files.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// VEXOLDAPSearchOptionGet() takes no path, so its input goes to fixed places under /etc, and the
// test process needs the right to write there.
constexpr char kProfile[] = "/etc/sssd/conf.d/profile.conf";
constexpr char kSssdConf[] = "/etc/sssd/sssd.conf";

// A test starts with both files holding section headers but no options, plus a fresh record. It
// changes a file where it needs to and then calls VEXOLDAPSearchOptionGet(), which reads the files
// anew on that call.
class SearchOption : public ::testing::Test {
protected:
    void SetUp() override {
        vexotest::MakeDirs("/etc/sssd/conf.d");
        Profile("");
        Settings("");
        option_ = VEXOLDAPSearchOptionAlloc();
        // A failure here skips the test body but not TearDown(), which then passes null to the
        // free function.
        ASSERT_NE(option_, nullptr);
    }
    void TearDown() override {
        VEXOLDAPSearchOptionFree(option_);
        unlink(kProfile);
        unlink(kSssdConf);
    }
    static void Profile(const std::string &options) {
        vexotest::WriteFile(kProfile, "[domain/example.com]\n" + options);
    }
    // Settings of the joined domain (the SDK reads them from sssd.conf).
    static void Settings(const std::string &keys) {
        vexotest::WriteFile(kSssdConf, "[sssd]\ndomains = example.com\n\n[domain/example.com]\n" + keys);
    }
    std::string Fields() const {
        // A std::string must not be built from a null pointer, so an unset field shows as <null>.
        // blHashed and nIdMin are not in the result and need checks of their own.
        auto s = [](const char *p) { return std::string(p ? p : "<null>"); };
        return s(option_->szFilter) + " | " + s(option_->szNameAttr) + " | " + s(option_->szIdAttr);
    }

    VEXOLDAP_SEARCH_OPTION *option_ = nullptr;
};

TEST_F(SearchOption, AllocGivesAZeroRecordAndFreeAcceptsNull) {
    EXPECT_EQ(option_->szFilter, nullptr);
    EXPECT_EQ(option_->szNameAttr, nullptr);
    EXPECT_EQ(option_->szIdAttr, nullptr);
    EXPECT_EQ(option_->blHashed, 0u);
    EXPECT_EQ(option_->nIdMin, 0u);
    VEXOLDAPSearchOptionFree(nullptr);
}

TEST_F(SearchOption, EmptyProfileGivesThePosixDefaults) {
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 0), 0);
    EXPECT_EQ(Fields(), "(objectClass=posixAccount) | uid | uidNumber");
    EXPECT_EQ(option_->blHashed, 0u);
    EXPECT_EQ(option_->nIdMin, 0u);
    // The second argument picks the kind, 0 for users and 1 for groups. Refilling the same record
    // replaces all three strings.
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 1), 0);
    EXPECT_EQ(Fields(), "(objectClass=posixGroup) | cn | gidNumber");
}

TEST_F(SearchOption, ProfileValuesReplaceTheDefaults) {
    Profile(
        "ldap_user_object_class = posixAccount\nldap_user_search_filter = (uid=*)\n"
        "ldap_user_name = sAMAccountName\nldap_group_name = groupName\nldap_group_object_class = group\n");
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 0), 0);
    // Class and filter are both set for users, so they are joined under &. The id attribute has no
    // option here and keeps its default.
    EXPECT_EQ(Fields(), "(&(objectClass=posixAccount)(uid=*)) | sAMAccountName | uidNumber");
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 1), 0);
    EXPECT_EQ(Fields(), "(objectClass=group) | groupName | gidNumber");
}

struct HashCase {
    const char *name;
    std::string gidOption;
    std::string idAttr;
    unsigned hashed;
};

class SearchOptionHash : public SearchOption, public ::testing::WithParamInterface<HashCase> {};

TEST_P(SearchOptionHash, HashFormGivesTheInnerNameAndTheFlag) {
    Profile("ldap_group_gid_number = " + GetParam().gidOption + "\n");
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 1), 0);
    EXPECT_STREQ(option_->szIdAttr, GetParam().idAttr.c_str());
    EXPECT_EQ(option_->blHashed, GetParam().hashed);
}

// The inner name runs to the last parenthesis, so HASH(a(b)) gives a(b) and not a(b without its
// end. With 130 x's the closing parenthesis lies beyond the 127-character limit, so the result is
// that of the unclosed form: the default gidNumber and no flag. An empty inner name is accepted as
// it is, with the flag set and no default put in.
INSTANTIATE_TEST_SUITE_P(Cases, SearchOptionHash,
                         ::testing::Values(HashCase{"Upper", "HASH(objectSid)", "objectSid", 1},
                                           HashCase{"Lower", "hash(objectSid)", "objectSid", 1},
                                           HashCase{"LastParenthesis", "HASH(a(b))", "a(b)", 1},
                                           HashCase{"Unclosed", "HASH(objectSid", "gidNumber", 0},
                                           HashCase{"InnerCutTo127", "HASH(" + std::string(130, 'x') + ")", "gidNumber",
                                                    0},
                                           HashCase{"EmptyInner", "HASH()", "", 1},
                                           HashCase{"NotAPrefix", "XHASH(objectSid)", "XHASH(objectSid)", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SearchOption, HashedFlagIsNeverClearedByALaterFill) {
    Profile("ldap_user_uid_number = HASH(objectSid)\n");
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 0), 0);
    EXPECT_EQ(option_->blHashed, 1u);
    // The second fill brings the default name back but leaves the flag at 1, so a caller that
    // needs a clear flag has to start from a fresh record.
    Profile("");
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 0), 0);
    EXPECT_STREQ(option_->szIdAttr, "uidNumber");
    EXPECT_EQ(option_->blHashed, 1u);
}

struct IdMinCase {
    const char *setting;
    int blGroup;
    uint32_t expected;
};

class SearchOptionIdMin : public SearchOption, public ::testing::WithParamInterface<IdMinCase> {};

TEST_P(SearchOptionIdMin, UidRangeTakesItsBaseFromThePrefixGidRangeIsDecimal) {
    const IdMinCase &c = GetParam();
    Settings(std::string(c.blGroup ? "gidmap_min = " : "uidmap_min = ") + c.setting + "\n");
    // No case expects 77, so a field the call failed to write would show, even where 0 is
    // expected.
    option_->nIdMin = 77;
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, c.blGroup), 0);
    EXPECT_EQ(option_->nIdMin, c.expected) << c.setting;
}

// For users 0x100 is read as hexadecimal 256 and 010 as octal 8. The decimal group reading stops
// at the x and gives 0, and takes 010 as 10. 4294967296 is 2^32, one more than a uint32_t can
// hold, and gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, SearchOptionIdMin,
                         ::testing::Values(IdMinCase{"0x100", 0, 256}, IdMinCase{"0x100", 1, 0}, IdMinCase{"010", 0, 8},
                                           IdMinCase{"010", 1, 10}, IdMinCase{"200000", 0, 200000},
                                           IdMinCase{"200000", 1, 200000}, IdMinCase{"4294967296", 1, 0}));

TEST_F(SearchOption, IdMinIsZeroWithoutTheSettingOrForTheOtherKind) {
    Settings("gidmap_min = 5000\n");
    option_->nIdMin = 77;
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 0), 0);
    EXPECT_EQ(option_->nIdMin, 0u);
    // A missing sssd.conf is no error, unlike a missing profile: the call still returns 0.
    unlink(kSssdConf);
    ASSERT_EQ(VEXOLDAPSearchOptionGet(option_, 1), 0);
    EXPECT_EQ(option_->nIdMin, 0u);
}

TEST_F(SearchOption, MissingProfileFailsAndLeavesTheRecordAlone) {
    unlink(kProfile);
    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPSearchOptionGet(option_, 0), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPSSSDProfileGet() failed [0x")) << vexotest::Syslog::Dump();
    // The pointer is still null from the allocation, so no default was stored before the read
    // failed.
    EXPECT_EQ(option_->szFilter, nullptr);
}

TEST_F(SearchOption, NullRecordIsAnArgumentError) {
    vexotest::Syslog::Clear();
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(VEXOLDAPSearchOptionGet(nullptr, 0), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != pOption)=[0]\n"))
        << vexotest::Syslog::Dump();
}

}  // namespace
