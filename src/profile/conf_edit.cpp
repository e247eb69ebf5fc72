// The temporary copy a configuration edit works on, and the key lines inside it.
// Logs as "ldap_conf_set.cpp" (with this file's line numbers), the name of the
// editors' module: log readers know its lines, above all the library's one
// information-priority line ("... does not exist, create new one."), by it.
#define VEXO_LOG_FILE "ldap_conf_set.cpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "kelbc_file.h"
#include "profile/conf_edit.h"

namespace vexo {
namespace {

// Copies the source over the target in-process: the copy is made whole
// beside the target (a staging file of its own) and renamed over it, with
// the source's permission bits. 0, or -1 (errno of the failed step).
int ConfFileCopy(const char *szFileSrc, const char *szFileTgr) {
    VEXO_CHECK(((void *)0) != szFileSrc);
    VEXO_CHECK(NULL != szFileTgr);
    struct stat st {};
    if (::stat(szFileSrc, &st) != 0) return -1;
    store::StagedFile copy;
    if (copy.BeginCopy(szFileTgr, szFileSrc) < 0) return -1;
    store::CommitOptions commit;
    commit.setMode = true;
    commit.mode = st.st_mode & 0777;
    commit.syncRequired = false;  // best effort, as for every edit through a copy
    return copy.Commit(commit) < 0 ? -1 : 0;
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
    // The copy is made in-process; the line keeps the text log readers know.
    int rc = ConfFileCopy(szTemplate, szFile);
    if (rc != 0 || !KELBCFileExist(szFile)) {
        VEXO_LOG_ERR("%s:%d /bin/cp -f %s -> %s failed. (%m)", szTemplate, szFile);
        return -1;
    }
    return 0;
}

void GenTmpConf(const char *szConfFile, const char *szTemplate, char *szTmpFile, size_t cbTmpFile, bool *pCopyFailed) {
    *pCopyFailed = false;
    if (cbTmpFile > 0) szTmpFile[0] = '\0';
    const char *src = nullptr;
    bool original = false;
    if (KELBCFileExist(szConfFile)) {
        src = szConfFile;
        original = true;
    } else if (szTemplate && KELBCFileExist(szTemplate)) {
        src = szTemplate;
    }
    // The copy ("%s.%d.%d": file, process id, counter) is owner-only from its
    // first byte, made exclusively and filled in-process; removed when
    // anything below throws, until its name is handed over.
    store::StagedFile copy;
    const int rc = src ? copy.BeginCopy(szConfFile, src) : copy.Begin(szConfFile);
    if (copy.path().empty() || copy.path().size() >= cbTmpFile) {
        *pCopyFailed = true;  // not made, or its name does not fit (then removed)
        return;
    }
    if (rc < 0) {
        // The copy stays, empty. The line keeps the text log readers know.
        VEXO_LOG_ERR("%s:%d /bin/cp -f %s -> %s failed. %m", src, copy.path().c_str());
        if (original) *pCopyFailed = true;
    }
    std::snprintf(szTmpFile, cbTmpFile, "%s", copy.path().c_str());
    copy.Release();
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
    // Flushed (best effort: the rename stays atomic without it), renamed over.
    store::CommitOptions commit;
    commit.syncRequired = false;
    store::Failure failed;
    if (store::CommitStaging(szTmp, szFile, commit, &failed) < 0) {
        if (failed.step == store::Step::kRename) VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", szTmp, szFile);
        return -1;
    }
    return ChmodConf(szFile);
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
