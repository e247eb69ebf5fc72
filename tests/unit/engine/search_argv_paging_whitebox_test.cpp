// The ldapsearch vector of a paged search and of a host naming several
// servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run_limits.h"
#include "engine/search_argv.h"
#include "engine/server_list.h"
#include "vexoldap.h"

namespace {

using V = std::vector<std::string>;

// Owns a host record for the length of a test: the constructor sets it up, the destructor frees
// it. The SSL mode goes straight into nSSLType.
struct Host {
    VEXOLDAP_HOST h{};
    explicit Host(const char *uri, int ssl = LDAP_SSL_NONE) {
        VEXOLDAPHostInit(&h);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_URI, uri);
        h.nSSLType = ssl;
    }
    ~Host() { VEXOLDAPHostFree(&h); }
};

TEST(SearchArgvPaging, PageSizeAddsANonCriticalPagedResultsControlBeforeTheFilter) {
    Host host("srv");
    VEXOLDAP_SEARCH_REQUEST request{};
    request.szFilter = "objectClass=posixAccount";
    request.szExtension = "mv=(uid=x)";
    // In ldapsearch's syntax a leading "!" would make the control critical, and "noprompt" lets
    // the tool fetch page after page without waiting for a key. The caller's own extension keeps
    // its place in front.
    EXPECT_EQ(vexo::SearchArgv(&host.h, request, nullptr, 1000),
              (V{"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://srv", "-E", "mv=(uid=x)", "-E", "pr=1000/noprompt",
                 "-o", vexo::NetTimeoutOption(), "--", "objectClass=posixAccount"}));
    EXPECT_EQ(vexo::SearchArgv(&host.h, request, nullptr, 0),
              (V{"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://srv", "-E", "mv=(uid=x)", "-o",
                 vexo::NetTimeoutOption(), "--", "objectClass=posixAccount"}));
}

TEST(SearchArgvPaging, CallersOwnPagingIsKept) {
    Host host("srv");
    // Both spellings, plain and critical, have to be recognised as paging, or a second "pr"
    // control would join the caller's. No filter is set, so the expected vector also ends without
    // "--".
    for (const char *own : {"pr=10/noprompt", "!pr=5"}) {
        VEXOLDAP_SEARCH_REQUEST request{};
        request.szExtension = own;
        EXPECT_EQ(
            vexo::SearchArgv(&host.h, request, nullptr, 1000),
            (V{"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://srv", "-E", own, "-o", vexo::NetTimeoutOption()}));
    }
}

}  // namespace

namespace {

TEST(ServerList, ToolAndConfigFormsOfAList) {
    struct Case {
        const char *list;
        int ssl;
        const char *tool;
        const char *config;
        const char *hostFormOfConfig;
    } cases[] = {
        {"srv", LDAP_SSL_NONE, "ldap://srv", "ldap://srv", "srv"},
        {"srv:3389", LDAP_SSL_LDAPS, "ldaps://srv:3389", "ldaps://srv:3389", "srv:3389"},
        {"ldap1.example.com,ldap2.example.com:3389", LDAP_SSL_NONE,
         "ldap://ldap1.example.com ldap://ldap2.example.com:3389",
         "ldap://ldap1.example.com, ldap://ldap2.example.com:3389", "ldap1.example.com,ldap2.example.com:3389"},
        {" a , b  c,,", LDAP_SSL_START_TLS, "ldap://a ldap://b ldap://c", "ldap://a, ldap://b, ldap://c", "a,b,c"},
        {"a b", LDAP_SSL_LDAPS, "ldaps://a ldaps://b", "ldaps://a, ldaps://b", "a,b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(vexo::ToolUris(c.list, c.ssl), c.tool);
        EXPECT_EQ(vexo::ConfigUris(c.list, c.ssl), c.config);
        EXPECT_EQ(vexo::HostAddressList(c.config), c.hostFormOfConfig);
    }
    // The scheme is stripped without regard to case, and from each server by itself, so a list may
    // mix schemes.
    EXPECT_EQ(vexo::HostAddressList("LDAPS://srv"), "srv");
    EXPECT_EQ(vexo::HostAddressList("ldap://a,LDAPS://b"), "a,b");
}

TEST(ServerList, SearchOfAHostWithSeveralServersNamesThemAllInOneArgument) {
    Host host("ldap1,ldap2:3389", LDAP_SSL_START_TLS);
    VEXOLDAP_SEARCH_REQUEST request{};
    const V argv = vexo::SearchArgv(&host.h, request, nullptr);
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ(argv[3], "-H");
    // The list has to stay one argument, blank included: as a separate argument, the second URI
    // would no longer belong to -H and ldapsearch would read it as the filter.
    EXPECT_EQ(argv[4], "ldap://ldap1 ldap://ldap2:3389");
}

}  // namespace
