// Starting and freeing searches: ldapsearch as a child process of a search
// session (search_session.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/paged_restart.h"
#include "engine/run_limits.h"
#include "engine/search_argv.h"
#include "engine/search_close.h"
#include "engine/search_session.h"
#include "engine/search_start.h"
#include "engine/search_wait.h"
#include "engine/tool_outcome.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/child_process.h"
#include "internal/sys_calls.h"
#include "internal/temp_file.h"
#include "internal/unique_fd.h"
#include "vexoldap.h"

namespace {

// "base" and "baseObject" (as callers write them): a search of one entry.
bool IsBaseScope(const char *szScope) {
    return szScope && (std::strcmp(szScope, "base") == 0 || std::strcmp(szScope, "baseObject") == 0);
}

constexpr size_t kDebugCmdSize = 4095;
}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPSearchBuildRequestCmd(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                               char *szCmd, size_t cbCmd, const char *szPwFile) {
    return vexo::SearchBuildRequestCmd(pHost, pRequest, szCmd, cbCmd, szPwFile);
}

VEXOLDAP_API int VEXOLDAPSearchInit(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                    VEXOLDAP_RESULT *pResult) {
    return vexo::SearchInit(pHost, pRequest, pResult);
}

VEXOLDAP_API int VEXOLDAPSearchFree(VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    return vexo::SearchFree(pRequest, pResult);
}

}  // extern "C"

namespace vexo {

int SearchBuildRequestCmd(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, char *szCmd,
                          size_t cbCmd, const char *szPwFile) {
    VEXO_CHECK(((void *)0) != pRequest);
    VEXO_CHECK(((void *)0) != szCmd);
    VEXO_CHECK(0 < cbCmd);
    return NoThrow(-1, [&] {
        if (!SearchArgvFits(pHost, *pRequest)) return -1;
        std::vector<std::string> argv;
        try {
            argv = SearchArgv(pHost, *pRequest, szPwFile);
        } catch (const std::bad_alloc &) {
            VEXO_LOG_ERR("%s:%d Failed to alloc arg array (%m)");
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return -1;
        }
        // The line as far as it fits, always terminated.
        const std::string line = RenderArgv(argv, cbCmd - 1);
        std::memcpy(szCmd, line.c_str(), line.size() + 1);
        return 0;
    });
}

int SearchInit(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    return SearchStart(pHost, pRequest, pResult, 0);
}

int SearchFree(VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    SearchClose(pResult);
    SearchRequestFree(pRequest);
    ResultFree(pResult);
    return 0;
}

int SearchStart(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult,
                int nPageSize) {
    VEXO_CHECK(NULL != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(NULL != pRequest);
    if (ResultInit(pResult) < 0) {
        if (pResult) {
            pResult->pOutput = nullptr;
            pResult->nEntry = 0;
        }
        return -1;
    }
    const int page = nPageSize > 0 ? PageSizeFor(*pHost, nPageSize) : 0;
    return NoThrow(-1, [&] {
        pResult->pOutput = nullptr;
        pResult->nEntry = 0;
        auto session = std::make_unique<SearchSession>();
        if (StartTool(pHost, pRequest, session.get(), page) < 0) {
            SearchClose(pResult);  // the result's file names
            return -1;
        }
        // A paged search may be started again with a smaller page when the
        // server's limits refuse this one (paged_restart.h).
        if (page > 0) NoThrow(false, [&] { return AttachRestart(*pHost, *pRequest, session.get(), page); });
        // From here on the result is the search's handle (search_session.h).
        pResult->pOutput = session.release()->Handle();
        return 0;
    });
}

int StartTool(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, SearchSession *pSession,
              int nPageSize) {
    return vexo::NoThrow(-1, [&] {
        if (!vexo::SearchArgvFits(pHost, *pRequest)) return -1;
        vexo::SetDiagnostic("");  // the diagnostic text is that of the last tool run
        // Leftovers of killed callers are removed first; this search names
        // no file of its own. Its standard error goes to an anonymous file
        // (to /dev/null when none can be made).
        vexo::SweepDeadLeftovers();
        vexo::UniqueFd errFd = vexo::StderrFile("ldapsearch-stderr");

        // The password reaches the tool as an inherited anonymous file, its
        // descriptor 3, named "/dev/fd/3" after "-y": no file of it exists
        // on disk, so none is left behind even when this process is killed.
        std::optional<vexo::ToolCommand> built;
        try {
            if (!vexo::SearchCommand(*pHost, *pRequest, nPageSize, &built.emplace(vexo::kLdapSearchPath))) return -1;
        } catch (const std::bad_alloc &) {
            VEXO_LOG_ERR("%s:%d Failed to alloc arg array (%m)");
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return -1;
        }
        const std::vector<std::string> &argv = built->argv();

        if (vexo::DebugEnabled())
            VEXO_LOG_ERR("%s:%d search command: %s", vexo::RenderArgv(argv, kDebugCmdSize).c_str());

        // A read of one entry is one operation; any other search is a
        // listing, bounded by the server's silence and the run's cap. The
        // servers are kept for the close: an ldaps:// failure there is
        // probed for its cause.
        const bool single = pRequest->nSizeLimit == 1 || IsBaseScope(pRequest->szScope);
        const int runSeconds = single ? vexo::OperationTimeoutSeconds() : vexo::RunTimeoutSeconds();
        return pSession->Launch(vexo::kLdapSearchPath, argv, std::move(errFd), built->passFds(), runSeconds,
                                built->uris());
    });
}

}  // namespace vexo
