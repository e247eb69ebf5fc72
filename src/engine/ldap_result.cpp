// The result record: one entry as parallel lists of names and values.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "engine/ldap_result.h"
#include "engine/search_close.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {
// Stores, extends, reads and copies an entry in which the name at index i belongs to the value at
// index i, so an attribute with several values takes one pair for each. ResultInit has to come
// first, because the other functions work on the lists it allocates; ResultSet then adds pairs,
// and ResultConcateAttr lengthens the last value. The readers search the names and use the index
// found in the value list, so a change to one list must be matched in the other. The exported
// functions at the end check the record pointer where the inner function does not, then pass the
// call on.
constexpr int kListSize = 1024;
}

namespace vexo {

int ResultInit(VEXOLDAP_RESULT *pResult) {
    // Checked here: a search started with no result record reports it as this check.
    VEXO_CHECK(NULL != pResult);
    // Overwrites the record without looking at it, so it may be raw memory, but lists it already
    // holds would be lost: free it first.
    std::memset(pResult, 0, sizeof *pResult);
    pResult->plistAttr = KELBCSzListAlloc(kListSize);
    pResult->plistValue = KELBCSzListAlloc(kListSize);
    // Both lists or neither: when only one was allocated it is freed, and the null pointers keep a
    // later ResultFree from freeing it again.
    if (!pResult->plistAttr || !pResult->plistValue) {
        KELBCSzListFree(pResult->plistAttr);
        KELBCSzListFree(pResult->plistValue);
        pResult->plistAttr = nullptr;
        pResult->plistValue = nullptr;
        return -1;
    }
    return 0;
}

int ResultFree(VEXOLDAP_RESULT *pResult) {
    if (!pResult) return 0;
    KELBCSzListFree(pResult->plistAttr);
    KELBCSzListFree(pResult->plistValue);
    // Has to come before the memset, which wipes the search handle in pOutput.
    SearchDiscard(pResult);  // a search still running: its tool is stopped
    std::memset(pResult, 0, sizeof *pResult);
    return 0;
}

int ResultSet(VEXOLDAP_RESULT *pResult, const char *attr, const char *value) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    VEXO_CHECK(NULL != attr);
    VEXO_CHECK(NULL != value);
    if (KELBCSzListPush(&pResult->plistAttr, attr) < 0) return -1;
    // The name is already in its list here, so a value that cannot be added takes it out again;
    // otherwise each later value would sit one index off its name.
    if (KELBCSzListPush(&pResult->plistValue, value) < 0) {
        KELBCSzListPop(pResult->plistAttr);
        return -1;
    }
    return 0;
}

// Appends text to the value added last, by building the joined string and putting it in the old
// one's place. Fails when there is no value yet; when the allocation fails, the pair stays as it
// was.
int ResultConcateAttr(VEXOLDAP_RESULT *pResult, const char *text) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    VEXO_CHECK(NULL != text);
    KELBSzList *values = pResult->plistValue;
    if (values->nItem < 1) return -1;
    const char *last = values->rgszItem[values->nItem - 1];
    size_t a = std::strlen(last), b = std::strlen(text);
    auto *joined = static_cast<char *>(std::malloc(a + b + 1));
    if (!joined) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    std::memcpy(joined, last, a);
    // Copies b + 1 bytes to take the terminator along: "abc" and "de" give a = 3 and b = 2, a
    // buffer of 6 bytes and "abcde".
    std::memcpy(joined + a, text, b + 1);
    // Only now may the old value go, since last points into the list and was read by the copy
    // above.
    KELBCSzListPop(values);
    int rc = KELBCSzListPush(&pResult->plistValue, joined);
    std::free(joined);
    if (rc < 0) {
        KELBCSzListPop(pResult->plistAttr);  // the whole pair is gone; lists stay parallel
        return -1;
    }
    return 0;
}

int ResultGetAttrCount(const VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    return pResult->plistAttr->nItem;
}

// The name returned is the list's own string, not a copy, so it must not be used once the list is
// changed or freed. On a failed check *pszValue is left null.
const char *ResultGetAt(const VEXOLDAP_RESULT *pResult, int index, const char **pszValue) {
    if (pszValue) *pszValue = nullptr;
    VEXO_CHECK_RET(NULL != pResult->plistAttr, nullptr);
    VEXO_CHECK_RET(NULL != pResult->plistValue, nullptr);
    VEXO_CHECK_RET(0 <= index, nullptr);
    VEXO_CHECK_RET(index < pResult->plistAttr->nItem, nullptr);
    VEXO_CHECK_RET(NULL != pszValue, nullptr);
    *pszValue = KELBCSzListGet(pResult->plistValue, index);
    return pResult->plistAttr->rgszItem[index];
}

// Null stands for an absent attribute and for a failed check alike.
const char *ResultGetFirst(const VEXOLDAP_RESULT *pResult, const char *attr) {
    VEXO_CHECK_RET(NULL != pResult->plistAttr, nullptr);
    VEXO_CHECK_RET(NULL != pResult->plistValue, nullptr);
    VEXO_CHECK_RET(NULL != attr, nullptr);
    const KELBSzList *names = pResult->plistAttr;
    for (int i = 0; i < names->nItem; ++i) {
        if (strcasecmp(names->rgszItem[i], attr) == 0) return KELBCSzListGet(pResult->plistValue, i);
    }
    return nullptr;
}

