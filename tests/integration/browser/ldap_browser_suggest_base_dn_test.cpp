// Base DN suggestion against slapd: the root entry's naming contexts, read
// without a bind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;
using browsertest::List;
using V = std::vector<std::string>;

// The list starts with one old item and must end with exactly the two contexts in server order, so
// a successful call discards what the list held. The enumeration calls differ: they append to the
// caller's list.
TEST(SuggestBaseDN, ReplacesTheListWithTheNamingContexts) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    // Bind details and base of the host are not used: the read is anonymous.
    Host host(ldap.HostPort(), "o=ignored", vexotest::kAdminDN, "wrong password");
    List list({"stale"});
    EXPECT_EQ(VEXOLDAPBrowserSuggestBaseDN(&host.h, &list.p), 0);
    EXPECT_EQ(list.Items(), (V{"dc=example,dc=com", "cn=shell"}));

    // The same read over LDAPS, with no bind DN or password at all, has to give the same two
    // contexts.
    Host ldaps(ldap.LdapsHostPort(), "", nullptr, nullptr, LDAP_SSL_LDAPS);
    List overTls;
    EXPECT_EQ(VEXOLDAPBrowserSuggestBaseDN(&ldaps.h, &overTls.p), 0);
    EXPECT_EQ(overTls.Items(), (V{"dc=example,dc=com", "cn=shell"}));
}

// One way of refusing anonymous access, with the library error it leaves; name becomes the last
// part of the generated test name.
struct RefusalCase {
    const char *name;
    vexotest::Anonymous anonymous;
    int status;
};

class SuggestBaseDNRefused : public ::testing::TestWithParam<RefusalCase> {};

// A refusal still returns 0, so the return value alone does not tell a caller that no suggestion
// was made. The untouched list and the status from VEXOLDAPErrGet show it.
TEST_P(SuggestBaseDNRefused, RefusedAnonymousAccessPassesWithTheListUnchanged) {
    vexotest::Slapd server({.anonymous = GetParam().anonymous});
    Host host(server.HostPort(), server.BaseDN());
    List list({"kept", "too"});
    // Clearing the error first ties the status checked below to this call and not to an earlier
    // test.
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPBrowserSuggestBaseDN(&host.h, &list.p), 0);
    EXPECT_EQ(list.Items(), (V{"kept", "too"}));
    EXPECT_EQ(VEXOLDAPErrGet(), GetParam().status);
}

// In LDAP result codes 48 is inappropriateAuthentication and 53 is unwillingToPerform, so the two
// servers refuse at different points but must be treated alike.
INSTANTIATE_TEST_SUITE_P(Servers, SuggestBaseDNRefused,
                         ::testing::Values(RefusalCase{"BindRefused", vexotest::Anonymous::kBindRefused, 48},
                                           RefusalCase{"AuthRequired", vexotest::Anonymous::kAuthRequired, 53}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SuggestBaseDN, DebugLogsTheContextsFound) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    Host host(ldap.HostPort(), "");
    List list;
    // The file has to exist before the thread starts, since a new thread is what picks the setting
    // up; it is removed right after the join so later tests do not log.
    vexotest::WriteFile("/tmp/vexoldap_debug", "");
    vexotest::Syslog::Clear();
    // -2 is neither the 0 nor the -1 these tests expect from the call, so a result that was never
    // assigned would show.
    int rc = -2;
    std::thread([&] { rc = VEXOLDAPBrowserSuggestBaseDN(&host.h, &list.p); }).join();  // debug is read per thread
    unlink("/tmp/vexoldap_debug");
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(vexotest::Syslog::Contains(" suggest basedn: 2")) << vexotest::Syslog::Dump();
    EXPECT_TRUE(vexotest::Syslog::Contains("   [dc=example,dc=com]")) << vexotest::Syslog::Dump();
    EXPECT_TRUE(vexotest::Syslog::Contains("   [cn=shell]")) << vexotest::Syslog::Dump();
}

// Unlike a refusal, a server that cannot be reached gives -1; in both cases the caller's items
// survive.
TEST(SuggestBaseDN, UnreachableServerFailsAndKeepsTheList) {
    Host host(browsertest::kUnreachable, "");
    List list({"kept"});
    EXPECT_EQ(VEXOLDAPBrowserSuggestBaseDN(&host.h, &list.p), -1);
    EXPECT_EQ(list.Items(), (V{"kept"}));
}

}  // namespace
