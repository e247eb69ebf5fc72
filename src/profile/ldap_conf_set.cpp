// Editing the identity services' configuration files: key lines through
// temporary copies, in-place key lines of SSSD's file, section headers and
// section bodies merged with new pairs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sz_list.h"
#include "internal/sz_hash.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "kelbc_proc.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

#define SSSD_CONF "/etc/sssd/sssd.conf"
#define SSSD_CONF_TEMPLATE "/etc.defaults/sssd/sssd.conf.template"
#define NSLCD_CONF "/usr/vexo/etc/nslcd.conf"
#define NSLCD_CONF_TEMPLATE "/usr/vexo/etc.defaults/nslcd.conf.template"
#define DOMAIN_PLACEHOLDER "domain/example.com"
#define DEFAULT_PAIR_FORMAT "%s = %s\n"
#define TMP_CONF_SIZE 4096
#define CONF_LINE_SIZE 1024

namespace vexo {

int SSSDDomainSectionGet(char *szSection, size_t cbSection) {
    if (!VEXOLDAPIsBinded(0)) {
        std::snprintf(szSection, cbSection, "%s", DOMAIN_PLACEHOLDER);
        return 0;
    }
    char szDomain[1024];
    if (VEXOLDAPDomainName(szDomain, sizeof szDomain) < 0) return -1;
    std::snprintf(szSection, cbSection, "domain/%s", szDomain);
    return 1;
}

// True when every pair of the hash makes a line (key, one blank, value)
// within the line buffer.
bool HashLinesFit(const KELBSzHash *pHash) {
    std::vector<std::string> keys;
    if (!HashKeys(pHash, &keys)) return true;  // the edit reports the listing failure itself
    for (const std::string &k : keys) {
        const char *v = KELBCSzHashGetValue(pHash, k.c_str());
        if (v && k.size() + 1 + std::strlen(v) >= CONF_LINE_SIZE) return false;
    }
    return true;
}

namespace {

std::atomic<int> g_tmpConfCounter{0};

int ConfFileCopy(const char *szFileSrc, const char *szFileTgr) {
    VEXO_CHECK(((void *)0) != szFileSrc);
    VEXO_CHECK(NULL != szFileTgr);
    return KELBCExec("/bin/cp", "-f", szFileSrc, szFileTgr, NULL, NULL);
}

// Makes sure the configuration file exists, from its template when there is one.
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
        if (rc != -1) unlink(szFile);  // a copy that stopped half-way
        return -1;
    }
    return 0;
}

// Names and fills a fresh temporary copy. *pCopyFailed tells that an
// existing file could not be copied (the copy is then empty).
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
    unlink(szTmpFile);  // a leftover of an earlier process with our id
    int fd = open(szTmpFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *pCopyFailed = true;
        return;
    }
    close(fd);
    const char *src = nullptr;
    bool original = false;
    if (KELBCFileExist(szConfFile)) {
        src = szConfFile;
        original = true;
    } else if (szTemplate && KELBCFileExist(szTemplate)) {
        src = szTemplate;
    }
    if (!src) return;
    int rc = ConfFileCopy(src, szTmpFile);
    if (rc != 0 || !KELBCFileExist(szTmpFile)) {
        VEXO_LOG_ERR("%s:%d /bin/cp -f %s -> %s failed. %m", src, szTmpFile);
        if (truncate(szTmpFile, 0) < 0) {
            int again = open(szTmpFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (again >= 0) close(again);
        }
        if (original) *pCopyFailed = true;
    }
}

// Sets the line of one key: key, separator (one space when NULL), value.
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

// Removes the line of one key; an absent key is no failure.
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

// Keeps the first core error of a series of steps that go on after a failure.
struct FirstError {
    int code = 0;
    char file[128] = "";
    int line = 0;
    void Note() {
        if (code != 0) return;
        code = KELBCErrGet();
        std::snprintf(file, sizeof file, "%s", KELBCErrorGetFile());
        line = KELBCErrorGetLine();
        if (code == 0) code = KELBC_ERR_OPEN;
    }
    bool Failed() const { return code != 0; }
    void Restore() const { KELBCErrSetEx(code, file, line); }
};

