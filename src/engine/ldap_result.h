// The result record as the library's own code uses it: the work behind the
// VEXOLDAPResult* functions. The caller passes a record it owns (not NULL);
// the lists inside it are still checked, with the same logged conditions.
#pragma once

#include "vexoldap.h"

namespace vexo {

// Checks pResult too (a search started without a result record reports that here).
int ResultInit(VEXOLDAP_RESULT *pResult);
int ResultFree(VEXOLDAP_RESULT *pResult);
int ResultSet(VEXOLDAP_RESULT *pResult, const char *attr, const char *value);
int ResultConcateAttr(VEXOLDAP_RESULT *pResult, const char *text);
int ResultGetAttrCount(const VEXOLDAP_RESULT *pResult);
const char *ResultGetAt(const VEXOLDAP_RESULT *pResult, int index, const char **pszValue);
// The first value of attr (names compared without case), NULL when absent.
const char *ResultGetFirst(const VEXOLDAP_RESULT *pResult, const char *attr);
// Every value of attr into *pplistValues (emptied first): their count, or -1.
int ResultGetAll(const VEXOLDAP_RESULT *pResult, const char *attr, KELBSzList **pplistValues);
int ResultRemoveAll(VEXOLDAP_RESULT *pResult);
int ResultClone(VEXOLDAP_RESULT *pDst, const VEXOLDAP_RESULT *pSrc);

}  // namespace vexo
