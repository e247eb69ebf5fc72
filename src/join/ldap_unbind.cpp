// Leaving the directory, the reset of the client configuration, the domain
// section in use, the readiness of the directory databases and the refresh
// of the directory client daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include <string>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "join/join_build.h"
#include "join/join_plan.h"
#include "join/join_run.h"
#include "join/join_steps.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"
#include "vexosystemd.h"

#define LDAP_USER_DB VEXO_PATH_LDAP_USER_DB
#define LDAP_GROUP_DB VEXO_PATH_LDAP_GROUP_DB
#define DB_BUILDING_SUFFIX ".building"

namespace {

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

// A database counts as ready only when its file exists and no file of the same name plus
// ".building" stands beside it. The marker is tested first and wins: with both files present the
// answer is 0, the same as with neither. Any failure of access(), not just a missing file, reads
// as absent.
int DBReady(const char *szDb) {
    char building[256];
    std::snprintf(building, sizeof building, "%s%s", szDb, DB_BUILDING_SUFFIX);
    if (Exists(building)) return 0;
    return Exists(szDb) ? 1 : 0;
}

}  // namespace

// After a leave nothing of the left directory stays: SSSD's configuration
// gets the template's content back (removed when there is no template). A
// join always writes it anew.
int vexo::join::SssdConfToTemplate(const char *szConf) {
    if (access(szConf, F_OK) != 0) return 0;  // nothing of a directory there
    std::string text;
    struct stat st {};
    int rc = vexo::join::ReadWholeFile(vexo::join::kSssdTemplate, &text, &st);
    // An unreadable template (-1) leaves szConf untouched; only a template that is absent (0)
    // leads to the removal below.
    if (rc < 0) return -1;
    if (rc == 0) {
        // ENOENT counts as success, because the file may vanish between the access() check above
        // and this call, and its absence is the goal.
        if (vexo::sys::Unlink(szConf) < 0 && errno != ENOENT) {
            KELBC_ERR_SET(KELBC_ERR_UNLINK);
            return -1;
        }
        return 0;
    }
    // Mode and owner are fixed here, 0644 and the effective user and group of the process; those
    // of the template, read into st, are not carried over.
    return vexo::join::ReplaceFile(szConf, text, 0644, geteuid(), getegid());
}

int vexo::join::ResetConfig() {
    return vexo::NoThrow(-1, [] {
        vexo::join::Transaction txn("reset");
        // The plan runs only on a transaction that started; otherwise -1 is returned before any
        // step.
        if (!txn.Ok()) {
            VEXO_LOG_ERR("%s:%d Cannot start the reset. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
            return -1;
        }
        return vexo::join::RunPlan(vexo::join::ResetPlan(), txn, false);
    });
}

int vexo::join::UnBind(bool blRestore) {
    return vexo::NoThrow(-1, [&] {
        vexo::join::Transaction txn("leave");
        if (!txn.Ok()) {
            VEXO_LOG_ERR("%s:%d Cannot start the leave. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
            return -1;
        }
        // The result is kept so that Commit() runs whatever the plan returned: a leave with a
        // failed step is still committed, and the caller still gets that step's result. An
        // exception from the plan skips the commit, and NoThrow answers -1.
        const int result = vexo::join::RunPlan(vexo::join::LeavePlan(), txn, blRestore);
        txn.Commit();
        return result;
    });
}

extern "C" {

VEXOLDAP_API int VEXOLDAPResetConfig(void) { return vexo::join::ResetConfig(); }

VEXOLDAP_API int VEXOLDAPUnBind(void) { return vexo::join::UnBind(false); }

VEXOLDAP_API int VEXOLDAPUnBindOrRestore(void) { return vexo::join::UnBind(true); }

VEXOLDAP_API int VEXOLDAPSSSDDomainSectionGet(char *szSection, size_t cbSection) {
    VEXO_CHECK(((void *)0) != szSection);
    VEXO_CHECK(0 < cbSection);
    return vexo::SSSDDomainSectionGet(szSection, cbSection);
}

VEXOLDAP_API int VEXOLDAPIsUserDBReady(void) { return DBReady(LDAP_USER_DB); }
VEXOLDAP_API int VEXOLDAPIsGroupDBReady(void) { return DBReady(LDAP_GROUP_DB); }
// Both databases must be ready: a finished user database with the group one still being built
// gives 0.
VEXOLDAP_API int VEXOLDAPIsDBReady(void) { return DBReady(LDAP_USER_DB) && DBReady(LDAP_GROUP_DB) ? 1 : 0; }

// Both refreshes restart the same unit, so calling one after the other restarts it twice. Any
// non-zero result of the restart is returned as 1.
VEXOLDAP_API int KELBLdapRefreshUser(void) { return VEXOCSystemdRestart("vexoldapclientd") ? 1 : 0; }
VEXOLDAP_API int KELBLdapRefreshGroup(void) { return VEXOCSystemdRestart("vexoldapclientd") ? 1 : 0; }

}  // extern "C"
