// Starting and ending searches: ldapsearch as a child process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/paged_restart.h"
#include "engine/run_limits.h"
#include "engine/search_argv.h"
#include "engine/search_close.h"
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
// What is read of the tool's standard error to tell the causes of a failure apart.
constexpr size_t kMaxErrorText = 64 * 1024;

// With debug on, what the tool said on its standard error, line by line.
void LogErrors(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(pos, end - pos);
        VEXO_LOG_ERR("%s:%d   %s", line.c_str());
        pos = end;
    }
}

}  // namespace

namespace vexo {

int SearchClose(VEXOLDAP_RESULT *pResult) {
    if (!pResult) return 0;
    int outcome = 0;
    // The tool's standard error: an anonymous file, so nothing of it is
    // ever left in /tmp, even when this process is killed.
    UniqueFd errors;
    auto errorText = [&errors]() noexcept -> std::string {
        try {
            return ReadStderrFile(errors.get(), kMaxErrorText);
        } catch (...) {
            return std::string();
        }
    };
    if (pResult->pOutput) {
        // Whether the tool's output was read to its end: a tool stopped
        // earlier (the caller had what it wanted) is killed by the close,
        // and its end says nothing about the search.
        OutputState *state = ReaderState(pResult->pOutput);
        const bool readToEnd = state && (state->eof || state->timedOut);
        // Taken over before the close ends the state (no allocation, no throw).
        std::string servers;
        if (state) {
            servers.swap(state->servers);
            errors = std::move(state->errors);
        }
        const int silentFor = state ? state->silentFor : 0;
        bool timedOut = false;
        int status = CloseReader(pResult->pOutput, &timedOut);
        pResult->pOutput = nullptr;
        if (status < 0) {
            outcome = -1;
        } else if (WTERMSIG(status) != 0) {
            if (vexo::DebugEnabled()) VEXO_LOG_ERR("%s:%d ldapsearch terminate abnormal %d", status);
            if (timedOut) {
                ToolFailure failure = ClassifyToolFailure(-1, true, "");
                if (failure.libraryError == LDAP_ERR_CANCELLED) {
                    VEXO_LOG_ERR("%s:%d ldapsearch was cancelled and killed");
                } else if (silentFor > 0) {
                    VEXO_LOG_ERR("%s:%d ldapsearch killed: the server sent nothing for %d s", silentFor);
                    failure.diagnostic = "the server sent nothing for " + std::to_string(silentFor) + " s";
                } else {
                    VEXO_LOG_ERR("%s:%d ldapsearch timed out after %d s and was killed", RunTimeoutSeconds());
                }
                RecordToolFailure(failure);
            } else if (readToEnd) {
                // The tool died: what it printed may be cut anywhere.
                vexo::ErrSet(LDAP_ERR_OUTPUT_CUT);
            }
            outcome = -1;
        } else if (WEXITSTATUS(status) != 0) {
            int s = WEXITSTATUS(status);
            if (vexo::DebugEnabled()) VEXO_LOG_ERR("%s:%d ldapsearch return %d", s);
            pResult->nExitStatus = s;
            vexo::ErrSet(s);
            RecordToolExit(s, errorText(), servers);
            outcome = -1;
        }
    }
    if (outcome < 0 && errors && vexo::DebugEnabled()) {
        try {
            LogErrors(errorText());
        } catch (...) {
        }
    }
    pResult->szErrFile[0] = '\0';  // no error file is named: it is anonymous
    if (pResult->szPwFile[0]) {
        vexo::sys::Unlink(pResult->szPwFile);
        pResult->szPwFile[0] = '\0';
    }
    return outcome;
}

}  // namespace vexo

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
    if (StartTool(pHost, pRequest, pResult, page) < 0) return -1;
    // A paged search may be started again with a smaller page when the
    // server's limits refuse this one (paged_restart.h).
    if (page > 0) NoThrow(false, [&] { return AttachRestart(*pHost, *pRequest, ReaderState(pResult->pOutput), page); });
    return 0;
}

int StartTool(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult,
              int nPageSize) {
    return vexo::NoThrow(-1, [&] {
        // Whatever fails from here on, also by an exception, the files named
        // in the result are removed before the call returns.
        struct CloseUnlessStarted {
            VEXOLDAP_RESULT *result;
            bool started = false;
            ~CloseUnlessStarted() {
                if (!started) vexo::SearchClose(result);
            }
        } guard{pResult};
        pResult->pOutput = nullptr;
        pResult->nEntry = 0;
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
        // listing, bounded by the server's silence and the run's cap.
        const bool single = pRequest->nSizeLimit == 1 || IsBaseScope(pRequest->szScope);
        const int runSeconds = single ? vexo::OperationTimeoutSeconds() : vexo::RunTimeoutSeconds();
        FILE *out = vexo::OpenReader(vexo::kLdapSearchPath, argv, errFd.get(), built->passFds(), runSeconds);
        pResult->nEntry = 0;
        pResult->pOutput = out;
        if (!out) {
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        // Kept for the close: an ldaps:// failure there is probed for its cause.
        if (vexo::OutputState *state = vexo::ReaderState(out)) {
            state->servers = built->uris();
            state->errors = std::move(errFd);
            vexo::SetSearchWaitBounds(state);
        }
        guard.started = true;
        return 0;
    });
}

}  // namespace vexo
