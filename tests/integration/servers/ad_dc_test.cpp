// The library and the vexoldap tool against a real Active Directory domain
// controller (Samba 4.17, tests/support/samba_dc_fixture.h) whose accounts
// carry RFC 2307 attributes the AD way: no posixAccount or posixGroup class,
// groups with member DNs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/servers/servers_test_util.h"
#include "support/ds389_fixture.h"  // MachineName
#include "support/samba_dc_fixture.h"
#include "vexoldap.h"

namespace {

using servertest::Json;
using servertest::Server;
using vexotest::SambaDc;

SambaDc& Ad() { return SambaDc::Shared(); }
Server Reader() { return {Ad().HostPort(), Ad().BaseDN(), Ad().ReaderDN(), Ad().ReaderPassword()}; }

class AdDcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Ad(); }
};

// What the bed serves, as ldapsearch sees it: the AD way of RFC 2307
// accounts, the references every subtree search of the base brings, and the
// root DSE that tells AD apart.
TEST_F(AdDcTest, BedServesAnActiveDirectory) {
  const std::string users = Ad().Search(Ad().BaseDN(), "(uidNumber=*)", {"1.1"});
  EXPECT_EQ(servertest::EntryCount(users), Ad().RfcUsers());
  EXPECT_NE(users.find("\n# refldap://"), std::string::npos) << "no continuation reference";
  EXPECT_EQ(servertest::EntryCount(Ad().Search(Ad().BaseDN(), "(objectClass=posixAccount)", {"1.1"})), 0);
  EXPECT_EQ(servertest::EntryCount(Ad().Search(Ad().BaseDN(), "(&(objectClass=group)(gidNumber=*))", {"1.1"})),
            Ad().RfcGroups());
  const std::string alice = Ad().Search(Ad().BaseDN(), "(sAMAccountName=alice)",
                                        {"uid", "uidNumber", "gidNumber", "unixHomeDirectory", "loginShell"});
  for (const char* line : {"uid: alice", "uidNumber: 1001", "gidNumber: 100", "unixHomeDirectory: /home/alice",
                           "loginShell: /bin/bash"})
    EXPECT_NE(alice.find(line), std::string::npos) << line << " in\n" << alice;
  const std::string dse = Ad().Search("", "(objectClass=*)", {"forestFunctionality", "supportedCapabilities"}, "base");
  EXPECT_NE(dse.find("supportedCapabilities: 1.2.840.113556.1.4.800"), std::string::npos) << dse;
  EXPECT_NE(dse.find("forestFunctionality: "), std::string::npos) << dse;
}

// Simple binds: the users' own over StartTLS and LDAPS; an expired password
// (carol must change hers) is refused.
TEST_F(AdDcTest, SimpleBindsOverTls) {
  // Samba has no "Who am I?" operation: a search of the root DSE binds.
  auto whoami = [](const std::vector<std::string>& where, const std::string& dn) {
    std::string pw = servertest::PasswordFile("ad-whoami.pw", vexotest::kUserPassword);
    std::vector<std::string> argv{"ldapsearch", "-x", "-LLL"};
    argv.insert(argv.end(), where.begin(), where.end());
    argv.insert(argv.end(), {"-D", dn, "-y", pw, "-s", "base", "-b", "", "1.1"});
    return vexotest::RunProcess(argv).status;
  };
  EXPECT_EQ(whoami({"-ZZ", "-H", Ad().Uri()}, Ad().UserDN("alice")), 0);
  EXPECT_EQ(whoami({"-H", Ad().LdapsUri()}, "alice@example.com"), 0);
  EXPECT_EQ(whoami({"-H", "ldaps://" + vexotest::MachineName() + ":636"}, Ad().UserDN("bob")), 0);
  EXPECT_EQ(whoami({"-ZZ", "-H", Ad().Uri()}, Ad().UserDN("carol")), 49);
}

// The bind information check over StartTLS as the plain domain user.
TEST_F(AdDcTest, BindCheckBindsOverStartTls) {
  vexotest::ProcessResult raw;
  // AD's users carry no posixAccount class, and the continuation references
  // AD returns to every subtree search are no users: the check finds none.
  auto doc = Json(servertest::Cat({"check", "--allow-empty"}, servertest::At(Reader())), &raw);
  EXPECT_EQ(raw.status, 0) << raw.out << raw.err;
  EXPECT_TRUE(doc["tls"].Bool());
}

}  // namespace
