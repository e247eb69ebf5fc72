// Server type on three directory layouts, and the two enumeration requests.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelbc_error.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// The directory's administrator on the given base.
struct Host : vexotest::HostRecord {
    // The bind DN is fixed; base and password can be replaced to get a missing base or a refused
    // bind.
    Host(const vexotest::Slapd &s, const char *base = vexotest::kBaseDN, const char *pw = vexotest::kAdminPassword)
        : HostRecord(s.HostPort(), base, vexotest::kAdminDN, pw) {}
};

// Runs fn in a thread that sees the debug switch, with the log cleared.
template <class F>
void WithDebug(F fn) {
    // The file must exist before the thread starts and stay until it has ended, because the switch
    // is looked up once per thread. A new thread is needed since the calling one may have looked
    // already. The join also keeps whatever fn captured by reference alive while it runs.
    std::ofstream("/tmp/vexoldap_debug") << "";
    vexotest::Syslog::Clear();
    std::thread(fn).join();
    std::remove("/tmp/vexoldap_debug");
}

TEST(ServerType, ThreeLayoutsAndBoth) {
    // The last field is the number of searches expected: 1 if the first probe finds the vexoconf
    // entry, 2 if the second probe has to run. With both entries present the first probe wins, so
    // the Apple entry is not looked for.
    struct Case {
        const char *name;
        vexotest::SlapdOptions options;
        int type;
        size_t searches;
    } cases[] = {
        {"other", {.users = 3}, LDAP_SERVER_TYPE_OTHER, 2},
        {"own make", {.vexoconf = true, .users = 3}, LDAP_SERVER_TYPE_VEXO, 1},
        {"Apple", {.apple = true, .users = 3}, LDAP_SERVER_TYPE_MAC, 2},
        {"both entries", {.vexoconf = true, .apple = true, .users = 3}, LDAP_SERVER_TYPE_VEXO, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexotest::Slapd ldap(c.options);
        Host host(ldap);
        // A leftover value, to show that the call writes the type itself.
        host.h.nServerType = 7;
        // With debug on, each search logs one "search command: " line; counting these lines is how
        // the test knows how many probes ran.
        WithDebug([&] {
            EXPECT_EQ(VEXOLDAPBrowserCheckServerType(&host.h), 0);
            EXPECT_EQ(host.h.nServerType, c.type);
        });
        // The first probe decides alone when it finds its entry.
        EXPECT_EQ(vexotest::Syslog::Count("search command: "), c.searches) << vexotest::Syslog::Dump();
        EXPECT_EQ(vexotest::Syslog::Count("Server [" + ldap.HostPort() + "] type is " + std::to_string(c.type)), 1u);
        EXPECT_STREQ(host.h.szUri, ldap.HostPort().c_str());  // nothing else changed
        EXPECT_STREQ(host.h.szBaseDN, vexotest::kBaseDN);
    }
}

TEST(ServerType, MissingBaseAndRefusedBind) {
    vexotest::Slapd ldap({.users = 3});
    {
        // Both probes end with 32: not a failure.
        Host host(ldap, "dc=nowhere,dc=com");
        host.h.nServerType = 2;
        EXPECT_EQ(VEXOLDAPBrowserCheckServerType(&host.h), 0);
        EXPECT_EQ(host.h.nServerType, LDAP_SERVER_TYPE_OTHER);
        // The error number of the last probe remains although the call returned 0, so a caller has
        // to go by the return value and not by VEXOLDAPErrGet.
        EXPECT_EQ(VEXOLDAPErrGet(), 32);
    }
    Host host(ldap, vexotest::kBaseDN, "wrong");
    host.h.nServerType = 2;
    WithDebug([&] {
        EXPECT_EQ(VEXOLDAPBrowserCheckServerType(&host.h), -1);
        EXPECT_EQ(VEXOLDAPErrGet(), 49);
    });
    // On failure the old type stays; it is not reset to "other".
    EXPECT_EQ(host.h.nServerType, 2);
    EXPECT_TRUE(vexotest::Syslog::Contains("VEXOLDAPBrowserCheckVexoSchema failed, ldap_invalid_credentials (49)"))
        << vexotest::Syslog::Dump();
    // A refused bind ends the check at once, without a second probe.
    EXPECT_EQ(vexotest::Syslog::Count("search command: "), 1u);

    VEXOLDAP_HOST empty{};
    VEXOLDAPHostInit(&empty);
    struct Case {
        VEXOLDAP_HOST *host;
        const char *condition;
    } cases[] = {
        {nullptr, "((void *)0) != pHost"},
        {&empty, "NULL != pHost->szUri"},
    };
    for (const Case &c : cases) {
        vexotest::Syslog::Clear();
        EXPECT_EQ(VEXOLDAPBrowserCheckServerType(c.host), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]\n"));
    }
    // With a URI the record passes the argument checks, so the -1 below comes from the missing
    // base DN. The type is kept here too.
    VEXOLDAPHostSet(&empty, LDAP_HOST_ATTR_URI, "srv");
    empty.nServerType = 1;
    EXPECT_EQ(VEXOLDAPBrowserCheckServerType(&empty), -1);  // no base DN: nowhere to look
    EXPECT_EQ(empty.nServerType, 1);
    VEXOLDAPHostFree(&empty);
}

std::vector<std::string> Items(const KELBSzList *p) {
    std::vector<std::string> v;
    for (int i = 0; p && i < p->nItem; ++i) v.push_back(p->rgszItem[i]);
    return v;
}

TEST(EnumRequests, FieldsAsTheListingsNeedThem) {
    VEXOLDAP_SEARCH_REQUEST user, group;
    std::memset(&user, 0x5a, sizeof user);  // a builder clears every field itself
    ASSERT_EQ(VEXOLDAPBrowserUserEnumRequestInit(&user), 0);
    ASSERT_EQ(VEXOLDAPBrowserGroupEnumRequestInit(&group), 0);
    EXPECT_STREQ(user.szFilter, "objectClass=posixAccount");
    EXPECT_EQ(Items(user.plistAttrs),
              (std::vector<std::string>{"dn", "cn", "uid", "gecos", "shadowExpire", "mail", "pwdAccountLockedTime",
                                        "pwdChangedTime", "pwdReset", "pwdPolicySubentry"}));
    EXPECT_STREQ(group.szFilter, "objectClass=posixGroup");
    EXPECT_EQ(Items(group.plistAttrs), (std::vector<std::string>{"dn", "cn", "description"}));
    for (VEXOLDAP_SEARCH_REQUEST *r : {&user, &group}) {
        EXPECT_EQ(r->szBase, nullptr);
        EXPECT_EQ(r->szExtension, nullptr);
        EXPECT_EQ(r->szScope, nullptr);
        // The OR of the four numbers is 0 only if each of them is 0.
        EXPECT_EQ(r->blAbsoluteBase | r->nOffset | r->nLimit | r->nSizeLimit, 0);
    }

    // No server is needed, as the command is only built and not run. The record has no bind DN, so
    // neither -D nor -y appears in the expected text.
    vexotest::HostRecord host("srv", "dc=example,dc=com");
    char cmd[1024];
    // The host's base stands in for the request's null szBase. The filter and the attributes
    // follow "--", so none of them can be read as an option.
    ASSERT_EQ(VEXOLDAPSearchBuildRequestCmd(&host.h, &user, cmd, sizeof cmd, nullptr), 0);
    EXPECT_STREQ(cmd,
                 "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -b 'dc=example,dc=com' -o 'nettimeout=10' -- "
                 "'objectClass=posixAccount' 'dn' "
                 "'cn' 'uid' 'gecos' 'shadowExpire' 'mail' 'pwdAccountLockedTime' 'pwdChangedTime' 'pwdReset' "
                 "'pwdPolicySubentry'");
    VEXOLDAPSearchRequestFree(&user);
    VEXOLDAPSearchRequestFree(&group);

    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPBrowserUserEnumRequestInit(nullptr), -1);
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumRequestInit(nullptr), -1);
    // One message for each of the two calls, counted from the cleared log.
    EXPECT_EQ(vexotest::Syslog::Count("Invaild Argument (((void *)0) != pRequest)=[0]\n"), 2u);
}

