// The SSL mode of the joined directory, from the "ssl" setting.
#include <cstring>

#include "foundation/vexo_arg.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

extern "C" {

// Maps the stored "ssl" setting to the SSL mode a host record carries; a failed read is logged and
// then gives LDAP_SSL_NONE, just as a read result of 0 does.
VEXOLDAP_API int VEXOLDAPSSLTypeGet(void) {
    char szValue[1024];
    std::memset(szValue, 0, sizeof szValue);
    int rc = VEXOLDAPConfigGet("ssl", szValue, sizeof szValue);
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPConfigGet [%s] failed. [0x%04X %s:%d]", "ssl", VEXO_CORE_ERR_ARGS);
        return LDAP_SSL_NONE;
    }
    if (rc == 0) return LDAP_SSL_NONE;
    return VEXOLDAPSSLToType(szValue);
}

VEXOLDAP_API int VEXOLDAPSSLGetByBindConfig(VEXOLDAP_HOST *pHost) {
    VEXO_CHECK(((void *)0) != pHost);
    // Returning 0 does not prove the setting was read: after a failed read the record simply holds
    // LDAP_SSL_NONE.
    pHost->nSSLType = VEXOLDAPSSLTypeGet();
    return 0;
}

}  // extern "C"
