// The password policies of directory servers that keep them in places of
// their own, read into the record of the standard policy (VEXOLDAP_PPOLICY):
// 389 Directory Server's global policy in cn=config and Active Directory's on
// its domain object. The standard read (cn=default,ou=pwpolicies) stays in
// ldap_ppolicy_get.cpp.
#pragma once

#include <string>

#include "vexoldap.h"

namespace vexo::passwd {

enum class PolicySource {
    kNone,
    kDs389,            // cn=config: passwordExp, passwordMaxAge, passwordWarning, ...
    kActiveDirectory,  // the domain object: maxPwdAge, minPwdLength, pwdHistoryLength, lockoutThreshold, ...
};

// Reads the policy of the server pHost names, where its bound identity may,
// into *p (cleared first): AD when its root DSE says so, else 389's
// cn=config. The source read, or kNone (library error as the last search
// left it; *p all zero) when neither answers. *pszDN, when given, receives
// the entry read.
PolicySource ServerPolicyGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *p, std::string *pszDN = nullptr);

// AD's durations are negative counts of 100 ns; seconds, kept in 32 bits
// (0 for "never", the most negative value).
int32_t AdSeconds(const char *text);

// An AD FILETIME (100 ns since 1601) in seconds since 1970.
int64_t AdFiletimeToUnix(long long filetime);

}  // namespace vexo::passwd
