// The temporary copy a configuration edit works on, and the key lines inside it.
// Logs as "ldap_conf_set.cpp" (with this file's line numbers), the name of the
// editors' module: log readers know its lines, above all the library's one
// information-priority line ("... does not exist, create new one."), by it.
#define VEXO_LOG_FILE "ldap_conf_set.cpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "engine/run_limits.h"
#include "internal/child_process.h"
#include "internal/sys_calls.h"
#include "internal/temp_file.h"
#include "kelbc_file.h"
#include "profile/conf_edit.h"

namespace vexo {
namespace {

std::atomic<int> g_tmpConfCounter{0};

int ConfFileCopy(const char *szFileSrc, const char *szFileTgr) {
    VEXO_CHECK(((void *)0) != szFileSrc);
    VEXO_CHECK(NULL != szFileTgr);
    return ExecTool(VEXO_PATH_CP, {VEXO_PATH_CP, "-f", szFileSrc, szFileTgr}, RunTimeoutSeconds());
}

}  // namespace

int ConfFileEnsure(const char *szFile, const char *szTemplate) {
    if (KELBCFileExist(szFile)) return 0;
    if (!szTemplate) {
        VEXO_LOG_INFO("%s:%d %s does not exist, create new one.", szFile);
        return KELBCFileTouch(szFile) < 0 ? -1 : 0;
    }
    if (!KELBCFileExist(szTemplate)) {
        VEXO_LOG_ERR("%s:%d Configuratoin file %s does not exist and no template.", szFile);
        return -1;
    }
    int rc = ConfFileCopy(szTemplate, szFile);
    if (rc != 0 || !KELBCFileExist(szFile)) {
        VEXO_LOG_ERR("%s:%d /bin/cp -f %s -> %s failed. (%m)", szTemplate, szFile);
        if (rc != -1) sys::Unlink(szFile);  // a copy that stopped half-way
        return -1;
    }
    return 0;
}

void GenTmpConf(const char *szConfFile, const char *szTemplate, char *szTmpFile, size_t cbTmpFile,
                bool *pCopyFailed) {
    *pCopyFailed = false;
    int n = g_tmpConfCounter.fetch_add(1);
    int len = std::snprintf(szTmpFile, cbTmpFile, "%s.%d.%d", szConfFile, static_cast<int>(getpid()), n);
    if (len < 0 || static_cast<size_t>(len) >= cbTmpFile) {
        if (cbTmpFile > 0) szTmpFile[0] = '\0';
        *pCopyFailed = true;
        return;
    }
    // The copy is owner-only from its first byte: made here exclusively, then
    // filled by cp, which keeps the mode of an existing target.
    sys::Unlink(szTmpFile);  // a leftover of an earlier process with our id
    int fd = sys::Open(szTmpFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *pCopyFailed = true;
        return;
    }
    sys::Close(fd);
    // Until the caller's own guard takes it over, the copy is removed when
    // anything below throws (running cp allocates).
    RemoveGuard made(szTmpFile);
    const char *src = nullptr;
    bool original = false;
    if (KELBCFileExist(szConfFile)) {
        src = szConfFile;
        original = true;
    } else if (szTemplate && KELBCFileExist(szTemplate)) {
        src = szTemplate;
    }
    if (!src) {
        made.Release();
        return;
    }
    int rc = ConfFileCopy(src, szTmpFile);
    if (rc != 0 || !KELBCFileExist(szTmpFile)) {
        VEXO_LOG_ERR("%s:%d /bin/cp -f %s -> %s failed. %m", src, szTmpFile);
        if (sys::Truncate(szTmpFile, 0) < 0) {
            int again = sys::Open(szTmpFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (again >= 0) sys::Close(again);
        }
        if (original) *pCopyFailed = true;
    }
    made.Release();
}

int ConfLineSet(const char *szFile, const char *szKey, const char *szVal, const char *szSep) {
    char szLine[CONF_LINE_SIZE];
    int len = std::snprintf(szLine, sizeof szLine, "%s%s%s", szKey, szSep ? szSep : " ", szVal);
    if (len < 0 || static_cast<size_t>(len) >= sizeof szLine) {  // never a cut value
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    char szOld[CONF_LINE_SIZE] = "";
    int rc = KELBCFileGetLine(szFile, szKey, szOld, sizeof szOld, KELBC_FILE_MATCH_WORD);
    if (rc < 0) return -1;
    if (rc > 0) {
        rc = KELBCFileReplaceLine(szFile, szOld, szLine, KELBC_FILE_REPLACE_FIRST);
        if (rc < 0) {
            VEXO_LOG_ERR("%s:%d KELBCFileReplaceLine [%s] [%s] by [%s] failed. [0x%04X %s:%d]", szFile, szOld, szLine,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
        if (rc > 0) return 0;
        VEXO_LOG_ERR("%s:%d KELBCFileReplaceLine cannot find [%s]", szOld);
    }
    if (KELBCFileAddLine(szFile, NULL, szLine, KELBC_FILE_ADD_CREATE) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCFileSetLine [%s] [%s] [%s] failed. [0x%04X %s:%d]", szFile, szKey, szVal,
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

int ConfLineRemove(const char *szFile, const char *szKey) {
    char szOld[CONF_LINE_SIZE] = "";
    int rc = KELBCFileGetLine(szFile, szKey, szOld, sizeof szOld, KELBC_FILE_MATCH_WORD);
    if (rc <= 0) return rc;
    if (KELBCFileRemoveLine(szFile, szOld) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCFileRemoveLine [%s] [%s] failed. [0x%04X %s:%d]", szFile, szOld, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

int ConfCommit(const char *szTmp, const char *szFile) {
    if (sys::Rename(szTmp, szFile) < 0) {
        VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", szTmp, szFile);
        sys::Unlink(szTmp);
        KELBC_ERR_SET(KELBC_ERR_RENAME);
        return -1;
    }
    if (sys::Chmod(szFile, 0644) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to chmod [%s]. (%m)", szFile);
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

int ChmodConf(const char *szFile) {
    if (sys::Chmod(szFile, 0644) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to chmod [%s]. (%m)", szFile);
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

int AbandonCopy(const char *szTmp) {
    if (*szTmp) sys::Unlink(szTmp);
    KELBC_ERR_SET(KELBC_ERR_OPEN);
    return -1;
}

}  // namespace vexo
