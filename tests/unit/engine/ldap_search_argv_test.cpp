// The ldapsearch argument vector, seen through its rendered command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexoldap.h"

namespace {

// Checks the complete rendered ldapsearch command line for a table of hosts and requests. Each row
// describes its input in plain structs; Render turns them into real records, has the engine build
// the command, frees the records and returns the text or an error marker. Null in a string field
// means the attribute is not set. The comparison is exact, so it fixes the order and quoting of
// the words as well as their presence.
struct HostSpec {
    const char *uri = nullptr;
    const char *base = nullptr;
    const char *bindDN = nullptr;
    const char *bindPW = nullptr;
    int ssl = LDAP_SSL_NONE;
};

// The rows fill these fields by position, so a new field belongs at the end or every row has to
// change.
struct RequestSpec {
    const char *base = nullptr;
    const char *filter = nullptr;
    const char *extension = nullptr;
    const char *scope = nullptr;
    std::vector<const char *> attrs;
    int absolute = 0;
    int sizeLimit = 0;
};

struct Case {
    const char *name;
    // False passes a null host, which is allowed and leaves out the URI, unlike a host record with
    // nothing set.
    bool withHost;
    HostSpec host;
    RequestSpec request;
    // The path handed to "-y". The password from the host is never expected in the text.
    const char *pwFile;
    const char *expected;
};

// cb is both the real buffer size and the size given to the engine, so small values show where the
// text is cut. The result is copied out of the buffer, which is independent of the freed records.
std::string Render(const Case &c, size_t cb = 4096) {
    VEXOLDAP_HOST host{};
    VEXOLDAPHostInit(&host);
    // A null from the row leaves the attribute unset, so rows without a value need no special
    // case.
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, c.host.uri);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, c.host.base);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, c.host.bindDN);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, c.host.bindPW);
    host.nSSLType = c.host.ssl;
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 1);
    req.szBase = c.request.base;
    req.szFilter = c.request.filter;
    req.szExtension = c.request.extension;
    req.szScope = c.request.scope;
    req.blAbsoluteBase = c.request.absolute;
    req.nSizeLimit = c.request.sizeLimit;
    for (const char *a : c.request.attrs) KELBCSzListPush(&req.plistAttrs, a);
    std::vector<char> buf(cb);
    int rc = VEXOLDAPSearchBuildRequestCmd(c.withHost ? &host : nullptr, &req, buf.data(), cb, c.pwFile);
    VEXOLDAPSearchRequestFree(&req);
    VEXOLDAPHostFree(&host);
    return rc == 0 ? std::string(buf.data()) : "<error>";
}

class SearchCommand : public ::testing::TestWithParam<Case> {};

TEST_P(SearchCommand, RendersTheArgumentVector) { EXPECT_EQ(Render(GetParam()), GetParam().expected); }

