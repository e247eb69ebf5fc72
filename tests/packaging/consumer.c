/* A program built against the installed packages only: the header and the
 * flags come from pkg-config, the library from the system's search path. */
#include <stdio.h>
#include <string.h>

#include <vexoldap.h>

int main(void) {
    const char *section = NULL;
    VEXOLDAP_HOST host;
    char ssl[16];
    int ok = 1;

    ok &= strcmp(VEXOLDAPErrGetString(49, &section), "ldap_invalid_credentials") == 0;
    ok &= section != NULL && strcmp(section, "ldap_error") == 0;
    ok &= VEXOLDAPSSLToString(LDAP_SSL_START_TLS, ssl, sizeof ssl) == 0 && strcmp(ssl, "start_tls") == 0;
    ok &= VEXOLDAPHostInit(&host) == 0;
    ok &= VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, "ldap.example.com") == 0;
    ok &= host.szUri != NULL && strcmp(host.szUri, "ldap.example.com") == 0;
    ok &= VEXOLDAPHostFree(&host) == 0;
    if (!ok) {
        fputs("consumer: the installed library answered wrongly\n", stderr);
        return 1;
    }
    puts("consumer: ok");
    return 0;
}
