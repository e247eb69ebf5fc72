// Reading a user entry into the appliance's user record, against slapd.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

using browsertest::Host;

// Already in a scheme form, so the server stores it as given.
std::string LongPassword() { return "{CRYPT}" + std::string(193, 'p'); }

// Tests share one server and two additional accounts, while user_ belongs to a single test and is
// freed in TearDown. A test that reads into user_ twice must free it and set it to null in
// between.
class UserGet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ldap_ = &vexotest::Slapd::Shared();
        // Shadow dates are whole days since 1970, so the seconds are divided by 86400: 1700000000
        // gives day 19675.
        const std::string today = std::to_string(std::time(nullptr) / 86400);
        const std::string yesterday = std::to_string(std::time(nullptr) / 86400 - 1);
        // The two accounts differ in the day of their last change, with the same shadowMin of 1,
        // so one is still too young for a password change and the other is not. The first also
        // carries the long password for the truncation test.
        ldap_->Apply("dn: uid=seasoned," + ldap_->UsersDN() +
                         "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: shadowAccount\n"
                         "uid: seasoned\ncn: Seasoned\nsn: S\nuidNumber: 3001\ngidNumber: 100\n"
                         "homeDirectory: /home/seasoned\nshadowLastChange: " +
                         yesterday +
                         "\nshadowMin: 1\n"
                         "userPassword: " +
                         LongPassword() +
                         "\n\n"
                         "dn: uid=fresh," +
                         ldap_->UsersDN() +
                         "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: shadowAccount\n"
                         "uid: fresh\ncn: Fresh\nsn: F\nuidNumber: 3002\ngidNumber: 100\n"
                         "homeDirectory: /home/fresh\nshadowLastChange: " +
                         today + "\nshadowMin: 1\n",
                     true);
    }
    void SetUp() override { vexotest::Syslog::Clear(); }
    // Runs after tests that never filled user_ too, so VEXOUserFree is called with null as well.
    void TearDown() override { VEXOUserFree(user_); }

    static vexotest::Slapd *ldap_;
    VEXO_USER *user_ = nullptr;
};
vexotest::Slapd *UserGet::ldap_ = nullptr;

TEST_F(UserGet, FillsTheUserRecordFromTheEntry) {
    Host admin = browsertest::Admin(*ldap_);
    // The return value counts entries: 1 when the entry was read, 0 when it exists but does not
    // match the filter, -1 on failure.
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("alice").c_str(), &user_, nullptr, nullptr, nullptr), 1);
    ASSERT_NE(user_, nullptr);
    EXPECT_STREQ(user_->szName, "alice");
    EXPECT_EQ(user_->nUid, 1001);
    EXPECT_EQ(user_->nGid, 100);
    // This is not the entry's cn, which is "Alice Anders" as the option test below reads it.
    EXPECT_STREQ(user_->szGecos, "Alice");
    EXPECT_STREQ(user_->szHome, "/home/alice");
    EXPECT_STREQ(user_->szShell, "/bin/bash");
    EXPECT_EQ(user_->szMail, nullptr);  // alice has no mail
    EXPECT_EQ(user_->nType, 8);
}

// In an LDAP filter a bare * matches any run of characters, so an unescaped name could pick
// another user. The uid number confirms that the right entry came back.
TEST_F(UserGet, NameWithFilterMetacharactersIsReadLiterally) {
    Host reader = browsertest::Reader(*ldap_);
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&reader.h, ldap_->UserDN("st*r").c_str(), &user_, nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(user_->szName, "st*r");
    EXPECT_EQ(user_->nUid, 1005);
}

