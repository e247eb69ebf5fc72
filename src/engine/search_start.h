// Starting a search with the paged results control, and the page size the
// library's own listings use.
#pragma once

#include "vexoldap.h"

namespace vexo {

class SearchSession;

// The page size of the library's listings unless a caller changed it.
inline constexpr int kDefaultPageSize = 1000;

// VEXOLDAPSearchInit with nPageSize: above 0 the tool asks the server for
// pages of that many entries (the control is not critical, so a server
// without it answers as without paging); 0 does not page.
int SearchStart(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult,
                int nPageSize);

// The run of a search: spawns ldapsearch for host and request (pages of
// nPageSize when above 0) as the child of pSession, whose run before it (a
// paged restart's) is ended first. 0 or -1.
int StartTool(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, SearchSession *pSession,
              int nPageSize);

// The page size currently set for the library's listings (0: no paging).
int SearchPageSize();

}  // namespace vexo
