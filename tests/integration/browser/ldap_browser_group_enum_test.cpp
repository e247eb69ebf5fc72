// Enumeration of groups by GID number against slapd.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelbc_error.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// Checks the listing of groups by GID number against a slapd of its own, whose two extra groups
// provide a shared number, 100, and the largest 32-bit one. One list is passed through nearly all
// the calls, so each count expected later rests on what the earlier calls appended. The host
// record is spoilt step by step, first its base DN and then its URI, so the cases that need a
// working host have to come first.
const char kExtra[] =
    "dn: cn=nobody-id,ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: nobody-id\ngidNumber: 4294967295\n\n"
    "dn: cn=staff2,ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: staff2\ngidNumber: 100\n";

TEST(GroupEnum, ByGidNumber) {
    vexotest::Slapd ldap({.users = 5, .extra_ldif = kExtra});
    vexotest::HostRecord host(ldap.HostPort(), vexotest::kBaseDN);
    KELBSzList *dns = KELBCSzListAlloc(1024);
    // With an item already in the list, appending can be told from replacing: "x" stays at index 0
    // and two matches bring nItem to 3.
    KELBCSzListPush(&dns, "x");

    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&host.h, 100, &dns), 2);
    ASSERT_EQ(dns->nItem, 3);
    EXPECT_STREQ(dns->rgszItem[0], "x");
    EXPECT_EQ(dns->rgszItem[1], ldap.GroupDN("staff"));
    EXPECT_EQ(dns->rgszItem[2], ldap.GroupDN("staff2"));
    // The list is optional; without one the matches are still counted.
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&host.h, 100, nullptr), 2);
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&host.h, 123456, &dns), 0);
    EXPECT_EQ(dns->nItem, 3);

    // The largest number is printed unsigned.
    std::ofstream("/tmp/vexoldap_debug") << "";
    vexotest::Syslog::Clear();
    // The join ends the search before the debug file is removed and the log is read.
    std::thread([&] { EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&host.h, 4294967295u, &dns), 1); }).join();
    std::remove("/tmp/vexoldap_debug");
    EXPECT_TRUE(vexotest::Syslog::Contains("'(&(objectClass=posixGroup)(gidNumber=4294967295))' 'dn'"))
        << vexotest::Syslog::Dump();
    ASSERT_EQ(dns->nItem, 4);
    EXPECT_EQ(dns->rgszItem[3], ldap.GroupDN("nobody-id"));

    // Slapd answers a base it does not hold with result 32, and the list keeps its four items.
    VEXOLDAPHostSet(&host.h, LDAP_HOST_ATTR_BASE_DN, "dc=missing,dc=com");
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&host.h, 100, &dns), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_EQ(dns->nItem, 4);

    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(nullptr, 1, &dns), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != pHost)=[0]\n"));
    VEXOLDAPHostSet(&host.h, LDAP_HOST_ATTR_URI, nullptr);
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&host.h, 1, &dns), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (NULL != pHost->szUri)=[0]\n"));
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
    KELBCSzListFree(dns);
}

}  // namespace