// A relative request base is put before the host's, "ou=people" and "dc=example,dc=com" joined by
// a comma; an absolute one drops the host's base, and with no base of its own passes no "-b".
// StartTLS keeps the ldap scheme and adds "-ZZ", while LDAPS changes the scheme. A bind needs a
// DN: a password alone gives neither "-D" nor "-y". Words that begin with "-" appear without
// quotes, even when they are a filter or an attribute name.
const Case kCases[] = {
    {"no_host", false, {}, {}, nullptr, "/usr/bin/ldapsearch -LLL -x -o 'nettimeout=10'"},
    {"plain",
     true,
     {"srv", "dc=example,dc=com"},
     {},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -b 'dc=example,dc=com' -o 'nettimeout=10'"},
    {"ldaps",
     true,
     {"srv", nullptr, nullptr, nullptr, LDAP_SSL_LDAPS},
     {},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldaps://srv' -o 'nettimeout=10'"},
    {"starttls",
     true,
     {"srv", nullptr, nullptr, nullptr, LDAP_SSL_START_TLS},
     {},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -ZZ -o 'nettimeout=10'"},
    {"bound_shows_password_file_only",
     true,
     {"srv", nullptr, "cn=admin", "secret"},
     {},
     "/tmp/pwfile",
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -D 'cn=admin' -y '/tmp/pwfile' -o 'nettimeout=10'"},
    {"bind_dn_without_password_file",
     true,
     {"srv", nullptr, "cn=admin"},
     {},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -D 'cn=admin' -o 'nettimeout=10'"},
    {"password_without_bind_dn_not_passed",
     true,
     {"srv", nullptr, nullptr, "secret"},
     {},
     "/tmp/pwfile",
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -o 'nettimeout=10'"},
    {"relative_base_joined",
     true,
     {"srv", "dc=example,dc=com"},
     {"ou=people"},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -b 'ou=people,dc=example,dc=com' -o 'nettimeout=10'"},
    {"absolute_base",
     true,
     {"srv", "dc=example,dc=com"},
     {"cn=shell", nullptr, nullptr, nullptr, {}, 1},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -b 'cn=shell' -o 'nettimeout=10'"},
    {"absolute_without_base_passes_none",
     true,
     {"srv", "dc=example,dc=com"},
     {nullptr, nullptr, nullptr, "base", {}, 1},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -s 'base' -o 'nettimeout=10'"},
    {"request_base_only",
     true,
     {"srv"},
     {"ou=people"},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -b 'ou=people' -o 'nettimeout=10'"},
    {"everything_in_order",
     true,
     {"srv", "dc=x", "cn=a", "pw", LDAP_SSL_START_TLS},
     {"ou=p", "(uid=*)", "pr=100/noprompt", "sub", {"dn", "uid"}, 0, 5},
     "/tmp/p",
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -ZZ -D 'cn=a' -y '/tmp/p' -b 'ou=p,dc=x' -z '5' -s 'sub' "
     "-E 'pr=100/noprompt' -o 'nettimeout=10' -- '(uid=*)' 'dn' 'uid'"},
    // A filter or attribute name that begins with "-" stays after "--",
    // where the tool cannot take it for an option.
    {"dash_values_after_end_of_options",
     true,
     {"srv"},
     {nullptr, "-D", nullptr, nullptr, {"-x"}},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -o 'nettimeout=10' -- -D -x"},
    {"attributes_only_end_the_options_too",
     true,
     {"srv"},
     {nullptr, nullptr, nullptr, nullptr, {"cn"}},
     nullptr,
     "/usr/bin/ldapsearch -LLL -x -H 'ldap://srv' -o 'nettimeout=10' -- 'cn'"},
};

// Row names end up in the test names, so they use only letters, digits and underscores and must
// not repeat.
INSTANTIATE_TEST_SUITE_P(Vectors, SearchCommand, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A size of 31 leaves room for 30 characters, the 27 plus " -H"; 30 cuts inside that word and 29
// right after the space. A size of 1 holds only the terminator. Cutting is not an error: the call
// still returns 0, otherwise Render would give "<error>".
TEST(SearchCommandCut, StopsAtThePieceThatDoesNotFit) {
    Case c{"cut", true, {"srv", "dc=example,dc=com"}, {}, nullptr, ""};
    // "/usr/bin/ldapsearch -LLL -x" is 27 characters; a buffer of n holds n - 1.
    EXPECT_EQ(Render(c, 31), "/usr/bin/ldapsearch -LLL -x -H");
    EXPECT_EQ(Render(c, 30), "/usr/bin/ldapsearch -LLL -x -");
    EXPECT_EQ(Render(c, 29), "/usr/bin/ldapsearch -LLL -x ");
    EXPECT_EQ(Render(c, 1), "");
}

// The null host is not what fails here, since a command can be built without one; the request, the
// buffer and the size are each made bad in turn.
TEST(SearchCommandArgs, RejectsMissingArguments) {
    VEXOLDAP_SEARCH_REQUEST req{};
    char buf[8];
    EXPECT_EQ(VEXOLDAPSearchBuildRequestCmd(nullptr, nullptr, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(VEXOLDAPSearchBuildRequestCmd(nullptr, &req, nullptr, sizeof buf, nullptr), -1);
    EXPECT_EQ(VEXOLDAPSearchBuildRequestCmd(nullptr, &req, buf, 0, nullptr), -1);
}

}  // namespace