TEST(EnumRequests, RunThroughTheSearchEngineWithAWindow) {
    std::string groups;
    for (int n = 1; n <= 40; ++n) {
        char cn[16];
        // Gives extra01 to extra40, with gidNumber 9001 to 9040. The empty line after each record
        // separates it from the next in LDIF.
        std::snprintf(cn, sizeof cn, "extra%02d", n);
        groups += std::string("dn: cn=") + cn + ",ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: " + cn +
                  "\ngidNumber: " + std::to_string(9000 + n) + "\n\n";
    }
    vexotest::Slapd ldap({.users = 3, .extra_ldif = groups});
    Host host(ldap);
    // Every posixGroup in output order, as ldapsearch alone lists them.
    std::vector<std::string> all;
    // The expected order comes from the fixture's own search and not from the library under test.
    std::string out = ldap.Search(vexotest::kBaseDN, "(objectClass=posixGroup)", {"dn"});
    // The first "dn: " may stand at the very start of the output; later ones must follow a line
    // break, so the same text inside a value is not taken for an entry.
    for (size_t p = out.find("dn: "); p != std::string::npos; p = out.find("\ndn: ", p + 1)) {
        // Skips the marker: 4 characters for "dn: ", 5 when the match begins with the line break.
        // A match at position 0 thus starts the DN at 4.
        size_t start = out[p] == '\n' ? p + 5 : p + 4;
        all.push_back(out.substr(start, out.find('\n', start) - start));
    }
    // At least 40, since the directory may hold groups besides the added ones. The range at the
    // end needs 30 of them.
    ASSERT_GE(all.size(), 40u);

    VEXOLDAP_SEARCH_REQUEST request;
    ASSERT_EQ(VEXOLDAPBrowserGroupEnumRequestInit(&request), 0);
    // Skips all[0] to all[19] and delivers all[20] to all[29].
    request.nOffset = 20;
    request.nLimit = 10;
    VEXOLDAP_RESULT result;
    ASSERT_EQ(VEXOLDAPSearchInit(&host.h, &request, &result), 0);
    std::vector<std::string> got;
    while (VEXOLDAPSearchGetNext(&request, &result) == 1) got.push_back(VEXOLDAPResultGetFirst(&result, "dn"));
    // Takes the request together with the result, so no separate VEXOLDAPSearchRequestFree follows
    // here.
    VEXOLDAPSearchFree(&request, &result);
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + 20, all.begin() + 30));
}

}  // namespace
