// The SSL mode of the joined directory, from the "ssl" setting.
#include <cstring>

#include "engine/ldap_ssl.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace vexo {

// Reads the "ssl" setting and has SSLToType turn it into a mode, returned or stored in a host
// record.
int SSLTypeGet() {
    char szValue[1024];
    std::memset(szValue, 0, sizeof szValue);
    int rc = VEXOLDAPConfigGet("ssl", szValue, sizeof szValue);
    // A failed read differs from an unset value only by its log line; both return none.
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPConfigGet [%s] failed. [0x%04X %s:%d]", "ssl", VEXO_CORE_ERR_ARGS);
        return LDAP_SSL_NONE;
    }
    if (rc == 0) return LDAP_SSL_NONE;
    return SSLToType(szValue);
}

int SSLGetByBindConfig(VEXOLDAP_HOST *pHost) {
    // Replaces whatever mode the host had, even with none after a failed read.
    pHost->nSSLType = SSLTypeGet();
    return 0;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSSLTypeGet(void) { return vexo::SSLTypeGet(); }

VEXOLDAP_API int VEXOLDAPSSLGetByBindConfig(VEXOLDAP_HOST *pHost) {
    // Checked here because the inner function dereferences pHost unchecked.
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::SSLGetByBindConfig(pHost);
}

}  // extern "C"
