// The password page a directory publishes, and the policy switch of the
// joined directory, against slapd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "support/fake_recorder.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;

// Reads the password page a directory publishes, once through a given host and once through the
// directory named in the sssd settings. The first way returns 0 or -1; the second also reads a
// policy entry and returns its switch, so 0 there means "off" and not plain success. The joined
// tests share one server and one settings file, which SetUp writes again before each test because
// some of them replace it.
TEST(PwdPageByHost, UrlKeepsThePlaceholderAndTheAddressIsTheHosts) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    Host reader = browsertest::Reader(ldap);
    char url[128], addr[64];
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGetByHost(&reader.h, url, sizeof url, addr, sizeof addr), 0);
    EXPECT_STREQ(url, "web://{0}:7000/pwd/change");
    EXPECT_EQ(addr, ldap.HostPort());
    char small[8];
    // Eight bytes hold seven characters of the URL and the terminator. The address can be left out
    // with a null buffer.
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGetByHost(&reader.h, small, sizeof small, nullptr, 0), 0);
    EXPECT_STREQ(small, "web://{");
}

TEST(PwdPageByHost, MissingPageOrPartFailsWithAnEmptyUrl) {
    vexotest::Slapd server;
    Host host(server.HostPort(), server.BaseDN());
    server.Apply("dn: cn=PwdPage,cn=shell\nchangetype: modify\ndelete: description\n");
    char url[64];
    std::memset(url, 'X', sizeof url);
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGetByHost(&host.h, url, sizeof url, nullptr, 0), -1);
    // All 64 bytes are compared, so the whole buffer must be zeroed on failure and not only its
    // first byte.
    EXPECT_EQ(std::string(url, sizeof url), std::string(sizeof url, '\0'));

    vexotest::Slapd bare({.shell_entries = false});
    Host bareHost(bare.HostPort(), bare.BaseDN());
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGetByHost(&bareHost.h, url, sizeof url, nullptr, 0), -1);
    Host nowhere(browsertest::kUnreachable, "");
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGetByHost(&nowhere.h, url, sizeof url, nullptr, 0), -1);
}

class PwdPageJoined : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vexo_ = new vexotest::Slapd({.vexoconf = true}); }
    static void TearDownTestSuite() {
        delete vexo_;
        vexo_ = nullptr;
    }
    void SetUp() override { browsertest::WriteJoinedSettings(vexo_->Uri(), vexo_->BaseDN()); }
    void TearDown() override { unlink("/etc/sssd/sssd.conf"); }
    // A null value deletes the attribute, which slapd refuses if it is already absent, so it must
    // follow a call that set one; "replace" works either way.
    static void Switch(const char *value) {
        const std::string dn = "cn=vexopwpolicy,cn=vexoconf," + vexo_->BaseDN();
        vexo_->Apply("dn: " + dn + "\nchangetype: modify\n" +
                     (value ? std::string("replace: pwdVexoExpireChange\npwdVexoExpireChange: ") + value + "\n"
                            : std::string("delete: pwdVexoExpireChange\n")));
    }
    static vexotest::Slapd *vexo_;
};
vexotest::Slapd *PwdPageJoined::vexo_ = nullptr;

TEST_F(PwdPageJoined, PolicySwitchFollowsTheFalsePrefixRule) {
    // Only a value that starts with "FALSE" in capitals turns the switch off: "FALSEHOOD" gives 0,
    // but "false" gives 1. An absent attribute gives 0 as well, and it comes last because the
    // deletion needs a value to delete.
    struct {
        const char *value;
        int expected;
    } cases[] = {{"TRUE", 1}, {"FALSE", 0}, {"FALSEHOOD", 0}, {"false", 1}, {nullptr, 0}};
    for (const auto &c : cases) {
        Switch(c.value);
        char url[128] = "", addr[64] = "";
        EXPECT_EQ(VEXOLDAPBrowserPwdPageGet(url, sizeof url, addr, sizeof addr), c.expected)
            << (c.value ? c.value : "(absent)");
        EXPECT_STREQ(url, "web://{0}:7000/pwd/change");
        EXPECT_EQ(addr, vexo_->HostPort());
    }
    // The server outlives this test, so the attribute is put back.
    Switch("TRUE");
}

TEST_F(PwdPageJoined, MissingPolicyEntryFails) {
    // Joins the shared server instead, where the search for the policy entry ends with result 32.
    browsertest::WriteJoinedSettings(vexotest::Slapd::Shared().Uri(), vexotest::Slapd::Shared().BaseDN());
    char url[128], addr[64];
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGet(url, sizeof url, addr, sizeof addr), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
}

TEST_F(PwdPageJoined, HostedDirectoryOrNoAddressFailsWithoutASearch) {
    // Records each start of ldapsearch, so the empty call list at the end proves that both
    // settings are turned down before a search.
    vexotest::FakeRecorder ldapsearch("/usr/bin/ldapsearch");
    char url[128], addr[64];
    browsertest::WriteJoinedSettings("ldaps://ldap.google.com", "dc=example,dc=com");
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGet(url, sizeof url, addr, sizeof addr), -1);
    // The buffer was not initialised, so the empty string comes from the call itself.
    EXPECT_STREQ(url, "");
    // The domain section is there but names no server address.
    vexotest::WriteFile("/etc/sssd/sssd.conf", "[sssd]\ndomains = example.com\n\n[domain/example.com]\n");
    EXPECT_EQ(VEXOLDAPBrowserPwdPageGet(url, sizeof url, addr, sizeof addr), -1);
    EXPECT_TRUE(ldapsearch.Calls().empty());
}

}  // namespace