TEST_F(UserGet, HandsBackTheWholeEntryWithOperationalAttributes) {
    Host admin = browsertest::Admin(*ldap_);
    // The result must be initialised before the call and freed by the caller afterwards. The user
    // record and password values are not requested here, which a null pointer expresses.
    VEXOLDAP_RESULT entry{};
    ASSERT_EQ(VEXOLDAPResultInit(&entry), 0);
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("bob").c_str(), nullptr, nullptr, &entry, nullptr), 1);
    EXPECT_STREQ(VEXOLDAPResultGetFirst(&entry, "dn"), ldap_->UserDN("bob").c_str());
    EXPECT_STREQ(VEXOLDAPResultGetFirst(&entry, "mail"), "bob@example.com");
    // Operational attributes such as this one are returned by an LDAP server only when asked for,
    // so finding them shows that the search requests them.
    EXPECT_NE(VEXOLDAPResultGetFirst(&entry, "pwdChangedTime"), nullptr);
    EXPECT_NE(VEXOLDAPResultGetFirst(&entry, "entryUUID"), nullptr);
    EXPECT_NE(VEXOLDAPResultGetFirst(&entry, "createTimestamp"), nullptr);
    EXPECT_EQ(entry.pOutput, nullptr);  // a copy owns no search
    EXPECT_STREQ(entry.szErrFile, "");
    VEXOLDAPResultFree(&entry);
}

TEST_F(UserGet, FillsThePasswordValues) {
    Host admin = browsertest::Admin(*ldap_);
    VEXOLDAP_PWD_INFO info{};
    // Marker values tell a field that was written from one left alone: bob has a shadowExpire, so
    // -7 must go, while 5 must stay.
    info.nShadowExpire = -7;
    info.blPwdTooYoung = 5;
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("bob").c_str(), nullptr, &info, nullptr, nullptr), 1);
    EXPECT_EQ(info.nShadowExpire, 20000);
    EXPECT_EQ(info.nSambaPwdLastSet, static_cast<int64_t>(ldap_->StartTime()));
    EXPECT_EQ(info.blPwdTooYoung, 5);  // bob has no shadowMin: left alone
    // rfind with position 0 tests the start of the string only: the value must begin with the
    // scheme tag, so the stored hash is handed back as it is.
    EXPECT_EQ(std::string(info.szUserPassword).rfind("{SSHA}", 0), 0u) << info.szUserPassword;

    // The reverse case: alice has no shadowExpire, so -7 survives, but her Samba time is present
    // and must replace -8.
    VEXOLDAP_PWD_INFO alice{};
    alice.nShadowExpire = -7;
    alice.nSambaPwdLastSet = -8;
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("alice").c_str(), nullptr, &alice, nullptr, nullptr), 1);
    EXPECT_EQ(alice.nShadowExpire, -7);  // no shadowExpire
    EXPECT_EQ(alice.nSambaPwdLastSet, static_cast<int64_t>(ldap_->StartTime()));
}

TEST_F(UserGet, TooYoungFollowsTheDayNumbers) {
    Host admin = browsertest::Admin(*ldap_);
    VEXOLDAP_PWD_INFO fresh{}, seasoned{};
    // 7 is neither of the two possible answers, so both results must have been written by the
    // calls.
    fresh.blPwdTooYoung = seasoned.blPwdTooYoung = 7;
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("fresh").c_str(), nullptr, &fresh, nullptr, nullptr), 1);
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("seasoned").c_str(), nullptr, &seasoned, nullptr, nullptr),
              1);
    // If today is day 20000, fresh may change again from day 20001, so it is too young; seasoned
    // changed on day 19999 and may change from day 20000, which has come.
    EXPECT_EQ(fresh.blPwdTooYoung, 1);     // changed today, shadowMin 1
    EXPECT_EQ(seasoned.blPwdTooYoung, 0);  // changed yesterday
}

TEST_F(UserGet, UserPasswordIsCutAndEmptyWhenAbsent) {
    Host admin = browsertest::Admin(*ldap_);
    VEXOLDAP_PWD_INFO info{};
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("seasoned").c_str(), nullptr, &info, nullptr, nullptr), 1);
    // The stored value has 200 characters, 7 of scheme tag and 193 of p; the first 127 are kept,
    // and the call still succeeds.
    EXPECT_EQ(std::string(info.szUserPassword), LongPassword().substr(0, 127));
    // Old text is planted in the reused structure to prove that an absent password empties the
    // field. The shadow values behave differently and keep what the caller had.
    std::snprintf(info.szUserPassword, sizeof info.szUserPassword, "stale");
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&admin.h, ldap_->UserDN("nopass").c_str(), nullptr, &info, nullptr, nullptr), 1);
    EXPECT_STREQ(info.szUserPassword, "");
}

