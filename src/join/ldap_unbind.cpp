// Leaving the directory, the reset of the client configuration, the domain
// section in use, the readiness of the directory databases and the refresh
// of the directory client daemon.
#include <unistd.h>

#include <cstdio>

#include "foundation/vexo_arg.h"
#include "foundation/vexo_log.h"
#include "kelbc_error.h"
#include "vexoldap.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"
#include "vexosdk_plugin.h"
#include "vexosystemd.h"

#define LDAP_USER_FILE "/usr/vexo/etc/private/ldap_user"
#define LDAP_GROUP_FILE "/usr/vexo/etc/private/ldap_group"
#define LDAP_USER_DB "/usr/vexo/etc/private/vexoldap//db.ldap_user"
#define LDAP_GROUP_DB "/usr/vexo/etc/private/vexoldap//db.ldap_group"
#define DB_BUILDING_SUFFIX ".building"
#define DOMAIN_PLACEHOLDER "domain/example.com"

namespace {

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

int DBReady(const char *szDb) {
    char building[256];
    std::snprintf(building, sizeof building, "%s%s", szDb, DB_BUILDING_SUFFIX);
    if (Exists(building)) return 0;
    return Exists(szDb) ? 1 : 0;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPResetConfig(void) {
    if (VEXOLDAPModuleSet(0) != 0) return -1;
    if (!VEXOCSystemdDisable("sssd")) {
        KELBC_ERR_SET(KELBC_ERR_SERVICE);
        return -1;
    }
    if (!VEXOCSystemdStop("sssd")) {
        KELBC_ERR_SET(KELBC_ERR_SERVICE);
        return -1;
    }
    if (VEXOLDAPSetSMBSupportDisable() != 0) return -1;
    unlink(LDAP_USER_FILE);
    unlink(LDAP_GROUP_FILE);
    KELBUserDbBuild();
    KELBGroupDbBuild();
    unlink(LDAP_USER_DB);
    unlink(LDAP_GROUP_DB);
    return VEXOLDAPSSSDCacheRemove() != 0 ? -1 : 0;
}

VEXOLDAP_API int VEXOLDAPUnBind(void) {
    KELB_PLUGIN *pHandle = NULL;
    int rc = KELBPluginSDKInit("dirsvs", "dirsvs_leave", &pHandle);
    if (rc >= 0 && VEXOLDAPIsBinded(0)) {
        char szDomain[1024];
        if (VEXOLDAPDomainName(szDomain, sizeof szDomain) >= 0) {
            KELBPluginSetArg(pHandle, "TYPE", "ldap");
            KELBPluginSetArg(pHandle, "DOMAIN", szDomain);
        } else {
            VEXO_LOG_ERR("%s:%d fail to get domain name");
            KELBPluginDisable(pHandle);
        }
    } else {
        KELBPluginDisable(pHandle);
    }
    KELBPluginSetArgByInt(pHandle, "RESULT", 0);
    KELBPluginAction(PLUGIN_PHASE_BEFORE, pHandle);
    int result = VEXOLDAPResetConfig();
    KELBPluginSetArgByInt(pHandle, "RESULT", result);
    KELBPluginAction(PLUGIN_PHASE_AFTER, pHandle);
    KELBPluginExit(pHandle);
    return result;
}

VEXOLDAP_API int VEXOLDAPSSSDDomainSectionGet(char *szSection, size_t cbSection) {
    VEXO_CHECK(((void *)0) != szSection);
    VEXO_CHECK(0 < cbSection);
    if (!VEXOLDAPIsBinded(0)) {
        std::snprintf(szSection, cbSection, "%s", DOMAIN_PLACEHOLDER);
        return 0;
    }
    char szDomain[1024];
    if (VEXOLDAPDomainName(szDomain, sizeof szDomain) < 0) return -1;
    std::snprintf(szSection, cbSection, "domain/%s", szDomain);
    return 1;
}

VEXOLDAP_API int VEXOLDAPIsUserDBReady(void) { return DBReady(LDAP_USER_DB); }
VEXOLDAP_API int VEXOLDAPIsGroupDBReady(void) { return DBReady(LDAP_GROUP_DB); }
VEXOLDAP_API int VEXOLDAPIsDBReady(void) { return VEXOLDAPIsUserDBReady() && VEXOLDAPIsGroupDBReady() ? 1 : 0; }

VEXOLDAP_API int KELBLdapRefreshUser(void) { return VEXOCSystemdRestart("vexoldapclientd") ? 1 : 0; }
VEXOLDAP_API int KELBLdapRefreshGroup(void) { return VEXOCSystemdRestart("vexoldapclientd") ? 1 : 0; }

}  // extern "C"
