// The LDIF a test directory server is loaded with (slapadd), built from the
// templates under tests/fixtures/ldif/ and generated users and groups.
#pragma once

#include <ctime>
#include <string>

#include "support/slapd_options.h"

namespace vexotest {

struct DataSetContext {
    std::string users_dn;   // container of the users
    std::string groups_dn;  // container of the groups
    std::string provider;   // ipHostNumber of cn=ProviderAddr
    std::time_t now = 0;    // pwdChangedTime, shadowLastChange and sambaPwdLastSet derive from it
};

// Entries of the base suffix (dc=example,dc=com).
std::string BaseSuffixLdif(const SlapdOptions &options, const DataSetContext &context);

// Entries of the cn=shell suffix.
std::string ShellSuffixLdif(const SlapdOptions &options, const DataSetContext &context);

// uid of the n-th generated user (1-based): "user0001", ..., "user100000".
std::string GeneratedUid(int n);

// LDAP generalized time "YYYYMMDDHHMMSSZ" (UTC) of `t`.
std::string LdapTime(std::time_t t);

}  // namespace vexotest
