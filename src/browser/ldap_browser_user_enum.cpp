// Enumeration of users: all POSIX users, and the users with a UID number.
#include "browser/browser_calls.h"
#include "browser/ldap_browser_enum_run.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

// Runs one search for both lists. The exported wrapper lets either list pointer be null, so both
// can reach EnumRun that way.
int vexo::BrowserUserEnumAll(const VEXOLDAP_HOST *pHost, KELBSzList **ppUserDNList, KELBSzList **ppUserUIDList) {
    return vexo::EnumRun(pHost, {"objectClass=posixAccount", {"dn", "uid"}, true}, ppUserDNList, ppUserUIDList);
}

extern "C" {

VEXOLDAP_API int VEXOLDAPBrowserUserEnumAll(const VEXOLDAP_HOST *pHost, KELBSzList **ppUserDNList,
                                            KELBSzList **ppUserUIDList) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    // A null ppUserDNList means the caller does not want the DNs; a non-null one must point to an
    // existing list. The same rule holds for the UIDs below.
    VEXO_CHECK(((void *)0) == ppUserDNList || ((void *)0) != *ppUserDNList);
    VEXO_CHECK(NULL == ppUserUIDList || NULL != *ppUserUIDList);
    return vexo::NoThrow(-1, [&] { return vexo::BrowserUserEnumAll(pHost, ppUserDNList, ppUserUIDList); });
}

VEXOLDAP_API int VEXOLDAPBrowserUserEnumByUIDNumber(const VEXOLDAP_HOST *pHost, uint32_t uidNumber,
                                                    KELBSzList **ppUserDNList) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    char szFilter[2048];
    // The request below keeps a pointer to szFilter, which works because EnumRun finishes before
    // this frame ends.
    vexo::EnumNumberFilter(szFilter, sizeof szFilter, "objectClass=posixAccount", "uidNumber", uidNumber);
    // With "dn" as the one attribute asked for, there is no second list to fill, hence the
    // nullptr.
    return vexo::NoThrow(-1, [&] { return vexo::EnumRun(pHost, {szFilter, {"dn"}, false}, ppUserDNList, nullptr); });
}

}  // extern "C"
