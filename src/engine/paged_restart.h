// Paged listings against a server's limits. A server may refuse a page size
// its limits do not allow: 389 Directory Server answers a page at least as
// large as the bound identity's size limit with result 4 (sizeLimitExceeded)
// after that many entries, slapd a page above its "size.pr" with result 11
// (adminLimitExceeded) before any entry. When a paged search fails so before
// its first page is complete, it is started once more with a page below the
// count that came back (halved while the server refuses before any entry),
// the entries already delivered are read again and passed over, and the size
// that works is kept for the process, for the same servers and bind DN.
#pragma once

#include <string>

#include "engine/host_record.h"
#include "vexoldap.h"

namespace vexo {

class SearchSession;

struct PagedRestart {
    HostRecord host;                   // a copy of the search's host: the password included, freed with the search
    std::string key;                   // servers and bind DN, for the page sizes that work
    int pageSize = 0;                  // the page of the run now reading
    bool retriedAfterEntries = false;  // the one restart after a short first page was made
    bool restarted = false;            // this run is a restart
    bool remembered = false;           // its page size is kept already
    int failedStatus = 0;              // the exit status (4 or 11) that made the restart
    int replay = 0;                    // entries of this run that the run before delivered already
    std::string pendingDn;             // the "dn:" line of the entry being read
    std::string lastDn;                // the "dn:" line of the last entry delivered
};

// The page a paged search of this host starts with: nPageSize, or the
// smaller size that worked for the same servers and bind DN before.
int PageSizeFor(const VEXOLDAP_HOST &host, int nPageSize);
// Keeps nPageSize as the size that works for the key.
void RememberPageSize(const std::string &key, int nPageSize);
// Attaches a restart note to a paged search whose session just started its
// run (false when it cannot be made: the search then runs without one).
bool AttachRestart(const VEXOLDAP_HOST &host, const VEXOLDAP_SEARCH_REQUEST &request, SearchSession *pSession,
                   int nPageSize);
// At the end of a paged search's output: when the tool failed with 4 or 11
// before the first page was complete, the session starts it again with a
// smaller page (pResult keeps its count, the session its note). 1 when the
// search now reads the new run, 0 when it ends as it is, -1 when the new run
// could not start (the search fails with the refusal's result).
int RestartPagedSearch(const VEXOLDAP_SEARCH_REQUEST &request, VEXOLDAP_RESULT *pResult, SearchSession &session);

}  // namespace vexo
