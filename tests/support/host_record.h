// A VEXOLDAP_HOST that the test owns and frees: address, base, bind DN and
// password (NULL leaves an attribute unset; an empty base too), SSL mode and
// an optional login suffix.
#pragma once

#include <string>

#include "vexoldap.h"

namespace vexotest {

struct HostRecord {
    VEXOLDAP_HOST h{};
    HostRecord(const std::string &uri, const std::string &base, const char *bindDN = nullptr,
               const char *bindPW = nullptr, int ssl = LDAP_SSL_NONE, const char *loginSuffix = nullptr) {
        VEXOLDAPHostInit(&h);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_URI, uri.c_str());
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BASE_DN, base.empty() ? nullptr : base.c_str());
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BIND_DN, bindDN);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BIND_PW, bindPW);
        if (loginSuffix) VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_LOGIN_SUFFIX, loginSuffix);
        h.nSSLType = ssl;
    }
    ~HostRecord() { VEXOLDAPHostFree(&h); }
    HostRecord(const HostRecord &) = delete;
    HostRecord &operator=(const HostRecord &) = delete;
};

}  // namespace vexotest
