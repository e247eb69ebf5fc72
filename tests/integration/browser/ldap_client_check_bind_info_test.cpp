// The bind information check against slapd: user listing, bind, schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;

// The library's hosted directory host (the build's VEXO_HOSTED_DIRECTORY_HOST).
constexpr char kHosted[] = "ldap.google.com";

// Each test uses the shared server with an empty log, so log matches come from its own calls.
// Tests that need another server behaviour start their own instance.
class CheckBindInfo : public ::testing::Test {
protected:
    void SetUp() override {
        ldap_ = &vexotest::Slapd::Shared();
        vexotest::Syslog::Clear();
    }
    vexotest::Slapd *ldap_ = nullptr;
};

TEST_F(CheckBindInfo, ListingStoppedAtTheSizeLimitPassesWithTheErrorReset) {
    Host admin = browsertest::Admin(*ldap_);
    // 99 plays an old error. Both checks must end with 0, so success clears the error and leaves
    // neither the old value nor the status of a listing that was cut short.
    VEXOLDAPErrSet(99);
    EXPECT_EQ(VEXOLDAPPosixCheckEnumUser(&admin.h), 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 0);
    VEXOLDAPErrSet(99);
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&admin.h), 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 0);
}

TEST_F(CheckBindInfo, BaseWithoutUsersAndAnonymousReadsPass) {
    // The base exists but holds no users. The check asks whether the search works, not whether it
    // finds anyone, so an empty listing passes, while a base that does not exist fails with 32
    // below.
    Host noUsers(ldap_->HostPort(), "ou=pwpolicies," + ldap_->BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword);
    EXPECT_EQ(VEXOLDAPPosixCheckEnumUser(&noUsers.h), 0);
    Host anonymous(ldap_->HostPort(), ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&anonymous.h), 0);
    Host ldaps(ldap_->LdapsHostPort(), ldap_->BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword, LDAP_SSL_LDAPS);
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&ldaps.h), 0);
}

// The check looks at the server's schema, and what it learns must not reach the caller's host: the
// flags set here, and the password, have to read the same afterwards.
TEST_F(CheckBindInfo, CallersHostKeepsItsSchemaFlags) {
    Host admin = browsertest::Admin(*ldap_);
    admin.h.schema = LDAP_SCHEMA_APPLE_USER;
    admin.h.nServerType = LDAP_SERVER_TYPE_MAC;
    ASSERT_EQ(VEXOLDAPClientCheckBindInfo(&admin.h), 0);
    EXPECT_EQ(admin.h.schema, LDAP_SCHEMA_APPLE_USER);
    EXPECT_EQ(admin.h.nServerType, LDAP_SERVER_TYPE_MAC);
    EXPECT_STREQ(admin.h.szBindPW, vexotest::kAdminPassword);
}

// The log line carries the bind DN, the error's name and its number, which together tell an
// administrator which account was refused and why.
TEST_F(CheckBindInfo, RejectedCredentialsAreLoggedWithTheBindDN) {
    Host wrong(ldap_->HostPort(), ldap_->BaseDN(), vexotest::kAdminDN, "wrong");
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&wrong.h), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);
    EXPECT_TRUE(vexotest::Syslog::Contains(std::string("check enum failed, dn=[") + vexotest::kAdminDN +
                                           "], ldap_invalid_credentials (49)"))
        << vexotest::Syslog::Dump();
}

TEST_F(CheckBindInfo, MissingBaseAndUnreachableServerFail) {
    Host missing(ldap_->HostPort(), "ou=nowhere," + ldap_->BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword);
    EXPECT_EQ(VEXOLDAPPosixCheckEnumUser(&missing.h), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    Host nowhere(browsertest::kUnreachable, ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&nowhere.h), -1);
    // Only a nonzero status is required for an unreachable server, not a particular code.
    EXPECT_NE(VEXOLDAPErrGet(), 0);
    // No bind DN was given for this host, and the log shows the null pointer as "(null)".
    EXPECT_TRUE(vexotest::Syslog::Contains("check enum failed, dn=[(null)], ")) << vexotest::Syslog::Dump();
}

