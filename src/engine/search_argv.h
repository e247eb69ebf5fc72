// The ldapsearch argument vector of a host and a request.
#pragma once

#include <string>
#include <vector>

#include "foundation/system_paths.h"
#include "vexoldap.h"

namespace vexo {

inline constexpr const char *kLdapSearchPath = VEXO_PATH_LDAPSEARCH;

// The full vector, path first. A NULL host counts as a host with every field
// empty; szPwFile (NULL or "" for none) is passed after "-y" when the host has
// a bind DN. nPageSize above 0 asks for the simple paged results control,
// not critical, as "-E pr=N/noprompt" after the request's own extension
// (unless that extension already pages). Throws std::bad_alloc.
std::vector<std::string> SearchArgv(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST &request,
                                    const char *szPwFile, int nPageSize = 0);

// "%s://%s" for the host's SSL mode; a host naming several servers gives
// each one's URL, separated by blanks. Never cut.
std::string SearchUri(const VEXOLDAP_HOST &host);

// Whether the vector of the host and request stays within the library's
// bounds: the server list (-H) and the joined base ("-b" of a request base
// below the host's base) at most 1024 characters each. Neither is ever cut
// (a cut list names another server, a cut base another entry): when one is
// longer, the reason is logged, the argument error (core error 0x0D00) is
// recorded and the search must not start.
bool SearchArgvFits(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST &request);

}  // namespace vexo