// Moves the edited copy over the file and gives it mode 0644.
int ConfCommit(const char *szTmp, const char *szFile) {
    if (rename(szTmp, szFile) < 0) {
        VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", szTmp, szFile);
        unlink(szTmp);
        KELBC_ERR_SET(KELBC_ERR_RENAME);
        return -1;
    }
    if (chmod(szFile, 0644) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to chmod [%s]. (%m)", szFile);
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

int ChmodConf(const char *szFile) {
    if (chmod(szFile, 0644) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to chmod [%s]. (%m)", szFile);
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

// Abandons an edit whose existing file could not be copied: the file stays as it was.
int AbandonCopy(const char *szTmp) {
    if (*szTmp) unlink(szTmp);
    KELBC_ERR_SET(KELBC_ERR_OPEN);
    return -1;
}

int ConfSectionMerge(KELBSzHash **ppTargetHash, const KELBSzHash *pNew) {
    VEXO_CHECK(NULL != *ppTargetHash);
    if (!pNew) return 0;
    std::vector<std::string> keys;
    if (!HashKeys(pNew, &keys)) return -1;
    for (const std::string &k : keys) {
        const char *v = KELBCSzHashGetValue(pNew, k.c_str());
        if (!v) continue;
        if (KELBCSzHashSetValue(ppTargetHash, k.c_str(), v) < 0) {
            VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] failed. [0x%04X %s:%d]", k.c_str(), v,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    SzList list(1024);
    if (!list) {
        VEXO_LOG_ERR("%s:%d Failed to allocate list. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (KELBCSzHashEnumKey(*ppTargetHash, list.address()) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to enum keys. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    for (int i = 0; i < list.size(); ++i) {
        const char *k = list.at(i);
        const char *v = KELBCSzHashGetValue(*ppTargetHash, k);
        if (!v) continue;
        if (*v != '\0' && k[0] != '#' && k[0] != ';') continue;
        std::string value(v);  // the hash's own copy goes with the key
        if (!KELBCSzHashRemoveKey(*ppTargetHash, k)) {
            VEXO_LOG_ERR("%s:%d Failed to remove [%s] [%s]. [0x%04X %s:%d]", k, value.c_str(), VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    return 0;
}

// Removes a temporary copy when the edit ends without moving it over its
// file, also when an exception ends it; after the move the name is gone and
// this does nothing.
struct TmpCopyGuard {
    const char *path;
    ~TmpCopyGuard() {
        if (*path) unlink(path);
    }
};

int ConfSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove) {
    char szTmp[TMP_CONF_SIZE] = "";
    bool copyFailed = false;
    GenTmpConf(szConfFile, szTemplate, szTmp, sizeof szTmp, &copyFailed);
    if (copyFailed) return AbandonCopy(szTmp);
    TmpCopyGuard guard{szTmp};
    std::vector<std::string> keys;
    if (!HashKeys(pHash, &keys)) {
        unlink(szTmp);
        return -1;
    }
    FirstError failure;
    for (const std::string &k : keys) {
        const char *v = KELBCSzHashGetValue(pHash, k.c_str());
        int rc = blRemove ? ConfLineRemove(szTmp, k.c_str()) : (v ? ConfLineSet(szTmp, k.c_str(), v, " ") : 0);
        if (rc < 0) failure.Note();
    }
    if (ConfCommit(szTmp, szConfFile) < 0) return -1;
    if (failure.Failed()) {  // the other keys are in place; this one is not
        failure.Restore();
        return -1;
    }
    return 0;
}

int SectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection, int blRemove) {
    char szTmp[TMP_CONF_SIZE] = "";
    bool copyFailed = false;
    GenTmpConf(szConfFile, szTemplate, szTmp, sizeof szTmp, &copyFailed);
    if (copyFailed) return AbandonCopy(szTmp);
    TmpCopyGuard guard{szTmp};
    char szName[CONF_LINE_SIZE];
    std::snprintf(szName, sizeof szName, "%s", szSection);
    std::string key, value, sep;
    if (char *slash = std::strchr(szName, '/')) {
        *slash = '\0';
        key = std::string("[") + szName;
        value = std::string(slash + 1) + "]";
        sep = "/";
    } else {
        key = std::string("[") + szName;
        value = "]";
    }
    int rc = blRemove ? ConfLineRemove(szTmp, szSection) : ConfLineSet(szTmp, key.c_str(), value.c_str(), sep.c_str());
    if (rc < 0) {
        FirstError failure;
        failure.Note();
        unlink(szTmp);
        failure.Restore();
        return -1;
    }
    return ConfCommit(szTmp, szConfFile);
}

int ConfSectionSet(const char *szConfFile, const char *szTemplate, const char *szSection, KELBSzHash *pHash,
                   const char *szFormat, int blDomainSection) {
    if (ConfFileEnsure(szConfFile, szTemplate) < 0) {
        KELBC_ERR_SET(KELBC_ERR_TEMPLATE);
        return -1;
    }
    const char *fmt = szFormat ? szFormat : DEFAULT_PAIR_FORMAT;
    SzHash work(1024);
    if (!work) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    int count = KELBCFileGetSection(szConfFile, szSection, work.address());
    if (count < 0) return -1;
    if (KELBCErrGet() != KELBC_ERR_NOSECTION) {
        if (ConfSectionMerge(work.address(), pHash) < 0) {
            KELBC_ERR_SET(KELBC_ERR_ATTR);
            return -1;
        }
        if (KELBCFileSetSection(szConfFile, szSection, NULL, work.get(), fmt) <= 0) return -1;
        return ChmodConf(szConfFile);
    }
    const char *source = szSection;
    if (blDomainSection == 1) {
        count = KELBCFileGetSection(szConfFile, DOMAIN_PLACEHOLDER, work.address());
        if (count < 0) return -1;
        source = DOMAIN_PLACEHOLDER;
    }
    // A template that is gone supplies no defaults; it does not stop the edit.
    if (count == 0 && szTemplate && KELBCFileExist(szTemplate)) {
        if (KELBCFileGetSection(szTemplate, source, work.address()) < 0) return -1;
    }
    if (ConfSectionMerge(work.address(), pHash) < 0) {
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    if (blDomainSection == 1) {
        count = KELBCFileSetSection(szConfFile, source, szSection, work.get(), fmt);
        if (count < 0) return -1;
    }
    if (count == 0 && KELBCFileAddSection(szConfFile, szSection, work.get(), fmt) <= 0) return -1;
    return ChmodConf(szConfFile);
}

}  // namespace
}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPGenTmpConf(const char *szConfFile, const char *szTemplate, char *szTmpFile,
                                    size_t cbTmpFile) {
    if (!szConfFile || !szTmpFile) return 0;
    bool copyFailed = false;
    vexo::GenTmpConf(szConfFile, szTemplate, szTmpFile, cbTmpFile, &copyFailed);
    return 0;
}

VEXOLDAP_API int VEXOLDAPConfSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(((void *)0) != pHash);
    VEXO_CHECK(0 != pHash->nPair);
    return vexo::NoThrow(-1, [&] {
        VEXO_CHECK_TEXT_RET(!vexo::HashHasLineBreak(pHash), "no line break in the keys and values of pHash", -1);
        VEXO_CHECK_TEXT_RET(blRemove || vexo::HashLinesFit(pHash), "every line of pHash shorter than 1024", -1);
        return vexo::ConfSet(szConfFile, szTemplate, pHash, blRemove);
    });
}

VEXOLDAP_API int VEXOLDAPConfSetOne(const char *szConfFile, const char *szTemplate, const char *szKey,
                                    const char *szVal, int blRemove) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(((void *)0) != szKey);
    VEXO_CHECK(NULL != szVal);
    VEXO_CHECK(NULL == strpbrk(szKey, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(szVal, "\r\n"));
    VEXO_CHECK(blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024);
    return vexo::NoThrow(-1, [&] {
        vexo::SzHash hash(512);
        if (!hash) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return -1;
        }
        if (KELBCSzHashSetValue(hash.address(), szKey, szVal) < 0) {
            VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] [%s] failed. [0x%04X %s:%d]", szConfFile, szKey, szVal,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
        if (VEXOLDAPConfSet(szConfFile, szTemplate, hash.get(), blRemove) < 0) {
            VEXO_LOG_ERR("%s:%d VEXOLDAPConfSet [%s] [%s] [%s] failed. [0x%04X %s:%d]", szConfFile, szKey, szVal,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
        return 0;
    });
}

VEXOLDAP_API int VEXOLDAPNslcdConfSetOne(const char *szKey, const char *szVal, int blRemove) {
    return VEXOLDAPConfSetOne(NSLCD_CONF, NSLCD_CONF_TEMPLATE, szKey, szVal, blRemove);
}

VEXOLDAP_API int VEXOLDAPSSSDConfSetOne(const char *szKey, const char *szVal, int blRemove) {
    VEXO_CHECK(((void *)0) != szKey);
    VEXO_CHECK(((void *)0) != szVal);
    VEXO_CHECK(TRUE == blRemove || '\0' != *szVal);
    VEXO_CHECK(NULL == strpbrk(szKey, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(szVal, "\r\n"));
    VEXO_CHECK(TRUE == blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024);
    return vexo::NoThrow(-1, [&] {
        if (vexo::ConfFileEnsure(SSSD_CONF, SSSD_CONF_TEMPLATE) < 0) {
            KELBC_ERR_SET(KELBC_ERR_TEMPLATE);
            return -1;
        }
        int rc = (FALSE == blRemove) ? vexo::ConfLineSet(SSSD_CONF, szKey, szVal, "=")
                                     : vexo::ConfLineRemove(SSSD_CONF, szKey);
        vexo::FirstError failure;
        if (rc < 0) failure.Note();
        if (vexo::ChmodConf(SSSD_CONF) < 0) return -1;
        if (failure.Failed()) {
            failure.Restore();
            return -1;
        }
        return 0;
    });
}

VEXOLDAP_API int VEXOLDAPSSSDSectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection,
                                            int blRemove) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(NULL != szSection);
    VEXO_CHECK(NULL == strpbrk(szSection, "\r\n"));
    VEXO_CHECK(strlen(szSection) + 2 < 1024);
    return vexo::NoThrow(-1, [&] { return vexo::SectionNameSet(szConfFile, szTemplate, szSection, blRemove); });
}

VEXOLDAP_API int VEXOLDAPConfSectionSet(const char *szConfFile, const char *szTemplate, const char *szSection,
                                        KELBSzHash *pHash, const char *szFormat, int blDomainSection) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(NULL != szSection);
    VEXO_CHECK(NULL == strpbrk(szSection, "\r\n"));
    return vexo::NoThrow(-1, [&] {
        VEXO_CHECK_TEXT_RET(!vexo::HashHasLineBreak(pHash), "no line break in the keys and values of pHash", -1);
        return vexo::ConfSectionSet(szConfFile, szTemplate, szSection, pHash, szFormat, blDomainSection);
    });
}

VEXOLDAP_API int VEXOLDAPConfSectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection,
                                           const char *szKey, const char *szVal, const char *szFormat,
                                           int blDomainSection) {
    VEXO_CHECK(((void *)0) != szSection);
    VEXO_CHECK(((void *)0) != szKey);
    VEXO_CHECK(NULL != szVal);
    VEXO_CHECK(NULL == strpbrk(szKey, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(szVal, "\r\n"));
    return vexo::NoThrow(-1, [&] {
        vexo::SzHash hash(512);
        if (!hash) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return -1;
        }
        if (KELBCSzHashSetValue(hash.address(), szKey, szVal) < 0) {
            VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] [%s] failed. [0x%04X %s:%d]", szSection, szKey, szVal,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
        if (VEXOLDAPConfSectionSet(szConfFile, szTemplate, szSection, hash.get(), szFormat, blDomainSection) < 0) {
            VEXO_LOG_ERR("%s:%d VEXOLDAPConfSectionSet [%s] [%s] [%s] failed. [0x%04X %s:%d]", szSection, szKey,
                         szVal, VEXO_CORE_ERR_ARGS);
            return -1;
        }
        return 0;
    });
}

VEXOLDAP_API int VEXOLDAPSSSDConfSectionSetOne(const char *szSection, const char *szKey, const char *szVal,
                                               const char *szFormat, int blDomainSection) {
    return VEXOLDAPConfSectionSetOne(SSSD_CONF, SSSD_CONF_TEMPLATE, szSection, szKey, szVal, szFormat,
                                     blDomainSection);
}

}  // extern "C"