// VEXOLDAPBrowserSuggestBaseDN lets the same refusal, status 48, pass with 0; here it is a
// failure, because the check must prove that users can be read.
TEST_F(CheckBindInfo, ServerRefusingAnonymousBindsFailsAnAnonymousCheck) {
    vexotest::Slapd refusing({.anonymous = vexotest::Anonymous::kBindRefused});
    Host anonymous(refusing.HostPort(), refusing.BaseDN());
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&anonymous.h), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 48);
    EXPECT_TRUE(vexotest::Syslog::Contains("check enum failed, dn=[(null)], ")) << vexotest::Syslog::Dump();
    // The same server accepts the reader's credentials, so only the anonymous bind caused the
    // failure above.
    Host reader = browsertest::Reader(refusing);
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&reader.h), 0);
}

TEST_F(CheckBindInfo, UnreadableSchemaFailsWithServerNotSupported) {
    vexotest::Slapd hidden({.root_dse_without_subschema = true});
    Host reader = browsertest::Reader(hidden);
    EXPECT_EQ(VEXOLDAPPosixCheckEnumUser(&reader.h), 0);  // the listing alone passes
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&reader.h), -1);
    // A negative code is the library's own and lies outside the LDAP result codes;
    // VEXOLDAPErrGetString still has a name for it.
    EXPECT_EQ(VEXOLDAPErrGet(), -65537);
    EXPECT_STREQ(VEXOLDAPErrGetString(VEXOLDAPErrGet(), nullptr), "ldap_server_not_support");
    EXPECT_TRUE(vexotest::Syslog::Contains("get support schema failed(-2), ")) << vexotest::Syslog::Dump();
}

// The hosted directory is never probed. Its name is routed to a local server
// whose schema cannot be read, so a probe would fail the check.
TEST_F(CheckBindInfo, HostedDirectoryIsNotProbed) {
    vexotest::Slapd hidden({.root_dse_without_subschema = true});
    const std::string log = vexotest::MakeTempDir("hosted-") + "/calls";
    vexotest::FakeTool ldapsearch("/usr/bin/ldapsearch",
                                  "#!/bin/bash\nargs=()\nfor a in \"$@\"; do\n"
                                  "  [ \"$a\" = ldap://" +
                                      std::string(kHosted) + " ] && a=" + hidden.Uri() +
                                      "\n  args+=(\"$a\")\ndone\necho call >> " + log +
                                      "\nexec /usr/bin/ldapsearch.vexotest-real \"${args[@]}\"\n");
    Host hosted(kHosted, hidden.BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword);
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(&hosted.h), 0);
    // Each run of the tool logs one line, so a second line would mean that a schema read had been
    // attempted as well.
    EXPECT_EQ(vexotest::ReadFile(log), "call\n");  // the listing only
}

// Adds the clean-up for tests that change the appliance's joined state. Both settings files are
// removed, so the next test does not start out joined.
class CheckJoined : public CheckBindInfo {
protected:
    void TearDown() override {
        unlink("/etc/sssd/sssd.conf");
        unlink("/etc/nsswitch.conf");
    }
};

TEST_F(CheckJoined, NotJoinedFailsWithoutASearch) {
    // The recorder takes the place of the tool and notes its calls, which lets the test prove that
    // no search was started.
    vexotest::FakeRecorder ldapsearch("/usr/bin/ldapsearch");
    unlink("/etc/sssd/sssd.conf");
    // With no settings to check, the call returns -1 before touching the library error, so 77 is
    // still there. A caller cannot read the cause from VEXOLDAPErrGet in this case.
    VEXOLDAPErrSet(77);
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(nullptr), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 77);
    EXPECT_TRUE(ldapsearch.Calls().empty());
}

TEST_F(CheckJoined, JoinedDirectoryIsCheckedFromItsSettings) {
    vexotest::FakeRecorder systemctl("/usr/bin/systemctl");  // sssd "is active"
    // The joined state is made up of three parts here: an active sssd, sss in the name service
    // configuration, and the sssd settings written next.
    vexotest::WriteFile("/etc/nsswitch.conf", "passwd: files sss\ngroup: files sss\n", 0644);
    browsertest::WriteJoinedSettings(ldap_->Uri(), ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(nullptr), 0);

    // Only the stored base changes, and the next call fails with 32, so a null host makes each
    // call read the settings afresh.
    browsertest::WriteJoinedSettings(ldap_->Uri(), "ou=nowhere," + ldap_->BaseDN());
    EXPECT_EQ(VEXOLDAPClientCheckBindInfo(nullptr), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
}

}  // namespace
