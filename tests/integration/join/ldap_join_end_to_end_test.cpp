// End to end against the real slapd fixture: join a fresh appliance, build
// the host from the stored configuration and list the directory's users with
// the stored secret; join again to the same domain (StartTLS now), then to
// another domain, then leave - checking the files and plug-in calls at each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelbc_list.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"
#include "vexosdk_join.h"

namespace join = vexotest::join;

namespace {

using vexotest::ReadFile;
using vexotest::Syslog;
using Strings = std::vector<std::string>;

// The parent dc=sub entry comes before the user, because an LDAP server refuses an add whose
// parent does not exist. posixAccount is an auxiliary class, so the structural class account
// accompanies it. The subtree holds a single user, which lets step 3 compare the whole listing.
constexpr char kSubDomainLdif[] =
    "dn: dc=sub,dc=example,dc=com\n"
    "changetype: add\n"
    "objectClass: domain\n"
    "dc: sub\n"
    "\n"
    "dn: uid=subuser,dc=sub,dc=example,dc=com\n"
    "changetype: add\n"
    "objectClass: account\n"
    "objectClass: posixAccount\n"
    "uid: subuser\n"
    "cn: Sub User\n"
    "uidNumber: 7001\n"
    "gidNumber: 7001\n"
    "homeDirectory: /home/subuser\n";

// Child first, then parent: LDAP deletes leaf entries only, so the reverse order would fail.
constexpr char kSubDomainRemoveLdif[] =
    "dn: uid=subuser,dc=sub,dc=example,dc=com\n"
    "changetype: delete\n"
    "\n"
    "dn: dc=sub,dc=example,dc=com\n"
    "changetype: delete\n";

// A failed host set-up leaves a negative rc and empty uids. A failed enumeration does not change
// rc and shows only as empty uids. Callers release host with VEXOLDAPHostFree once they have read
// its fields.
struct Listing {
    int rc = -1;
    VEXOLDAP_HOST host{};
    Strings uids;
};

// The host built from what the join stored, and the users it lists.
Listing ListUsersFromStoredConfiguration() {
    Listing out;
    out.rc = VEXOLDAPHostInitByBindConfig(&out.host);
    // Allocated before rc is checked, so the free below is right on every path. The enumeration
    // receives the pointer's address, so the loop and the free use whatever pointer it leaves
    // there.
    KELBSzList *uids = KELBCSzListAlloc(1024);
    if (out.rc >= 0 && VEXOLDAPBrowserUserEnumAll(&out.host, nullptr, &uids) >= 0) {
        // Each name is copied into a std::string, so the result outlives the list freed below.
        for (int i = 0; i < uids->nItem; ++i) out.uids.push_back(KELBCSzListGet(uids, i));
    }
    KELBCSzListFree(uids);
    return out;
}

bool Has(const Strings &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(JoinEndToEnd, JoinRejoinSwitchDomainAndLeave) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    join::Appliance app;
    ASSERT_EQ(0, VEXOLDAPIsBinded(0));
    std::string hostPort = ldap.HostPort();
    std::string admin = ldap.AdminDN(), password = ldap.AdminPassword(), base = ldap.BaseDN();

    // 1. A fresh appliance joins the directory.
    VEXOLDAP_BIND_INFO *info = nullptr;
    ASSERT_EQ(0, VEXOLDAPBindInfoAlloc(&info));
    // The fields point into the local strings above, which must stay alive and unchanged while
    // info is in use. Later steps change only the fields that differ and join again with the same
    // structure.
    info->szHost = hostPort.c_str();
    info->szBaseDN = base.c_str();
    info->szBindDN = admin.c_str();
    info->szBindPW = password.c_str();
    info->szSSL = "no";
    ASSERT_EQ(0, VEXOLDAPBind(info)) << Syslog::Dump();
    EXPECT_EQ(1, VEXOLDAPIsBinded(0));
    std::string conf = ReadFile(join::kSssdConf);
    // The domain name follows from the base DN: dc=example,dc=com gives example.com.
    EXPECT_NE(std::string::npos, conf.find("[domain/example.com]\n"));
    EXPECT_NE(std::string::npos, conf.find("ldap_uri = ldap://" + hostPort + "\n"));
    // The bind password must not appear in plain text in SSSD's configuration.
    EXPECT_EQ(std::string::npos, conf.find(password));
    // rfind with position 0 matches only at the very start, so 0 means the profile begins with
    // this section header.
    EXPECT_EQ(0u, ReadFile(join::kProfile).rfind("[domain/example.com]\n", 0));
    // Both plug-ins run for "before" and then both for "after", in the order of their numeric
    // prefixes. HOST_URI is host and port without a scheme, unlike ldap_uri above.
    EXPECT_EQ((Strings{
                  "10-first dirsvs_join before DOMAIN=example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join before DOMAIN=example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
                  "10-first dirsvs_join after DOMAIN=example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join after DOMAIN=example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
              }),
              app.plugins.Lines());
    {
        Listing l = ListUsersFromStoredConfiguration();
        EXPECT_EQ(1, l.rc);
        EXPECT_STREQ(hostPort.c_str(), l.host.szUri);
        EXPECT_STREQ(admin.c_str(), l.host.szBindDN);
        EXPECT_STREQ(password.c_str(), l.host.szBindPW);  // the stored secret, decrypted
        EXPECT_EQ(LDAP_SSL_NONE, l.host.nSSLType);
        EXPECT_TRUE(Has(l.uids, "alice"));
        EXPECT_TRUE(Has(l.uids, "bob"));
        // Finding two names would not reveal a listing cut short; the count does.
        EXPECT_GT(l.uids.size(), 300u);
        VEXOLDAPHostFree(&l.host);
    }
    EXPECT_EQ(0, VEXOLDAPClientCheckBindInfo(nullptr));

    // 2. Again to the same domain, now with StartTLS: nothing new announced.
    app.plugins.Clear();
    info->szSSL = "start_tls";
    ASSERT_EQ(0, VEXOLDAPBind(info)) << Syslog::Dump();
    EXPECT_TRUE(app.plugins.Lines().empty());
    // conf is a copy of the file's text, so it has to be read again after each join.
    conf = ReadFile(join::kSssdConf);
    EXPECT_NE(std::string::npos, conf.find("ldap_id_use_start_tls = true\n"));
    {
        Listing l = ListUsersFromStoredConfiguration();
        EXPECT_EQ(1, l.rc);
        EXPECT_EQ(LDAP_SSL_START_TLS, l.host.nSSLType);
        EXPECT_TRUE(Has(l.uids, "carol"));
        VEXOLDAPHostFree(&l.host);
    }

    // 3. Another domain: the old one is left first.
    ldap.Apply(kSubDomainLdif);
    // The slapd fixture is shared, so the added subtree must go even when an ASSERT returns early;
    // the destructor sees to that. It swallows exceptions because one escaping a destructor would
    // end the process.
    struct Cleanup {
        vexotest::Slapd &ldap;
        ~Cleanup() {
            try {
                ldap.Apply(kSubDomainRemoveLdif);
            } catch (...) {
            }
        }
    } cleanup{ldap};
    app.plugins.Clear();
    // Kept in a named variable because info stores only the pointer; a temporary's text would be
    // gone before the join reads it.
    std::string subBase = "dc=sub," + base;
    info->szBaseDN = subBase.c_str();
    info->szSSL = "no";
    ASSERT_EQ(0, VEXOLDAPBind(info)) << Syslog::Dump();
    // All four leave lines for the old domain precede the four join lines for the new one. Leave
    // lines carry no HOST_URI.
    EXPECT_EQ((Strings{
                  "10-first dirsvs_leave before DOMAIN=example.com RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave before DOMAIN=example.com RESULT=0 TYPE=ldap",
                  "10-first dirsvs_leave after DOMAIN=example.com RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave after DOMAIN=example.com RESULT=0 TYPE=ldap",
                  "10-first dirsvs_join before DOMAIN=sub.example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join before DOMAIN=sub.example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
                  "10-first dirsvs_join after DOMAIN=sub.example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
                  "20-second dirsvs_join after DOMAIN=sub.example.com HOST_URI=" + hostPort + " RESULT=0 TYPE=ldap",
              }),
              app.plugins.Lines());
    conf = ReadFile(join::kSssdConf);
    // The new header cannot match by accident: in "[domain/sub.example.com]" the text after
    // "domain/" is "sub", so "[domain/example.com]" is not a substring of it.
    EXPECT_EQ(std::string::npos, conf.find("[domain/example.com]"));
    EXPECT_NE(std::string::npos, conf.find("[domain/sub.example.com]\n"));
    EXPECT_NE(std::string::npos, conf.find("domains = sub.example.com\n"));
    EXPECT_EQ(0u, ReadFile(join::kProfile).rfind("[domain/sub.example.com]\n", 0));
    {
        Listing l = ListUsersFromStoredConfiguration();
        EXPECT_EQ(1, l.rc);
        // The whole list is compared, not just searched: subuser also lies beneath the old base,
        // so its presence alone would not show that the new base is used.
        EXPECT_EQ((Strings{"subuser"}), l.uids);
        VEXOLDAPHostFree(&l.host);
    }

    // 4. Leave.
    app.plugins.Clear();
    app.systemctl.Clear();
    ASSERT_EQ(0, VEXOLDAPUnBind());
    EXPECT_EQ((Strings{
                  "10-first dirsvs_leave before DOMAIN=sub.example.com RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave before DOMAIN=sub.example.com RESULT=0 TYPE=ldap",
                  "10-first dirsvs_leave after DOMAIN=sub.example.com RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave after DOMAIN=sub.example.com RESULT=0 TYPE=ldap",
              }),
              app.plugins.Lines());
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    EXPECT_FALSE(app.systemctl.Active("sssd"));
    EXPECT_FALSE(app.systemctl.Enabled("sssd"));
    // Any "sss" in the file fails this, whichever database line it stands on.
    EXPECT_EQ(std::string::npos, ReadFile(join::kNsswitch).find("sss"));
    EXPECT_EQ(LDAP_SMB_SUPPORT_DISABLE, VEXOLDAPIsSMBSupportEnable());
    char section[64];
    // After leaving, the call still succeeds and gives a section name without brackets. The name
    // expected is domain/example.com, not that of the domain just left, sub.example.com.
    EXPECT_EQ(0, VEXOLDAPSSSDDomainSectionGet(section, sizeof section));
    EXPECT_STREQ("domain/example.com", section);
    // Done last, and nothing in this test clears the captured log, so messages from the earlier
    // joins are searched for the password as well as those from the leave.
    for (const auto &line : Syslog::Lines()) EXPECT_EQ(std::string::npos, line.text.find(password)) << line.text;
    VEXOLDAPBindInfoFree(info);
}

}  // namespace
