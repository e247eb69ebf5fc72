// Enumeration of the groups with a GID number.
#include "browser/ldap_browser_enum_run.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

extern "C" {

// Lists the DNs of the POSIX groups with one GID number, by handing a number filter to EnumRun,
// which finishes its search before the filter's stack buffer goes away and tolerates an absent
// list.
VEXOLDAP_API int VEXOLDAPBrowserGroupEnumByGIDNumber(const VEXOLDAP_HOST *pHost, uint32_t gidNumber,
                                                     KELBSzList **ppGroupDNList) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    char szFilter[2048];
    vexo::EnumNumberFilter(szFilter, sizeof szFilter, "objectClass=posixGroup", "gidNumber", gidNumber);
    return vexo::NoThrow(-1, [&] { return vexo::EnumRun(pHost, {szFilter, {"dn"}, false}, ppGroupDNList, nullptr); });
}

}  // extern "C"
