// vexoldap status makes its reads of the joined directory at the same time,
// but only once the stored credentials have bound: with a wrong stored
// password a status run costs the directory's account one failed bind, as
// the reads one after another did, never one per read (the directory's
// password policy locks the account after five).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/joined_appliance.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace join = vexotest::join;

namespace {

using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

TEST(StatusReads, WrongStoredPasswordCostsOneFailedBind) {
    vexotest::SlapdOptions options;
    options.vexoconf = true;  // the appliance's make: every read status has
    vexotest::Slapd ldap(options);
    {
        join::Joined joined({ldap.HostPort(), ldap.BaseDN(), vexotest::kReaderDN, "not-the-reader-password"});
        ASSERT_EQ(ldap.FailedBinds(vexotest::kReaderDN), 0);
        const vexotest::ProcessResult r = Tool({"status", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const clitest::JValue doc = ParseJson(r.out);
        EXPECT_FALSE(doc["reachable"].Bool());
        EXPECT_NE(doc["serverError"].Str().find("49"), std::string::npos) << r.out;
        EXPECT_EQ(ldap.FailedBinds(vexotest::kReaderDN), 1) << "one bind with the wrong password, no more";
    }
    {
        // The right password: every read is made, and none of them fails to bind.
        join::Joined joined({ldap.HostPort(), ldap.BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword});
        const vexotest::ProcessResult r = Tool({"status", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const clitest::JValue doc = ParseJson(r.out);
        EXPECT_TRUE(doc["reachable"].Bool()) << r.out;
        EXPECT_EQ(doc["serverType"].Str(), "vexo");
        EXPECT_FALSE(doc["objectClasses"].Strings().empty());
        EXPECT_FALSE(doc["provider"].IsNull()) << r.out;
        EXPECT_FALSE(doc["passwordPage"].IsNull()) << r.out;
        EXPECT_FALSE(doc["lookedUpUser"].IsNull()) << r.out;
        // A successful bind clears the recorded failures.
        EXPECT_EQ(ldap.FailedBinds(vexotest::kReaderDN), 0);
    }
}

}  // namespace
