// Active Directory: recognising one and the names it gives the POSIX
// attributes. AD keeps RFC 2307 attributes on its own classes: users are
// objectClass user with uidNumber, gidNumber, uid, loginShell,
// unixHomeDirectory and gecos (no posixAccount), groups are objectClass group
// with gidNumber and member DNs (no posixGroup, no memberUid). The server
// type stays LDAP_SERVER_TYPE_OTHER; these names are used beside it.
#pragma once

#include <string>

#include "kelbc_list.h"
#include "vexoldap.h"

namespace vexo::ad {

// The root DSE of every AD domain controller publishes forestFunctionality
// and this capability (LDAP_CAP_ACTIVE_DIRECTORY_OID).
inline constexpr const char *kCapabilityOid = "1.2.840.113556.1.4.800";

// SSSD's and the library's names on AD.
inline constexpr const char *kUserFilter = "(&(objectClass=user)(uidNumber=*))";
inline constexpr const char *kGroupFilter = "(&(objectClass=group)(gidNumber=*))";
inline constexpr const char *kUserName = "sAMAccountName";
inline constexpr const char *kHomeDirectory = "unixHomeDirectory";
inline constexpr const char *kMember = "member";

// Whether pHost's server is an AD domain controller, read from its root DSE
// with one base search (anonymous when the host has no bind DN, else bound
// as the host). The answer is kept for the process, per server list, so the
// root DSE is read once: 1 AD, 0 another server, -1 when the root DSE cannot
// be read (nothing kept).
int IsActiveDirectory(const VEXOLDAP_HOST *pHost);

// The kept answer only, without a search: true once IsActiveDirectory found AD.
bool KnownActiveDirectory(const VEXOLDAP_HOST *pHost);

// Whether a standard POSIX read that found nothing is to be tried again with
// AD's names: the read used the standard filter (szFilter, NULL counts as
// it, standard the POSIX filter) and the server is AD.
bool RetryOnAd(const VEXOLDAP_HOST *pHost, const char *szFilter, const char *standard);

// The names (sAMAccountName) of the users whose memberOf is szGroupDN,
// appended to *ppNames: AD's members of a group, whole however many there
// are (no ranged member values to follow). Their number, or -1.
int MemberNames(const VEXOLDAP_HOST *pHost, const char *szGroupDN, KELBSzList **ppNames);

// The DN of AD's user named szName (sAMAccountName) into *pDN: 1 found, 0 none, -1 failure.
int UserDN(const VEXOLDAP_HOST *pHost, const char *szName, std::string *pDN);

}  // namespace vexo::ad
