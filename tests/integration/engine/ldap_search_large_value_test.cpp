// A large value that ldapsearch folds into tens of thousands of continuation
// lines comes back whole, byte for byte, from a real slapd. Joining each
// continuation onto the value as it came copied the whole value again for
// every 76 characters: a value of a few MiB then took hours to read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "integration/engine/search_test_util.h"
#include "kelbc_base64.h"
#include "kelbc_list.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

TEST(SearchLargeValue, FoldedValueOfMegabytesComesBackWhole) {
    vexotest::Slapd ldap;
    // Printable text is written as plain folded lines (base64 otherwise):
    // both kinds of value are read through the same joining.
    const struct {
        const char *cn;
        std::string value;
        bool binary;
    } cases[] = {
        {"plain", std::string(3 << 20, 'p') + "end", false},
        {"base64", std::string(2 << 20, 'b') + "\x01" + "end", true},
    };
    std::string ldif = "dn: ou=large," + ldap.BaseDN() + "\nobjectClass: organizationalUnit\nou: large\n\n";
    for (const auto &c : cases) {
        char *b64 = KELBCBase64SzEncodeOneLine(c.value.data(), c.value.size());
        ASSERT_NE(nullptr, b64);
        ldif += std::string("dn: cn=") + c.cn + ",ou=large," + ldap.BaseDN() +
                "\nobjectClass: applicationProcess\ncn: " + c.cn + "\ndescription:: " + b64 + "\n\n";
        std::free(b64);
    }
    ldap.Apply(ldif, true);

    enginetest::Host host(ldap.HostPort(), ldap.BaseDN());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cn);
        VEXOLDAP_SEARCH_REQUEST req{};
        ASSERT_EQ(0, VEXOLDAPSearchRequestInit(&req, 1));
        const std::string base = std::string("cn=") + c.cn + ",ou=large," + ldap.BaseDN();
        req.szBase = base.c_str();
        req.blAbsoluteBase = 1;
        req.szScope = "base";
        KELBCSzListPush(&req.plistAttrs, "description");
        enginetest::Outcome o = enginetest::RunSearch(host.h, req);
        req.szBase = nullptr;
        VEXOLDAPSearchRequestFree(&req);
        ASSERT_EQ(0, o.init);
        EXPECT_EQ(0, o.last);
        ASSERT_EQ(1u, o.entries.size());
        ASSERT_EQ(2u, o.entries[0].size());
        EXPECT_EQ("description", o.entries[0][1].first);
        EXPECT_TRUE(o.entries[0][1].second == c.value)
            << "a value of " << o.entries[0][1].second.size() << " bytes where " << c.value.size() << " were stored";
    }
}

}  // namespace
