// What a password change learns before it writes: the user's entry (its DN
// and which password-following attributes it holds, from the one lookup
// the change makes) and the way the server takes a new password.
#pragma once

#include <string>

#include "passwd/passwd_pending.h"
#include "vexoldap.h"

namespace vexo::passwd {

// The POSIX user szName ("(&(objectClass=posixAccount)(uid=NAME))" below the
// host's base; when none matches, Active Directory's RFC 2307 form
// "(&(objectClass=user)(uid=NAME))"): 1 with its DN and parts when exactly
// one entry matched, 0 when none did, -1 for more than one or a failed search.
int FindUser(const VEXOLDAP_HOST *pHost, const char *szName, std::string *dn, Parts *parts);

enum class ChangeWay {
    kExtendedOperation,  // the root DSE names 1.3.6.1.4.1.4203.1.11.1, or cannot tell
    kUnicodePwd,         // Active Directory without it: unicodePwd in a modify
    kNoAnswer,           // the root DSE read timed out: the server does not answer (library error set)
};

// Reads the root DSE: supportedExtension, and for Active Directory its
// forestFunctionality and supportedCapabilities (1.2.840.113556.1.4.800).
ChangeWay ServerChangeWay(const VEXOLDAP_HOST *pHost);

// On a connection without TLS the root DSE is read before any password is
// sent: true (logged, LDAP_ERR_PASSWD_NEEDS_TLS) when the server is Active
// Directory, which takes passwords only over TLS; true as well, with the
// read's own error, when the server does not answer in time (one deadline,
// not two). False: go on (a server that refuses the connection fails the
// operation itself at once).
bool StopsBeforeSending(const VEXOLDAP_HOST *pHost, const char *szUserDN);

}  // namespace vexo::passwd
