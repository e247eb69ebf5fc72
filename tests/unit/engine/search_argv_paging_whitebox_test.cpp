// The ldapsearch vector of a paged search and of a host naming several
// servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/search_argv.h"
#include "vexoldap.h"

namespace {

using V = std::vector<std::string>;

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
    EXPECT_EQ(vexo::SearchArgv(&host.h, request, nullptr, 1000),
              (V{"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://srv", "-E", "mv=(uid=x)", "-E",
                 "pr=1000/noprompt", "objectClass=posixAccount"}));
    EXPECT_EQ(vexo::SearchArgv(&host.h, request, nullptr, 0),
              (V{"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://srv", "-E", "mv=(uid=x)",
                 "objectClass=posixAccount"}));
}

TEST(SearchArgvPaging, CallersOwnPagingIsKept) {
    Host host("srv");
    for (const char *own : {"pr=10/noprompt", "!pr=5"}) {
        VEXOLDAP_SEARCH_REQUEST request{};
        request.szExtension = own;
        EXPECT_EQ(vexo::SearchArgv(&host.h, request, nullptr, 1000),
                  (V{"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://srv", "-E", own}));
    }
}

}  // namespace
