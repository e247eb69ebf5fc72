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

// "%s://%s" for the host's SSL mode, at most 1024 characters; a host naming
// several servers gives each one's URL, separated by blanks.
std::string SearchUri(const VEXOLDAP_HOST &host);

}  // namespace vexo
