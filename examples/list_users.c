/*
 * list_users: prints every user entry of a directory through the library's
 * search engine.
 *
 *   list_users HOST[:PORT][,HOST[:PORT]...] BASE_DN [ldap|ldaps|starttls]
 *
 * Several servers are tried in turn. The listing asks for pages of the
 * library's page size, so a server's limit per request does not cut it short.
 * Binds anonymously, or as $VEXO_BIND_DN with the password read from the
 * first line of standard input when that variable is set (the password is
 * never taken from the command line).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexoldap.h>

static int ssl_mode(const char *word) {
    if (!word || strcmp(word, "ldap") == 0) return LDAP_SSL_NONE;
    if (strcmp(word, "ldaps") == 0) return LDAP_SSL_LDAPS;
    if (strcmp(word, "starttls") == 0) return LDAP_SSL_START_TLS;
    return -1;
}

int main(int argc, char **argv) {
    VEXOLDAP_HOST host;
    VEXOLDAP_SEARCH_REQUEST request;
    VEXOLDAP_RESULT result;
    const char *bind_dn = getenv("VEXO_BIND_DN");
    char password[1024] = "";
    int rc, users = 0, mode;

    if (argc < 3 || argc > 4 || (mode = ssl_mode(argc == 4 ? argv[3] : NULL)) < 0) {
        fprintf(stderr, "usage: %s HOST[:PORT] BASE_DN [ldap|ldaps|starttls]\n", argv[0]);
        return 2;
    }
    if (bind_dn && fgets(password, sizeof password, stdin)) password[strcspn(password, "\r\n")] = '\0';

    if (VEXOLDAPHostInit(&host) < 0) return 1;
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, argv[1]);
    VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BASE_DN, argv[2]);
    if (bind_dn) {
        VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_DN, bind_dn);
        VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_BIND_PW, password);
    }
    host.nSSLType = mode;
    memset(password, 0, sizeof password);

    VEXOLDAPSearchRequestInit(&request, 1);
    request.szFilter = "(objectClass=posixAccount)";
    KELBCSzListPush(&request.plistAttrs, "uid");
    KELBCSzListPush(&request.plistAttrs, "uidNumber");
    KELBCSzListPush(&request.plistAttrs, "cn");
    KELBCSzListPush(&request.plistAttrs, "mail");

    printf("%-44s %-14s %-8s %-24s %s\n", "DN", "UID", "NUMBER", "NAME", "MAIL");
    if (VEXOLDAPSearchInitPaged(&host, &request, VEXOLDAPSearchPageSizeGet(), &result) == 0) {
        while ((rc = VEXOLDAPSearchGetNext(&request, &result)) == 1) {
            const char *dn = VEXOLDAPResultGetFirst(&result, "dn");
            const char *uid = VEXOLDAPResultGetFirst(&result, "uid");
            const char *num = VEXOLDAPResultGetFirst(&result, "uidNumber");
            const char *cn = VEXOLDAPResultGetFirst(&result, "cn");
            const char *mail = VEXOLDAPResultGetFirst(&result, "mail");
            printf("%-44s %-14s %-8s %-24s %s\n", dn ? dn : "", uid ? uid : "", num ? num : "", cn ? cn : "",
                   mail ? mail : "");
            ++users;
        }
    } else {
        rc = -1;
    }
    if (rc < 0) {
        const char *section = "ldap_error";
        const char *key = VEXOLDAPErrGetString(VEXOLDAPErrGet(), &section);
        fprintf(stderr, "search failed: library error %d (%s/%s)\n", VEXOLDAPErrGet(), section, key);
    }
    VEXOLDAPSearchFree(&request, &result);
    VEXOLDAPHostFree(&host);
    printf("%d users\n", users);
    return rc < 0 ? 1 : 0;
}
