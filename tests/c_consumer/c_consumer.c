/* A C99 caller of the library: includes the public header and calls a few functions. */
#include <stdio.h>
#include <string.h>

#include <vexoldap.h>

/* Calls the library from plain C and checks error strings, the error code, and the life cycle of
   host, result and search request records. A failed EXPECT prints its condition to stderr and
   raises this counter, and the run goes on, so one run can report several failures. The exit
   status is 1 if the counter is not zero. */
static int failures;
#define EXPECT(cond)                                                   \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    const char *section = NULL;
    VEXOLDAP_HOST host;
    VEXOLDAP_RESULT result;
    VEXOLDAP_SEARCH_REQUEST request;
    const char *value = NULL;

    EXPECT(strcmp(VEXOLDAPErrGetString(49, &section), "ldap_invalid_credentials") == 0);
    /* Depends on the call above having filled section. */
    EXPECT(section && strcmp(section, "ldap_error") == 0);
    /* The && fixes the order, so the code is set before it is read back. */
    EXPECT(VEXOLDAPErrSet(32) == 32 && VEXOLDAPErrGet() == 32);
    EXPECT(VEXOLDAPErrReset() == 0 && VEXOLDAPErrGet() == 0);
    EXPECT(sizeof rgLDAPErrorString / sizeof rgLDAPErrorString[0] == 40);

    EXPECT(VEXOLDAPHostInit(&host) == 0);
    EXPECT(VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, "srv") == 0);
    EXPECT(host.szUri && strcmp(host.szUri, "srv") == 0);
    EXPECT(VEXOLDAPHostFree(&host) == 0);

    EXPECT(VEXOLDAPResultInit(&result) == 0);
    EXPECT(VEXOLDAPResultSet(&result, "dn", "cn=x") == 0);
    EXPECT(VEXOLDAPResultGetAttrCount(&result) == 1);
    /* GetAt stores value before the right-hand strcmp reads it. */
    EXPECT(strcmp(VEXOLDAPResultGetAt(&result, 0, &value), "dn") == 0 && strcmp(value, "cn=x") == 0);
    EXPECT(VEXOLDAPResultFree(&result) == 0);

    EXPECT(VEXOLDAPSearchRequestInit(&request, 1) == 0);
    EXPECT(request.plistAttrs != NULL && request.plistAttrs->nItem == 0);
    EXPECT(VEXOLDAPSearchRequestFree(&request) == 0);

    if (failures) return 1;
    puts("c consumer: ok");
    return 0;
}
