// A join to a list of two servers (a provider and its read-only replica,
// tests/support/replica_pair.h) with Samba on the directory: the real smbd
// runs on the quoted, blank-separated ldapsam back end the library writes and
// logs users in through it, also once the first server of the list is down.
#include <gtest/gtest.h>

#include <string>

#include "support/appliance.h"
#include "support/files.h"
#include "support/replica_pair.h"
#include "support/slapd_options.h"
#include "vexoldap.h"

namespace {

using vexotest::Appliance;

class ReplicaLdapsamTest : public ::testing::Test {
protected:
    void SetUp() override {
        Appliance::StopDaemons();
        Appliance::Install();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", Appliance::Diagnostics().c_str());
        VEXOLDAPUnBind();
        Appliance::StopDaemons();
    }
};

TEST_F(ReplicaLdapsamTest, SmbLoginThroughEitherServer) {
    vexotest::ReplicaPair pair;
    const std::string servers = pair.Provider().HostPort() + "," + pair.Consumer().HostPort();
    VEXOLDAP_BIND_INFO *info = nullptr;
    ASSERT_EQ(VEXOLDAPBindInfoAlloc(&info), 0);
    const std::string base = pair.BaseDN();
    info->szHost = servers.c_str();
    info->szBaseDN = base.c_str();
    info->szBindDN = vexotest::kAdminDN;
    info->szBindPW = vexotest::kAdminPassword;
    info->szSSL = "start_tls";
    const int joined = VEXOLDAPBind(info);
    VEXOLDAPBindInfoFree(info);
    ASSERT_EQ(joined, 0);
    ASSERT_TRUE(Appliance::WaitForUser("alice", 15));
    ASSERT_NO_THROW(Appliance::StartSmbd());
    ASSERT_EQ(VEXOLDAPSetSMBSupportLdapsam(), 0);
    ASSERT_TRUE(Appliance::SmbdRunning());

    // The back end names both servers, in order, as one quoted list.
    const std::string conf = vexotest::ReadFile(std::string(vexotest::kApplianceRunDir) + "/samba/smb.conf");
    const std::string backend =
        "ldapsam:\"ldap://" + pair.Provider().HostPort() + " ldap://" + pair.Consumer().HostPort() + "\"";
    EXPECT_NE(conf.find(backend), std::string::npos) << conf;

    vexotest::ProcessResult ok = Appliance::SmbLogin("alice", vexotest::kUserPassword);
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("readme.txt"), std::string::npos) << ok.out;
    vexotest::ProcessResult bad = Appliance::SmbLogin("alice", "wrong-password");
    EXPECT_NE(bad.status, 0) << bad.out;
    EXPECT_NE(bad.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << bad.out;

    // The first server goes down: smbd and SSSD go on with the replica.
    pair.StopProvider();
    vexotest::ProcessResult replica = Appliance::SmbLogin("alice", vexotest::kUserPassword);
    EXPECT_EQ(replica.status, 0) << replica.out << replica.err;
    EXPECT_NE(replica.out.find("readme.txt"), std::string::npos) << replica.out;
    vexotest::ProcessResult bob = Appliance::SmbLogin("bob", vexotest::kUserPassword);
    EXPECT_EQ(bob.status, 0) << bob.out << bob.err;
    EXPECT_NE(Appliance::SmbLogin("bob", "wrong-password").status, 0);
    EXPECT_EQ(Appliance::PamLogin("bob", vexotest::kUserPassword), 0);
    pair.StartProvider();
}

}  // namespace