TEST_F(UserGet, OptionReplacesTheFilterAndTheNameAttribute) {
    Host reader = browsertest::Reader(*ldap_);
    VEXOLDAP_SEARCH_OPTION *option = VEXOLDAPSearchOptionAlloc();
    ASSERT_NE(option, nullptr);
    // The option's strings are allocated with strdup because they are released with the option, or
    // with free when a test replaces one, so a literal must not be stored here.
    option->szNameAttr = strdup("cn");
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&reader.h, ldap_->UserDN("alice").c_str(), &user_, nullptr, nullptr, option), 1);
    EXPECT_STREQ(user_->szName, "Alice Anders");
    VEXOUserFree(user_);
    // Setting the pointer to null keeps TearDown from freeing the same record twice should the
    // next call fail without storing a new one.
    user_ = nullptr;

    // An entry outside posixAccount through the option's filter: no ID numbers.
    option->szFilter = strdup("(objectClass=inetOrgPerson)");
    // Without the option this same entry gives 0, as the next test shows, because the default
    // filter does not accept it.
    ASSERT_EQ(VEXOLDAPBrowserUserGet(&reader.h, ldap_->UserDN("contact").c_str(), &user_, nullptr, nullptr, option), 1);
    EXPECT_STREQ(user_->szName, "Contact Person");
    EXPECT_EQ(user_->nUid, -1);
    EXPECT_EQ(user_->nGid, -1);
    EXPECT_STREQ(user_->szMail, "contact@example.com");
    VEXOUserFree(user_);
    user_ = nullptr;

    // A name attribute the entry lacks.
    std::free(option->szNameAttr);
    // The entry is found but has no value to use as a name. That is a failure, -1, and no
    // half-filled record is handed out.
    option->szNameAttr = strdup("employeeNumber");
    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPBrowserUserGet(&reader.h, ldap_->UserDN("alice").c_str(), &user_, nullptr, nullptr, option), -1);
    EXPECT_EQ(user_, nullptr);
    EXPECT_TRUE(vexotest::Syslog::Contains("get name failed")) << vexotest::Syslog::Dump();
    VEXOLDAPSearchOptionFree(option);
}

TEST_F(UserGet, EntryOfAnotherClassGivesZeroAndAMissingEntryLibraryError32) {
    Host reader = browsertest::Reader(*ldap_);
    // The reader's own entry exists but is no POSIX account, so the answer is 0 and not an error;
    // an absent entry below gives -1.
    EXPECT_EQ(VEXOLDAPBrowserUserGet(&reader.h, vexotest::kReaderDN, &user_, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(user_, nullptr);
    EXPECT_EQ(VEXOLDAPBrowserUserGet(&reader.h, ldap_->UserDN("contact").c_str(), &user_, nullptr, nullptr, nullptr),
              0);

    VEXOLDAPErrReset();
    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPBrowserUserGet(&reader.h, ldap_->UserDN("nobody").c_str(), &user_, nullptr, nullptr, nullptr),
              -1);
    // 32 is LDAP noSuchObject. The error was reset before the call, so this status comes from the
    // search for the absent entry.
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_EQ(user_, nullptr);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPSearchGetNext get next failed")) << vexotest::Syslog::Dump();
}

TEST_F(UserGet, RefusedBindAndUnreachableServerFail) {
    Host wrong(ldap_->HostPort(), ldap_->BaseDN(), vexotest::kAdminDN, "wrong");
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPBrowserUserGet(&wrong.h, ldap_->UserDN("alice").c_str(), &user_, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);
    Host nowhere(browsertest::kUnreachable, ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPBrowserUserGet(&nowhere.h, ldap_->UserDN("alice").c_str(), &user_, nullptr, nullptr, nullptr),
              -1);
    // Neither failed call may have stored a record; user_ was null at the start, since each test
    // gets a new fixture object.
    EXPECT_EQ(user_, nullptr);
}

}  // namespace
