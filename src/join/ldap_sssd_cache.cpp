// SSSD's caches: removing the cache files, expiring cached entries.
#include <ftw.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/vexo_log.h"
#include "kelbc_error.h"
#include "kelbc_proc.h"
#include "vexoldap.h"

#define SSSD_DISK_CACHE "/var/lib/sss/db/"
#define SSSD_MEMORY_CACHE "/var/lib/sss/mc/"
#define SSS_CACHE_TOOL "/usr/bin/sss_cache"

namespace {

int RemoveFile(const char *szPath, const struct stat *, int nType, struct FTW *) {
    if (nType != FTW_D && nType != FTW_DNR && nType != FTW_DP) unlink(szPath);
    return 0;  // go on after every file, removed or not
}

// Deletes every file below szDir (directories stay); a missing directory is fine.
int RemoveFiles(const char *szDir) {
    errno = 0;
    if (nftw(szDir, RemoveFile, 10, FTW_PHYS | FTW_MOUNT) != 0 && errno != ENOENT) return -1;
    return 0;
}

int SSSDCacheRun(const char *szOption, const char *szName) {
    int rc = KELBCExec(SSS_CACHE_TOOL, szOption, szName, NULL, NULL, NULL);
    return (rc == 0 || rc == 2) ? 0 : -1;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPSSSDCacheRemove(void) {
    if (RemoveFiles(SSSD_DISK_CACHE) < 0) {
        VEXO_LOG_ERR("%s:%d Fail to remove sssd disk cache. (%m)");
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    if (RemoveFiles(SSSD_MEMORY_CACHE) < 0) {
        VEXO_LOG_ERR("%s:%d Fail to remove sssd memory cache. (%m)");
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

VEXOLDAP_API int VEXOLDAPSSSDCacheExpireUser(const char *szUser) {
    if (!szUser) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    return SSSDCacheRun("-u", szUser);
}

VEXOLDAP_API int VEXOLDAPSSSDCacheExpireGroup(const char *szGroup) {
    if (!szGroup) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    return SSSDCacheRun("-g", szGroup);
}

VEXOLDAP_API int VEXOLDAPSSSDCacheExpire(void) { return SSSDCacheRun("-E", NULL); }

}  // extern "C"