// Names are compared without case: with mail, cn and MAIL stored, asking for "mail" gives 2. No
// match gives 0 and an empty list. The target must not be one of the record's own lists, as it is
// emptied before the reading starts.
int ResultGetAll(const VEXOLDAP_RESULT *pResult, const char *attr, KELBSzList **pplistValues) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    VEXO_CHECK(NULL != attr);
    VEXO_CHECK(NULL != pplistValues);
    VEXO_CHECK(NULL != *pplistValues);
    KELBCSzListRemoveAll(*pplistValues);
    const KELBSzList *names = pResult->plistAttr;
    int n = 0;
    for (int i = 0; i < names->nItem; ++i) {
        if (strcasecmp(names->rgszItem[i], attr) != 0) continue;
        const char *value = KELBCSzListGet(pResult->plistValue, i);
        if (!value || KELBCSzListPush(pplistValues, value) < 0) {
            // No partial set of values is handed out: what was collected so far is dropped.
            KELBCSzListRemoveAll(*pplistValues);
            return -1;
        }
        ++n;
    }
    return n;
}

// Empties the pairs but keeps both lists allocated, so ResultSet can fill the record again; the
// entry count and the search handle are untouched.
int ResultRemoveAll(VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    KELBCSzListRemoveAll(pResult->plistAttr);
    KELBCSzListRemoveAll(pResult->plistValue);
    return 0;
}

// The target must have been initialised and be a different record, since its lists are emptied
// before the source is read. On failure it keeps the pairs copied so far.
int ResultClone(VEXOLDAP_RESULT *pDst, const VEXOLDAP_RESULT *pSrc) {
    VEXO_CHECK(NULL != pDst->plistAttr);
    VEXO_CHECK(NULL != pDst->plistValue);
    VEXO_CHECK(NULL != pSrc);
    VEXO_CHECK(NULL != pSrc->plistAttr);
    VEXO_CHECK(NULL != pSrc->plistValue);
    KELBCSzListRemoveAll(pDst->plistAttr);
    KELBCSzListRemoveAll(pDst->plistValue);
    pDst->nEntry = pSrc->nEntry;
    pDst->nExitStatus = pSrc->nExitStatus;
    // The handle and file names stay with the source, so freeing the copy does not end the
    // source's search.
    pDst->pOutput = nullptr;
    pDst->szErrFile[0] = '\0';
    pDst->szPwFile[0] = '\0';
    for (int i = 0; i < pSrc->plistAttr->nItem; ++i) {
        const char *value = KELBCSzListGet(pSrc->plistValue, i);
        // ResultSet refuses a null value, so one is stored as an empty string and the pair is
        // kept.
        if (ResultSet(pDst, pSrc->plistAttr->rgszItem[i], value ? value : "") < 0) return -1;
    }
    return 0;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPResultInit(VEXOLDAP_RESULT *pResult) { return vexo::ResultInit(pResult); }

VEXOLDAP_API int VEXOLDAPResultFree(VEXOLDAP_RESULT *pResult) { return vexo::ResultFree(pResult); }

VEXOLDAP_API int VEXOLDAPResultSet(VEXOLDAP_RESULT *pResult, const char *attr, const char *value) {
    VEXO_CHECK(NULL != pResult);
    return vexo::ResultSet(pResult, attr, value);
}

VEXOLDAP_API int VEXOLDAPResultConcateAttr(VEXOLDAP_RESULT *pResult, const char *text) {
    VEXO_CHECK(NULL != pResult);
    return vexo::ResultConcateAttr(pResult, text);
}

VEXOLDAP_API int VEXOLDAPResultGetAttrCount(const VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult);
    return vexo::ResultGetAttrCount(pResult);
}

VEXOLDAP_API const char *VEXOLDAPResultGetAt(const VEXOLDAP_RESULT *pResult, int index, const char **pszValue) {
    // Cleared before the record is checked, so the caller finds null there even when pResult is
    // null.
    if (pszValue) *pszValue = nullptr;
    VEXO_CHECK_RET(NULL != pResult, nullptr);
    return vexo::ResultGetAt(pResult, index, pszValue);
}

VEXOLDAP_API const char *VEXOLDAPResultGetFirst(const VEXOLDAP_RESULT *pResult, const char *attr) {
    VEXO_CHECK_RET(NULL != pResult, nullptr);
    return vexo::ResultGetFirst(pResult, attr);
}

VEXOLDAP_API int VEXOLDAPResultGetAll(const VEXOLDAP_RESULT *pResult, const char *attr, KELBSzList **pplistValues) {
    VEXO_CHECK(NULL != pResult);
    return vexo::ResultGetAll(pResult, attr, pplistValues);
}

VEXOLDAP_API int VEXOLDAPResultRemoveAll(VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult);
    return vexo::ResultRemoveAll(pResult);
}

VEXOLDAP_API int VEXOLDAPResultClone(VEXOLDAP_RESULT *pDst, const VEXOLDAP_RESULT *pSrc) {
    VEXO_CHECK(NULL != pDst);
    return vexo::ResultClone(pDst, pSrc);
}

}  // extern "C"
