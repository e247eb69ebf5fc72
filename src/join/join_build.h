// What a join writes, shared by the join itself and its preview: the values
// derived from the bind information and SSSD's configuration built aside
// from its template.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vexoldap.h"

namespace vexo::join {

inline constexpr const char *kSssdConf = "/etc/sssd/sssd.conf";
inline constexpr const char *kSssdTemplate = "/etc.defaults/sssd/sssd.conf.template";
inline constexpr const char *kSssdProfile = "/etc/sssd/conf.d/profile.conf";
inline constexpr const char *kSecretFile = "/usr/vexo/etc/private/ldap.secret";
inline constexpr const char *kNsswitch = "/etc/nsswitch.conf";
inline constexpr const char *kSmbConf = "/etc/samba/smb.conf";
inline constexpr const char *kLdapUserFile = "/usr/vexo/etc/private/ldap_user";
inline constexpr const char *kLdapGroupFile = "/usr/vexo/etc/private/ldap_group";

// The values a join derives from its bind information.
struct JoinValues {
    int nMode = LDAP_SSL_NONE;
    std::string uri;
    std::string domain;
    std::string section;  // "domain/" + domain
};

// Derives them; 0, or -1 (core error set; nothing logged).
int DeriveJoinValues(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues);

// Builds the complete new SSSD configuration in szTarget (which must not
// exist): the template's content with the "sssd" domains key and the domain
// section of the join, mode 0644. 0, or -1 after the join's log line; on
// failure szTarget is removed.
int BuildSssdConf(const VEXOLDAP_BIND_INFO *Info, const JoinValues &v, const std::string &target);

// Puts Samba's local back end into a copy of its configuration (see
// ldap_set_smb_support.cpp). 1 written, 0 no global section, -1 failure.
int SambaLocalOnFile(const std::string &path);

// Switches name-service modules in a copy of the name-service switch, step
// by step as the SDK's VEXOLDAPNssSet edits the real file (for "passwd",
// "shadow" and "group" in turn). A failure to switch a module on, or
// another module than "winbind" off, logs and ends with -1; 0 otherwise.
int NssPlanOnFile(const std::string &file, const std::vector<std::pair<std::string, bool>> &steps);

// A join that failed before it switched "sss" on still leaves the reset's
// "sss" off behind, as the reset alone would. 0, or -1.
int ApplyDeferredNssOff();

// Makes the restoring or plain join (restore: put everything back on failure).
int BindTransaction(const VEXOLDAP_BIND_INFO *Info, bool blRestore);

}  // namespace vexo::join
