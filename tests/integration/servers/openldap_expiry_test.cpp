// The expiry notice on a standard OpenLDAP directory (ppolicy, no entry of
// the appliance's make): the user's pwdChangedTime and the policy's pwdMaxAge
// tell it, an expired password is said to be expired, and a user whose
// expiry cannot be computed gets the reason.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "integration/servers/servers_test_util.h"
#include "support/joined_appliance.h"
#include "support/ldif_data.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using servertest::Json;

TEST(OpenLdapExpiry, TellsExpiredAndWhyNotComputed) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    vexotest::join::Joined joined({ldap.HostPort(), ldap.BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword});
    // bob changed his password 95 days ago; the policy allows 90.
    ldap.Apply("dn: " + ldap.UserDN("bob") + "\nchangetype: modify\nreplace: pwdChangedTime\npwdChangedTime: " +
                   vexotest::LdapTime(std::time(nullptr) - 95 * 86400) + "\n",
               false, true);
    struct Case {
        const char *user;
        bool notice;
        const char *expiry;
        const char *text;
    };
    const Case cases[] = {
        {"bob", true, "expired", "bob: notice due at login: the password expired 5 days ago"},
        {"alice", false, "valid", "alice: no expiry notice due at login: the password expires in 90 days"},
        {"nopass", false, "unknown", "nopass: no expiry notice: the expiry cannot be computed for this directory: "},
    };
    for (const Case &c : cases) {
        vexotest::ProcessResult raw;
        auto doc = Json({"expiry", c.user}, &raw);
        EXPECT_EQ(raw.status, 0) << c.user << ": " << raw.err;
        EXPECT_EQ(doc["notice"].Bool(), c.notice) << raw.out;
        EXPECT_EQ(doc["expiry"].Str(), c.expiry) << raw.out;
        vexotest::ProcessResult text = servertest::Tool({"expiry", c.user});
        EXPECT_EQ(text.out.rfind(c.text, 0), 0u) << text.out;
    }
    auto nopass = Json({"expiry", "nopass"});
    EXPECT_NE(nopass["reason"].Str().find("pwdChangedTime"), std::string::npos);
    ldap.Apply("dn: " + ldap.UserDN("bob") + "\nchangetype: modify\nreplace: pwdChangedTime\npwdChangedTime: " +
                   vexotest::LdapTime(ldap.StartTime()) + "\n",
               false, true);
}

}  // namespace
