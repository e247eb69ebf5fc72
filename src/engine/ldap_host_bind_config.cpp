// Host records built from the joined directory's bind configuration, and the
// schema probe.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/ldap_schema_classes.h"
#include "engine/server_list.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/sz_list.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace {

constexpr size_t kValueSize = 1024;

// A setting buffer that is wiped when it goes away (it may hold the password).
struct ValueBuffer {
    char sz[kValueSize];
    ValueBuffer() { Clear(); }
    ~ValueBuffer() { explicit_bzero(sz, sizeof sz); }
    void Clear() { std::memset(sz, 0, sizeof sz); }
};

struct ConfigKey {
    const char *szKey;
    int nAttr;
};

constexpr ConfigKey kConfigKeys[] = {
    {"ldap_uri", LDAP_HOST_ATTR_URI},
    {"ldap_default_bind_dn", LDAP_HOST_ATTR_BIND_DN},
    {"ldap_search_base", LDAP_HOST_ATTR_BASE_DN},
};

// Removes a leading "ldap://" or "ldaps://" (any case) from the address;
// a list of servers ("ldap://a, ldap://b") becomes "a,b".
int StripScheme(VEXOLDAP_HOST *pHost) {
    if (!pHost->szUri) return 0;
    if (vexo::ServerNames(pHost->szUri).size() > 1) {
        std::string list = vexo::HostAddressList(pHost->szUri).substr(0, kValueSize - 1);
        return VEXOLDAPHostSet(pHost, LDAP_HOST_ATTR_URI, list.c_str());
    }
    size_t skip = 0;
    if (strncasecmp(pHost->szUri, "ldap://", 7) == 0)
        skip = 7;
    else if (strncasecmp(pHost->szUri, "ldaps://", 8) == 0)
        skip = 8;
    if (skip == 0) return 0;
    std::string rest = std::string(pHost->szUri + skip).substr(0, kValueSize - 1);
    return VEXOLDAPHostSet(pHost, LDAP_HOST_ATTR_URI, rest.c_str());
}

int BuildWithServerType(VEXOLDAP_HOST *pHost) {
    if (VEXOLDAPHostInitByBindConfigOnly(pHost) < 0) return -1;
    if (VEXOLDAPBrowserCheckServerType(pHost) < 0) return 0;
    return 1;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPHostInitByBindConfigOnly(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    if (VEXOLDAPHostInit(pHost) < 0) return -1;
    return vexo::NoThrow(-1, [&] {
        ValueBuffer value;
        for (const ConfigKey &key : kConfigKeys) {
            value.Clear();
            int rc = VEXOLDAPConfigGet(key.szKey, value.sz, sizeof value.sz);
            if (rc < 0) {
                VEXO_LOG_ERR("%s:%d VEXOLDAPConfigGet [%s] failed. [0x%04X %s:%d]", key.szKey, VEXO_CORE_ERR_ARGS);
                return -1;
            }
            if (VEXOLDAPHostSet(pHost, key.nAttr, rc == 1 ? value.sz : nullptr) < 0) return -1;
        }

        if (VEXOLDAPSSLGetByBindConfig(pHost) < 0) {
            VEXO_LOG_ERR("%s:%d VEXOLDAPSSLGetByBindConfig [%s] failed. [0x%04X %s:%d]", "/etc/sssd/sssd.conf",
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
        if (StripScheme(pHost) < 0) return -1;

        value.Clear();
        if (VEXOLDAPLoginSuffixGet(value.sz, sizeof value.sz) < 0) {
            VEXO_LOG_ERR("%s:%d get login suffix failed[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
            VEXOLDAPErrSet(-65537);
            return -1;
        }
        if (VEXOLDAPHostSet(pHost, LDAP_HOST_ATTR_LOGIN_SUFFIX, value.sz) < 0) return -1;

        KELBCErrSetEx(0, __FILE_NAME__, __LINE__);
        value.Clear();
        if (VEXOLDAPSecretGet(value.sz, sizeof value.sz) < 0) {
            int code = KELBCErrGet();
            if (code != KELBC_ERR_OPEN && code != KELBC_ERR_READ) {
                VEXO_LOG_ERR("%s:%d VEXOLDAPSecretGet failed. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
                return -1;
            }
            return 0;  // no secret stored: an anonymous host
        }
        return VEXOLDAPHostSet(pHost, LDAP_HOST_ATTR_BIND_PW, value.sz) < 0 ? -1 : 0;
    });
}

VEXOLDAP_API int VEXOLDAPHostInitByBindConfigWithServerType(VEXOLDAP_HOST *pHost) {
    return BuildWithServerType(pHost);
}

VEXOLDAP_API int VEXOLDAPHostInitByBindConfig(VEXOLDAP_HOST *pHost) {
    int rc = BuildWithServerType(pHost);
    if (rc <= 0) return rc;
    return VEXOLDAPHostGetSupportedSchema(pHost) < 0 ? 0 : 1;
}

VEXOLDAP_API int VEXOLDAPHostGetSchemaDN(const VEXOLDAP_HOST *pHost, char *szDN, size_t cbDN) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(((void *)0) != szDN);
    VEXO_CHECK(0 < cbDN);
    vexo::SzList values(1024);
    if (!values) return -1;
    // No base argument at all: the root DSE, whose subschemaSubentry names the schema entry.
    VEXOLDAP_SEARCH_REQUEST request{};
    request.blAbsoluteBase = 1;
    request.szScope = "baseObject";
    if (VEXOLDAPSearchMultiValue(pHost, &request, "subschemaSubentry", values.address()) < 0 || values.size() < 1)
        return -1;
    std::snprintf(szDN, cbDN, "%s", values.at(0));
    return 0;
}

VEXOLDAP_API int VEXOLDAPHostGetSupportedSchema(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    if (std::strcmp(pHost->szUri, LDAP_HOSTED_DIRECTORY_HOST) == 0) return 0;

    char szSchemaDN[1024] = {0};
    if (VEXOLDAPHostGetSchemaDN(pHost, szSchemaDN, sizeof szSchemaDN) < 0) return -2;
    vexo::SzList values(1024);
    if (!values) return -1;
    VEXOLDAP_SEARCH_REQUEST request{};
    request.szBase = szSchemaDN;
    request.blAbsoluteBase = 1;
    request.szScope = "baseObject";
    if (VEXOLDAPSearchMultiValue(pHost, &request, "objectclasses", values.address()) < 0) return -3;
    for (int i = 0; i < values.size(); ++i) {
        const char *szDesc = values.at(i);
        for (int bit = 0; bit < vexo::kSchemaClassCount; ++bit) {
            VEXOLDAP_SCHEMA flag = VEXOLDAP_SCHEMA(1) << bit;
            if (!(pHost->schema & flag) && std::strstr(szDesc, vexo::kSchemaClassPatterns[bit]))
                pHost->schema |= flag;
        }
    }
    return 0;
}

}  // extern "C"
