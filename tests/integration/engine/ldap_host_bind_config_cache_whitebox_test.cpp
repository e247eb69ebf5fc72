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
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

constexpr char kCount[] = "/tmp/ldapsearch.runs";

class ServerTypeCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vexotest::SlapdOptions vexo;
        vexo.vexoconf = true;
        vexo.users = 3;
        vexo_ = new vexotest::Slapd(vexo);
        vexotest::SlapdOptions other;
        other.users = 3;
        other_ = new vexotest::Slapd(other);
    }
    static void TearDownTestSuite() {
        delete other_;
        delete vexo_;
    }
    void SetUp() override {
        vexo::SetServerTypeCacheTime(std::chrono::seconds(vexo::kServerTypeCacheSeconds));
        ::unlink(kCount);
        counter_ = std::make_unique<vexotest::FakeTool>(
            "/usr/bin/ldapsearch", std::string("#!/bin/sh\necho run >> ") + kCount + "\nexec " +
                                       "/usr/bin/ldapsearch.vexotest-real \"$@\"\n");
    }
    void TearDown() override {
        counter_.reset();
        joined_.reset();
        vexo::SetServerTypeCacheTime(std::chrono::seconds(vexo::kServerTypeCacheSeconds));
    }

    static int Runs() {
        const std::string text = vexotest::PathExists(kCount) ? vexotest::ReadFile(kCount) : "";
        int n = 0;
        for (char c : text) n += c == '\n';
        ::unlink(kCount);
        return n;
    }
    void JoinTo(const vexotest::Slapd &s) {
        joined_.reset();
        joined_ = std::make_unique<join::Joined>(
            join::JoinSettings{s.HostPort(), s.BaseDN(), s.AdminDN(), s.AdminPassword()});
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
    static vexotest::Slapd *vexo_;
    static vexotest::Slapd *other_;
    std::unique_ptr<vexotest::FakeTool> counter_;
    std::unique_ptr<join::Joined> joined_;
};
vexotest::Slapd *ServerTypeCache::vexo_ = nullptr;
vexotest::Slapd *ServerTypeCache::other_ = nullptr;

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
