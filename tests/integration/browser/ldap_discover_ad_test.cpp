// Discovery of a real Active Directory domain (Samba's AD DC,
// tests/support/samba_dc_fixture.h) through its SRV record served by
// dnsmasq: the root entry says AD (forestFunctionality and the AD
// capability), the suggested base is its defaultNamingContext, StartTLS is
// offered (Samba does not name it in its root entry: the tool tries it),
// and the join command line asks for a bind DN.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "integration/browser/dns_server.h"
#include "integration/tools/cli_test_util.h"
#include "support/samba_dc_fixture.h"
#include "vexoldap.h"

namespace {

using clitest::ParseJson;
using clitest::Tool;

TEST(DiscoverAd, TheDomainControllerIsToldAsActiveDirectory) {
    vexotest::SambaDc &ad = vexotest::SambaDc::Shared();
    dnstest::DnsServer dns({"example.com"});
    dns.Serve(
        {"--srv-host=_ldap._tcp.example.com,dc1.example.com,389,0,100", "--host-record=dc1.example.com,127.0.0.1"});

    VEXOLDAP_HOST host{};
    ASSERT_EQ(0, VEXOLDAPHostInit(&host));
    ASSERT_EQ(0, VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, ad.HostPort().c_str()));
    VEXOLDAP_RESULT root{};
    ASSERT_EQ(0, VEXOLDAPResultInit(&root));
    ASSERT_EQ(1, VEXOLDAPBrowserRootDSEGet(&host, &root));
    EXPECT_NE(nullptr, VEXOLDAPResultGetFirst(&root, "forestFunctionality"));
    EXPECT_EQ(1, VEXOLDAPBrowserRootDSEIsAD(&root));
    VEXOLDAPResultFree(&root);
    VEXOLDAPHostFree(&host);

    auto r = Tool({"--json", "discover", "example.com"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    auto doc = ParseJson(r.out);
    ASSERT_EQ(1u, doc["servers"].size()) << r.out;
    const auto &s = doc["servers"][0];
    EXPECT_EQ("dc1.example.com:389", s["server"].Str());
    EXPECT_TRUE(s["activeDirectory"].Bool());
    EXPECT_EQ(ad.BaseDN(), s["suggestedBase"].Str());
    EXPECT_TRUE(s["startTLS"].Bool());
    const auto contexts = s["namingContexts"].Strings();
    EXPECT_NE(contexts.end(), std::find(contexts.begin(), contexts.end(), "CN=Configuration," + ad.BaseDN()));
    EXPECT_EQ("vexoldap join --domain example.com --base DC=example,DC=com --start-tls --bind-dn BIND_DN",
              doc["join"].Str());
}

}  // namespace
