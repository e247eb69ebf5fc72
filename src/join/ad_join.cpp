// The SSSD settings of a join to Active Directory; see ad_join.h.
#include "join/ad_join.h"

#include "browser/ad_names.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"

namespace vexo::join {

// Decides whether a join's server is an Active Directory domain controller and supplies the SSSD
// settings for one. JoinsActiveDirectory fills a temporary host record with the URI, base DN, bind
// DN and password, then has that server examined; a null or empty host and any failed setup step
// give false.
bool JoinsActiveDirectory(const VEXOLDAP_BIND_INFO *Info, int nSSL) {
    if (!Info->szHost || !*Info->szHost) return false;
    vexo::HostRecord h;
    if (vexo::HostInit(&h.host) < 0) return false;
    if (vexo::HostSet(&h.host, LDAP_HOST_ATTR_URI, Info->szHost) < 0 ||
        vexo::HostSet(&h.host, LDAP_HOST_ATTR_BASE_DN, Info->szBaseDN) < 0 ||
        vexo::HostSet(&h.host, LDAP_HOST_ATTR_BIND_DN, Info->szBindDN) < 0 ||
        vexo::HostSet(&h.host, LDAP_HOST_ATTR_BIND_PW, Info->szBindPW) < 0)
        return false;
    h.host.nSSLType = nSSL;
    // Only a result of exactly 1 counts, so an error is not taken for a yes.
    return vexo::ad::IsActiveDirectory(&h.host) == 1;
}

std::vector<std::pair<const char *, std::string>> AdDomainPairs() {
    return {
        {"ldap_schema", "ad"},
        {"ldap_id_mapping", "false"},
        {"ldap_referrals", "false"},
        {"ldap_user_object_class", "user"},
        {"ldap_user_name", vexo::ad::kUserName},
        {"ldap_user_home_directory", vexo::ad::kHomeDirectory},
        {"ldap_group_object_class", "group"},
        {"ldap_group_name", "cn"},
        {"ldap_group_member", vexo::ad::kMember},
    };
}

}  // namespace vexo::join
