// The restoring re-join with the real SSSD, glibc NSS and slapd inside the
// sandbox (tests/support/appliance.h): joined to one domain and resolving a
// directory user, a re-join to another domain that fails half way (after it
// has left the first domain and stopped SSSD: the SSSD template is missing)
// puts every file back byte for byte and SSSD running on them again, and the
// user resolves as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/appliance.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace {

using vexotest::Appliance;
using vexotest::Slapd;

const char *const kFiles[] = {"/etc/sssd/sssd.conf", "/etc/sssd/conf.d/profile.conf", "/etc/nsswitch.conf",
                              "/etc/samba/smb.conf", "/usr/vexo/etc/private/ldap.secret"};
constexpr const char *kTemplate = "/etc.defaults/sssd/sssd.conf.template";

std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const char *f : kFiles) out[f] = vexotest::PathExists(f) ? vexotest::ReadFile(f) : "<none>";
    return out;
}

int Join(const Slapd &ldap, const std::string &base, bool restoring) {
    VEXOLDAP_BIND_INFO *info = nullptr;
    if (VEXOLDAPBindInfoAlloc(&info) != 0) return -2;
    std::string host = ldap.HostPort();
    info->szHost = host.c_str();
    info->szBaseDN = base.c_str();
    info->szBindDN = vexotest::kAdminDN;
    info->szBindPW = vexotest::kAdminPassword;
    info->szSSL = "start_tls";
    int rc = restoring ? VEXOLDAPBindOrRestore(info) : VEXOLDAPBind(info);
    VEXOLDAPBindInfoFree(info);
    return rc;
}

TEST(RestoringJoinWithSssd, FailedReJoinToAnotherDomainKeepsTheUserResolving) {
    Slapd ldap({.second_domain = true});
    Appliance::StopDaemons();
    Appliance::Install();
    ASSERT_EQ(0, Join(ldap, ldap.BaseDN(), false));
    ASSERT_TRUE(Appliance::WaitForUser("alice", 15)) << Appliance::Diagnostics();
    const auto before = Files();

    const std::string tmpl = vexotest::ReadFile(kTemplate);
    ASSERT_EQ(0, ::unlink(kTemplate));
    EXPECT_EQ(-1, Join(ldap, vexotest::kSecondBaseDN, true));
    vexotest::WriteFile(kTemplate, tmpl, 0644);

    EXPECT_EQ(before, Files());
    EXPECT_TRUE(Appliance::SssdRunning());
    EXPECT_EQ(1, VEXOLDAPIsBinded(0));
    EXPECT_TRUE(Appliance::WaitForUser("alice", 15)) << Appliance::Diagnostics();
    EXPECT_EQ(2, Appliance::Getent("passwd", "olga").status);

    VEXOLDAPUnBind();
    Appliance::StopDaemons();
}

}  // namespace
