// Reading a search's LDIF output one entry per call.
//
// The search session (search_session.h) reads the tool's pipe and parses it;
// a read that ends the search is ended here, by the one close of the
// session. A line or an entry larger than VEXO_MAX_ENTRY_BYTES fails the
// search; so does a run's deadline, an allocation failure while reading
// (never taken for the end of the output), an entry cut off by the end of
// the output, and a tool that died.
#include <cstdio>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/paged_restart.h"
#include "engine/search_close.h"
#include "engine/search_session.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

namespace {

// The end of the search that a read asked for: the session is closed (its
// child ended and its outcome told) or discarded, and the read's result
// follows from that.
int EndSearch(const vexo::SessionEnd &end, VEXOLDAP_RESULT *pResult) {
    if (end.how == vexo::SessionEnd::kDiscard) {
        vexo::SearchDiscard(pResult);
        vexo::SearchClose(pResult);  // the result's file names
        return -1;
    }
    const int outcome = vexo::SearchClose(pResult);
    switch (end.how) {
    case vexo::SessionEnd::kClose:
        if (outcome == 0 && end.workingPage > 0) vexo::RememberPageSize(end.key, end.workingPage);
        return outcome;
    case vexo::SessionEnd::kCut:
        // When the tool says nothing worse, the library error names the cut.
        if (outcome == 0) vexo::ErrSet(LDAP_ERR_OUTPUT_CUT);
        return -1;
    case vexo::SessionEnd::kMismatch:
        pResult->nExitStatus = end.failedStatus;
        vexo::ErrSet(end.failedStatus);
        return -1;
    default:
        return -1;
    }
}

int Next(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult) {
    if (vexo::ResultRemoveAll(pResult) < 0) return -1;
    if (!pResult->pOutput) return 0;
    vexo::SessionEnd end;
    int rc;
    if (vexo::SearchSession *session = vexo::SearchSession::Of(pResult->pOutput)) {
        rc = session->Next(req, pResult, &end);
    } else {
        // A caller's own stream of LDIF, read with the same reader and
        // parser; no tool of ours is behind it.
        if (std::feof(pResult->pOutput)) return vexo::SearchClose(pResult);
        vexo::SearchSession reading;
        reading.ReadStream(pResult->pOutput);
        rc = reading.Next(req, pResult, &end);
    }
    return end.how == vexo::SessionEnd::kOpen ? rc : EndSearch(end, pResult);
}

}  // namespace

namespace vexo {

int SearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    VEXO_CHECK(NULL != pRequest);
    return NoThrow(-1, [&] { return Next(*pRequest, pResult); });
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPSearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult);
    return vexo::SearchGetNext(pRequest, pResult);
}
