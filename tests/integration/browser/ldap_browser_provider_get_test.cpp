// The provider address a directory publishes below cn=shell, against slapd.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;

// Reads the provider address from the directory and checks how it is cut to the buffer, that a
// null buffer merely tests for its presence, and when the call fails. Success is 0 and failure -1.
// The shared server serves the plain case, while tests that need a different address or a damaged
// entry start their own so that other tests are not affected.
TEST(ProviderAddr, IsWrittenCutToTheBuffer) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    Host reader = browsertest::Reader(ldap);
    char addr[256] = "";
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&reader.h, addr, sizeof addr), 0);
    EXPECT_EQ(addr, ldap.HostPort());  // the fixture publishes its own address
    // Five bytes hold four characters and the terminator; a cut address still counts as success.
    char small[5];
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&reader.h, small, sizeof small), 0);
    EXPECT_STREQ(small, ldap.HostPort().substr(0, 4).c_str());
    // Without a buffer only the presence is tested.
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&reader.h, nullptr, 0), 0);
}

TEST(ProviderAddr, GivenAddressIsReturnedAsPublished) {
    vexotest::Slapd server({.provider_addr = "provider.example.com"});
    Host anonymous(server.HostPort(), server.BaseDN());
    char addr[64] = "";
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&anonymous.h, addr, sizeof addr), 0);
    EXPECT_STREQ(addr, "provider.example.com");
}

TEST(ProviderAddr, UnpublishedAddressOrUnreachableServerFails) {
    vexotest::Slapd bare({.shell_entries = false});
    Host host(bare.HostPort(), bare.BaseDN());
    char addr[64] = "kept";
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&host.h, addr, sizeof addr), -1);
    // On failure the caller's buffer is not touched.
    EXPECT_STREQ(addr, "kept");
    Host nowhere(browsertest::kUnreachable, "");
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&nowhere.h, addr, sizeof addr), -1);
}

TEST(ProviderAddr, EntryWithoutItsAttributeFails) {
    vexotest::Slapd server;
    // ipHost requires the address, so the entry becomes one of another class.
    server.Apply(
        "dn: cn=ProviderAddr,cn=shell\nchangetype: delete\n\n"
        "dn: cn=ProviderAddr,cn=shell\nchangetype: add\nobjectClass: device\ncn: ProviderAddr\n");
    Host host(server.HostPort(), server.BaseDN());
    // Even without a buffer the attribute itself must be there; finding the entry is not enough.
    EXPECT_EQ(VEXOLDAPBrowserServerAddrGetByHost(&host.h, nullptr, 0), -1);
}

}  // namespace
