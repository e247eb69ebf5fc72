// SSL mode and its configuration word.
#include <strings.h>

#include <cstdio>

#include "engine/ldap_ssl.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace vexo {

// Maps configuration words to SSL modes and modes back to words; both directions must keep the
// same spellings.
int SSLToType(const char *szSSL) {
    VEXO_CHECK_RET(((void *)0) != szSSL, LDAP_SSL_NONE);
    // Case is ignored but blanks count: "YES" gives LDAPS, "yes " falls through to none.
    if (strcasecmp(szSSL, "yes") == 0) return LDAP_SSL_LDAPS;
    if (strcasecmp(szSSL, "start_tls") == 0) return LDAP_SSL_START_TLS;
    return LDAP_SSL_NONE;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSSLToType(const char *szSSL) { return vexo::SSLToType(szSSL); }

VEXOLDAP_API int VEXOLDAPSSLToString(int nType, char *szSSL, size_t cbSSL) {
    VEXO_CHECK(((void *)0) != szSSL);
    VEXO_CHECK(0 < cbSSL);
    // Any other mode becomes "no", which SSLToType reads back as none.
    const char *word = nType == LDAP_SSL_LDAPS ? "yes" : nType == LDAP_SSL_START_TLS ? "start_tls" : "no";
    std::snprintf(szSSL, cbSSL, "%s", word);
    return 0;
}

}  // extern "C"
