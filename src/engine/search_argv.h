// The ldapsearch argument vector of a host and a request.
#pragma once

#include <string>
#include <vector>

#include "engine/tool_command.h"
#include "vexoldap.h"

namespace vexo {

// The full vector, path first. A NULL host counts as a host with every field
// empty; szPwFile (NULL or "" for none) is passed after "-y" when the host has
// a bind DN. nPageSize above 0 asks for the simple paged results control,
// not critical, as "-E pr=N/noprompt" after the request's own extension
// (unless that extension already pages). Throws std::bad_alloc.
std::vector<std::string> SearchArgv(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST &request,
                                    const char *szPwFile, int nPageSize = 0);

// The same vector in *pCommand (made with kLdapSearchPath), the host's bind
// password (when it has a bind DN and a password) handed over as the
// command's first inherited anonymous file, "-y /dev/fd/3". False, with the
// core error KELBC_ERR_OPEN, when that file cannot be made. Throws
// std::bad_alloc.
bool SearchCommand(const VEXOLDAP_HOST &host, const VEXOLDAP_SEARCH_REQUEST &request, int nPageSize,
                   ToolCommand *pCommand);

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
