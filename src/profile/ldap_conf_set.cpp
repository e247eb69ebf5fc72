// The key line editor: key lines of a configuration file set or removed
// through a temporary copy that replaces the file in one rename.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "internal/sz_hash.h"
#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "profile/conf_edit.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"

namespace vexo {
namespace {

// True when every pair of the hash makes a line (key, one blank, value)
// within the line buffer.
bool HashLinesFit(const KELBSzHash *pHash) {
    std::vector<std::string> keys;
    // Returning true lets the check pass, so that a listing failure is not reported as a line that
    // is too long.
    if (!HashKeys(pHash, &keys)) return true;  // the edit reports the listing failure itself
    for (const std::string &k : keys) {
        const char *v = KELBCSzHashGetValue(pHash, k.c_str());
        // The 1 is the blank between key and value. With the limit of 1024 named in the caller's
        // check, a key of 10 characters takes a value of up to 1012 (1023 in all); 1013 is
        // refused. Null values are passed over, as the edit writes no line for them.
        if (v && k.size() + 1 + std::strlen(v) >= CONF_LINE_SIZE) return false;
    }
    return true;
}

// Edits a temporary copy key by key and then puts it in place of the configuration file, so
// readers never see a half-edited file. One key's failure does not stop the others: if b fails
// among a, b and c, the file still receives a and c, and the result is b's failure. A failed
// result therefore does not mean that the file is unchanged.
Status EditKeyLines(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove) {
    char szTmp[TMP_CONF_SIZE] = "";
    bool copyFailed = false;
    GenTmpConf(szConfFile, szTemplate, szTmp, sizeof szTmp, &copyFailed);
    if (copyFailed) return AbandonCopy(szTmp);
    // Set up only once the copy has succeeded, as a failed copy has already left through
    // AbandonCopy. It covers the later exits, including an exception while the keys are collected.
    RemoveGuard guard(szTmp);
    std::vector<std::string> keys;
    if (!HashKeys(pHash, &keys)) {
        vexo::sys::Unlink(szTmp);
        return -1;
    }
    Status first;
    for (const std::string &k : keys) {
        const char *v = KELBCSzHashGetValue(pHash, k.c_str());
        // Removal goes by the key alone and ignores the value. When setting, a key with a null
        // value counts as done without an edit. The separator is a single blank, which is the 1
        // counted in HashLinesFit.
        int rc = blRemove ? ConfLineRemove(szTmp, k.c_str()) : (v ? ConfLineSet(szTmp, k.c_str(), v, " ") : 0);
        // The thread's error is captured at once, before the edit of the next key can replace it;
        // KeepFirst then holds on to the earliest failure.
        if (rc < 0) first.KeepFirst(ThreadCoreFailure(KELBC_ERR_OPEN));
    }
    // A failed commit outranks any key's failure, because then none of the edits reached the file.
    if (ConfCommit(szTmp, szConfFile) < 0) return -1;
    return first;  // a failed key: the other keys are in place; this one is not
}

}  // namespace

// The hash must hold at least one pair, and it is tested for null before nPair is read. The length
// check applies only when setting, since a removal writes no line.
Status KeyLinesSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(((void *)0) != pHash);
    VEXO_CHECK(0 != pHash->nPair);
    VEXO_CHECK_TEXT_RET(!HashHasLineBreak(pHash), "no line break in the keys and values of pHash", -1);
    VEXO_CHECK_TEXT_RET(blRemove || HashLinesFit(pHash), "every line of pHash shorter than 1024", -1);
    return EditKeyLines(szConfFile, szTemplate, pHash, blRemove);
}

// Builds a hash of one pair for KeyLinesSet. szVal must not be null even for a removal, where its
// content is ignored. An empty value is set as it stands; unlike in the section editor it does not
// delete the key, which takes blRemove.
Status KeyLineSetOne(const char *szConfFile, const char *szTemplate, const char *szKey, const char *szVal,
                     int blRemove) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(((void *)0) != szKey);
    VEXO_CHECK(NULL != szVal);
    VEXO_CHECK(NULL == strpbrk(szKey, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(szVal, "\r\n"));
    VEXO_CHECK(blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024);
    SzHash hash(512);
    if (!hash) return Status(-1).VEXO_CORE(KELBC_ERR_ALLOC);
    if (KELBCSzHashSetValue(hash.address(), szKey, szVal) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] [%s] failed. [0x%04X %s:%d]", szConfFile, szKey, szVal,
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    Status set = KeyLinesSet(szConfFile, szTemplate, hash.get(), blRemove);
    if (set.Failed()) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPConfSet [%s] [%s] [%s] failed. [0x%04X %s:%d]", szConfFile, szKey, szVal,
                     VEXO_STATUS_CORE_ARGS(set));
        // The inner status goes back with its result set to -1, so the first cause is still there
        // for the caller to publish.
        return set.SetResult(-1);
    }
    return 0;
}

// For C++ callers: publishes the outcome in their thread and lets exceptions such as
// std::bad_alloc through.
int ConfSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove) {
    return Publish(KeyLinesSet(szConfFile, szTemplate, pHash, blRemove));
}

int ConfSetOne(const char *szConfFile, const char *szTemplate, const char *szKey, const char *szVal, int blRemove) {
    return Publish(KeyLineSetOne(szConfFile, szTemplate, szKey, szVal, blRemove));
}

}  // namespace vexo

extern "C" {

// Returns 0 on every path, null arguments and a failed copy included, so the result cannot be used
// to detect a failure.
VEXOLDAP_API int VEXOLDAPGenTmpConf(const char *szConfFile, const char *szTemplate, char *szTmpFile, size_t cbTmpFile) {
    if (!szConfFile || !szTmpFile) return 0;
    bool copyFailed = false;
    vexo::GenTmpConf(szConfFile, szTemplate, szTmpFile, cbTmpFile, &copyFailed);
    return 0;
}

// Goes to KeyLinesSet directly, not through ConfSet, so that the outcome is published once, inside
// NoThrow.
VEXOLDAP_API int VEXOLDAPConfSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove) {
    return vexo::NoThrow(-1, [&] { return vexo::Publish(vexo::KeyLinesSet(szConfFile, szTemplate, pHash, blRemove)); });
}

VEXOLDAP_API int VEXOLDAPConfSetOne(const char *szConfFile, const char *szTemplate, const char *szKey,
                                    const char *szVal, int blRemove) {
    return vexo::NoThrow(
        -1, [&] { return vexo::Publish(vexo::KeyLineSetOne(szConfFile, szTemplate, szKey, szVal, blRemove)); });
}

// The single key edit with nslcd's own file and template filled in; the checks on key, value and
// line length are those of KeyLineSetOne.
VEXOLDAP_API int VEXOLDAPNslcdConfSetOne(const char *szKey, const char *szVal, int blRemove) {
    return vexo::NoThrow(-1, [&] {
        return vexo::Publish(vexo::KeyLineSetOne(NSLCD_CONF, NSLCD_CONF_TEMPLATE, szKey, szVal, blRemove));
    });
}

}  // extern "C"
