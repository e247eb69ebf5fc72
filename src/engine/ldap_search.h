// Searches as the library's own code runs them: the work behind the
// VEXOLDAPSearch* functions. Host, request and result are records the caller
// owns (not NULL unless said); what is inside them (the server URI, the
// result's lists) is still checked, with the same logged conditions.
#pragma once

#include "vexoldap.h"

namespace vexo {

int SearchRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest, int blWithAttrList);
int SearchRequestFree(VEXOLDAP_SEARCH_REQUEST *pRequest);
int SearchRequestClone(VEXOLDAP_SEARCH_REQUEST *pDst, const VEXOLDAP_SEARCH_REQUEST *pSrc);

// Starts ldapsearch for host and request; pResult becomes the search handle.
int SearchInit(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult);
// The next entry into pResult: 1, 0 at the end, -1 on failure.
int SearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult);
// Reads one entry: runs the search to its end and keeps the first entry with
// a DN (the DN szDN names, when given: compared as DNs are matched, escapes
// and case aside). 1 with that entry in pResult, 0 when the tool ended well
// without it, -1 when the search failed, also after a whole entry (a tool
// killed or ending with a non-zero status delivers nothing). pResult is the
// search handle; SearchFree it afterwards in every case.
int SearchReadOne(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult,
                  const char *szDN);
// Whether two DNs name the same entry (RFC 4514 escapes undone, blanks and
// the case of ASCII letters insignificant).
bool SameDn(const char *a, const char *b);
// Stops a tool still running, removes the search's files, frees both records.
int SearchFree(VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult);

// Runs the search and calls pResultHandler for each entry.
int SearchResultGet(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                    VEXOLDAP_RESULT_HANDLER pResultHandler, void *pData);
// Every value of szAttr over all entries into *pplistValue.
int SearchMultiValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, const char *szAttr,
                     KELBSzList **pplistValue);
// The DN of every entry into *pplistDN and, unless szAttr is "dn", the first
// value of szAttr of each ("" when it has none) into *pplistValue.
int SearchEachValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, const char *szAttr,
                    KELBSzList **pplistDN, KELBSzList **pplistValue);
// The first value of szAttr at szDN into szValue: the number of values, or -1.
// Checks pHost as well: some callers pass their own caller's host on unchecked.
int SearchGetValueByDN(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter, const char *szAttr,
                       char *szValue, size_t cbValue);
// The object classes of the entry at szDN as schema flags into *pSchema.
int SearchObjectClasses(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter, VEXOLDAP_SCHEMA *pSchema);
// The command line of the search, rendered for the debug log, into szCmd.
int SearchBuildRequestCmd(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, char *szCmd,
                          size_t cbCmd, const char *szPwFile);

}  // namespace vexo
