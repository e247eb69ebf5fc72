// The server type of hosts built from the stored bind configuration is kept
// per process for a short time. A rejoin (to a directory of another make, or
// the same settings written again) is seen at once; a change of the
// directory's make once the time has run out; a host the caller builds is
// probed every time. Searches are counted with a wrapper around the real
// ldapsearch. White-box: the cache time is shortened for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/ldap_host_bind_config.h"
#include "integration/engine/bind_config_test_util.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using bindconfigtest::Runs;

class ServerTypeCache : public bindconfigtest::JoinedDirectories {
protected:
    static void SetUpTestSuite() { StartDirectories(true); }
    static void TearDownTestSuite() { StopDirectories(); }
    void SetUp() override {
        vexo::SetServerTypeCacheTime(std::chrono::seconds(vexo::kServerTypeCacheSeconds));
        Tool(bindconfigtest::CountingWrapper());
    }
    // The type of a host built from the stored configuration; -1 when none.
    static int StoredType() {
        VEXOLDAP_HOST host{};
        const int rc = VEXOLDAPHostInitByBindConfigWithServerType(&host);
        const int type = rc == 1 ? host.nServerType : -1;
        VEXOLDAPHostFree(&host);
        return type;
    }
    // The directory's make changes: cn=vexoconf (and what lies below it) is
    // renamed away, or back.
    static void SetVexoconf(bool present) {
        const std::string from = present ? "cn=vexoconf-off," : "cn=vexoconf,";
        vexo_->Apply("dn: " + from + vexo_->BaseDN() + "\nchangetype: modrdn\nnewrdn: " +
                     (present ? "cn=vexoconf" : "cn=vexoconf-off") + "\ndeleteoldrdn: 1\n");
    }
};

TEST_F(ServerTypeCache, SecondBuildRunsNoProbe) {
    JoinTo(*vexo_);
    EXPECT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
    EXPECT_EQ(1, Runs());  // the first probe finds cn=vexoconf
    EXPECT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
    EXPECT_EQ(0, Runs());

    JoinTo(*other_);
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, StoredType());
    EXPECT_EQ(2, Runs());  // both probes, nothing found
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, StoredType());
    EXPECT_EQ(0, Runs());
}

TEST_F(ServerTypeCache, RejoinToAnotherMakeIsSeenAtOnce) {
    JoinTo(*vexo_);
    ASSERT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
    JoinTo(*other_);
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, StoredType());
    JoinTo(*vexo_);
    EXPECT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
}

TEST_F(ServerTypeCache, SameSettingsWrittenAgainAreProbedAgain) {
    // A rejoin with the very same settings (the directory may have been
    // rebuilt meanwhile): the rewritten files make it a new configuration.
    JoinTo(*vexo_);
    ASSERT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
    Runs();
    SetVexoconf(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new mtime even on coarse clocks
    JoinTo(*vexo_);
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, StoredType());
    EXPECT_EQ(2, Runs());
    SetVexoconf(true);
}

TEST_F(ServerTypeCache, ChangeOfMakeIsSeenAfterTheCacheTime) {
    vexo::SetServerTypeCacheTime(std::chrono::milliseconds(400));
    JoinTo(*vexo_);
    ASSERT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
    SetVexoconf(false);
    EXPECT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());  // still within the time
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, StoredType());
    SetVexoconf(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());
}

TEST_F(ServerTypeCache, HostBuiltByTheCallerIsProbedEveryTime) {
    JoinTo(*vexo_);
    ASSERT_EQ(LDAP_SERVER_TYPE_VEXO, StoredType());  // cached for the stored configuration
    Runs();
    VEXOLDAP_HOST host{};
    ASSERT_EQ(0, VEXOLDAPHostInit(&host));
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, vexo_->HostPort().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, vexo_->BaseDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, vexo_->AdminDN().c_str());
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, vexo_->AdminPassword().c_str());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, VEXOLDAPBrowserCheckServerType(&host));
        EXPECT_EQ(LDAP_SERVER_TYPE_VEXO, host.nServerType);
        EXPECT_EQ(1, Runs());
    }
    SetVexoconf(false);
    ASSERT_EQ(0, VEXOLDAPBrowserCheckServerType(&host));
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, host.nServerType);  // at once
    SetVexoconf(true);
    VEXOLDAPHostFree(&host);
}

}  // namespace
