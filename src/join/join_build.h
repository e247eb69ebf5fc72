// What a join writes, shared by the join itself and its preview: the values
// derived from the bind information and SSSD's configuration built aside
// from its template.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "foundation/system_paths.h"
#include "vexoldap.h"

namespace vexo::join {

inline constexpr const char *kSssdConf = VEXO_PATH_SSSD_CONF;
inline constexpr const char *kSssdTemplate = VEXO_PATH_SSSD_CONF_TEMPLATE;
inline constexpr const char *kSssdProfile = VEXO_PATH_SSSD_PROFILE;
inline constexpr const char *kSecretFile = VEXO_PATH_SECRET_FILE;
inline constexpr const char *kNsswitch = VEXO_PATH_NSSWITCH;
inline constexpr const char *kSmbConf = VEXO_PATH_SMB_CONF;
inline constexpr const char *kLdapUserFile = VEXO_PATH_LDAP_USER_FILE;
inline constexpr const char *kLdapGroupFile = VEXO_PATH_LDAP_GROUP_FILE;
// Samba's services, restarted (when running) after its configuration changed.
inline constexpr std::array<const char *, 2> kSambaUnits = {"pkg-vexosamba-smbd", "pkg-vexosamba-nmbd"};

// The argument checks of a join (and of its preview): logged and refused as
// argument errors (core error 0x0D00). 0, or -1.
int CheckBindInfo(const VEXOLDAP_BIND_INFO *Info);

// The values a join derives from its bind information.
struct JoinValues {
    int nMode = LDAP_SSL_NONE;
    std::string serverUris;  // the servers as URIs, SSSD's list form "ldap://a, ldap://b"
    std::string uri;         // "ldap_uri": serverUris, or "_srv_" for DNS discovery
    std::string domain;
    std::string section;           // "domain/" + domain
    std::string discoveryDomain;   // "dns_discovery_domain" of an "_srv_:DOMAIN" server, else ""
    bool activeDirectory = false;  // the server is an AD domain controller (join/ad_join.h)
};

// Derives them in two halves: the SSL mode and the URIs (a server list too
// long for the tools is refused with its reason), then the domain, its
// section and the server's kind (which asks the server). Each 0, or -1
// (core error set).
int DeriveServer(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues);
int DeriveDomain(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues);
// Both.
int DeriveJoinValues(const VEXOLDAP_BIND_INFO *Info, JoinValues *pValues);

// Builds the complete new SSSD configuration in szTarget (which must not
// exist): the template's content with the "sssd" domains key and the domain
// section of the join, mode 0644. 0, or -1 after the join's log line; on
// failure szTarget is removed.
int BuildSssdConf(const VEXOLDAP_BIND_INFO *Info, const JoinValues &v, const std::string &target);

// Puts Samba's local back end into a copy of its configuration (see
// ldap_set_smb_support.cpp). 1 written, 0 no global section, -1 failure.
int SambaLocalOnFile(const std::string &path);

// Builds SSSD's configuration (BuildSssdConf) beside "/etc/sssd/sssd.conf"
// and renames it over the old file, whose extended attributes (POSIX ACLs
// included) it keeps; the old file stays in place until then, also when the
// build fails. 0, or -1 after the log line.
int InstallSssdConf(const VEXOLDAP_BIND_INFO *Info, const JoinValues &v);

// Name-service modules switched in turn: module, on.
using NssModules = std::vector<std::pair<std::string, bool>>;

// VEXOLDAPModuleSet(1): "winbind" off (a failure there does not stop it), then "sss" on.
inline const NssModules &NssOn() {
    static const NssModules modules = {{"winbind", false}, {"sss", true}};
    return modules;
}
// VEXOLDAPModuleSet(0): "sss" off.
inline const NssModules &NssOff() {
    static const NssModules modules = {{"sss", false}};
    return modules;
}

// Switches name-service modules in a copy of the name-service switch, step
// by step as the SDK's VEXOLDAPNssSet edits the real file (for "passwd",
// "shadow" and "group" in turn). A failure to switch a module on, or
// another module than "winbind" off, logs and ends with -1; 0 otherwise.
int NssPlanOnFile(const std::string &file, const NssModules &steps);

// The same switches made on the name-service switch itself, written in one
// rename (nothing when its content stays the same). 0, or -1.
int NssWrite(const NssModules &steps);

// Makes the restoring or plain join (restore: put everything back on failure).
int BindTransaction(const VEXOLDAP_BIND_INFO *Info, bool blRestore);

}  // namespace vexo::join
