// SSSD's caches: removing the cache files, expiring cached entries.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/run_limits.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_log.h"
#include "internal/child_process.h"
#include "internal/sys_calls.h"
#include "join/join_steps.h"
#include "kelbc_error.h"
#include "vexoldap.h"

#define SSSD_DISK_CACHE VEXO_PATH_SSSD_DB_DIR
#define SSSD_MEMORY_CACHE VEXO_PATH_SSSD_MC_DIR
#define SSS_CACHE_TOOL VEXO_PATH_SSS_CACHE

namespace {

// Deletes every file below dir, depth-first, going on after every file
// whether it went or not. Directories stay; a directory on another file
// system is not entered (compared by the directories' devices: on stacked
// file systems a file may report the device of the layer it lives on).
// One directory is open at a time. False when dir cannot be read.
bool RemoveFilesBelow(const std::string &dir, dev_t dev) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::string> subdirs;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (st.st_dev == dev) subdirs.push_back(std::move(path));
            continue;
        }
        vexo::sys::Unlink(path.c_str());
    }
    closedir(d);
    for (const std::string &sub : subdirs) RemoveFilesBelow(sub, dev);  // an unreadable one is passed over
    return true;
}

// Deletes every file below szDir (directories stay); a missing directory is fine.
int RemoveFiles(const char *szDir) {
    struct stat st {};
    if (stat(szDir, &st) < 0) return errno == ENOENT ? 0 : -1;
    std::string dir(szDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return RemoveFilesBelow(dir, st.st_dev) ? 0 : -1;
}

int SSSDCacheRun(const char *szOption, const char *szName) {
    std::vector<std::string> argv = {SSS_CACHE_TOOL};
    if (szOption) argv.push_back(szOption);
    if (szOption && szName) argv.push_back(szName);
    int rc = vexo::ExecTool(SSS_CACHE_TOOL, argv, vexo::RunTimeoutSeconds());
    return (rc == 0 || rc == 2) ? 0 : -1;
}

}  // namespace

int vexo::join::SSSDCacheRemove() {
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

extern "C" {

VEXOLDAP_API int VEXOLDAPSSSDCacheRemove(void) { return vexo::join::SSSDCacheRemove(); }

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
