// Paged searches: the page size of the library's listings, the public
// start of a paged search, and the restart of a paged search whose page the
// server's limits refuse (paged_restart.h).
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/ldap_host.h"
#include "engine/ldap_result.h"
#include "engine/paged_restart.h"
#include "engine/search_argv.h"
#include "engine/search_session.h"
#include "engine/search_start.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"

namespace {

// Process-wide: every thread's listings use the same page size.
std::atomic<int> g_pageSize{vexo::kDefaultPageSize};

constexpr int kSizeLimitExceeded = 4;
constexpr int kAdminLimitExceeded = 11;

// The page sizes that worked after a refusal, by servers and bind DN.
std::mutex g_workingMutex;
std::map<std::string, int> &WorkingSizes() {
    static std::map<std::string, int> sizes;
    return sizes;
}

std::string KeyOf(const VEXOLDAP_HOST &host) {
    return vexo::SearchUri(host) + "\n" + (host.szBindDN ? host.szBindDN : "");
}

}  // namespace

namespace vexo {

int SearchPageSize() { return g_pageSize.load(std::memory_order_relaxed); }

int PageSizeFor(const VEXOLDAP_HOST &host, int nPageSize) {
    if (nPageSize <= 0) return nPageSize;
    try {
        const std::string key = KeyOf(host);
        std::lock_guard<std::mutex> lock(g_workingMutex);
        auto it = WorkingSizes().find(key);
        if (it != WorkingSizes().end() && it->second < nPageSize) return it->second;
    } catch (...) {
    }
    return nPageSize;
}

void RememberPageSize(const std::string &key, int nPageSize) {
    try {
        std::lock_guard<std::mutex> lock(g_workingMutex);
        WorkingSizes()[key] = nPageSize;
    } catch (...) {
    }
}

bool AttachRestart(const VEXOLDAP_HOST &host, const VEXOLDAP_SEARCH_REQUEST &request, SearchSession *pSession,
                   int nPageSize) {
    if (!pSession || !pSession->started()) return false;
    // A request that pages by its own extension pages as it asks.
    if (request.szExtension && std::string(request.szExtension).find("pr=") != std::string::npos) return false;
    auto note = std::make_unique<PagedRestart>();
    if (HostClone(&note->host.host, &host) < 0) return false;
    note->key = KeyOf(host);
    note->pageSize = nPageSize;
    pSession->SetRestart(std::move(note));
    return true;
}

int RestartPagedSearch(const VEXOLDAP_SEARCH_REQUEST &request, VEXOLDAP_RESULT *pResult, SearchSession &session) {
    PagedRestart *note = session.restart();
    if (!note) return 0;
    session.EndChild();  // its output has ended: waited for, not stopped
    if (session.timedOut() || !WIFEXITED(session.status())) return 0;
    const int status = WEXITSTATUS(session.status());
    if (status != kSizeLimitExceeded && status != kAdminLimitExceeded) return 0;
    // The entries this search delivered (counted), this run and before.
    const int count = pResult->nEntry;
    if (note->replay > 0) return 0;                                       // the run ended before the entries it owed
    if (count >= note->pageSize) return 0;                                // a whole page came: a limit of all pages
    if (request.nSizeLimit > 0 && count >= request.nSizeLimit) return 0;  // the caller's own limit
    int next;
    if (count == 0) {
        // Refused before any entry: the page is halved while that goes on.
        if (note->pageSize <= 1) return 0;
        next = note->pageSize / 2;
    } else {
        if (note->retriedAfterEntries || count < 2) return 0;
        next = count - 1;
        note->retriedAfterEntries = true;
    }
    VEXO_LOG_ERR("%s:%d paged search refused with %d after %d entries at a page of %d: started again with %d", status,
                 count, note->pageSize, next);
    note->pageSize = next;
    note->restarted = true;
    note->failedStatus = status;
    note->replay = count;
    if (StartTool(&note->host.host, &request, &session, next) < 0) {
        // The search fails as the refused run did.
        pResult->nExitStatus = status;
        ErrSet(status);
        return -1;
    }
    return 1;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSearchPageSizeSet(int nPageSize) {
    VEXO_CHECK(0 <= nPageSize);
    g_pageSize.store(nPageSize, std::memory_order_relaxed);
    return 0;
}

VEXOLDAP_API int VEXOLDAPSearchPageSizeGet(void) { return vexo::SearchPageSize(); }

VEXOLDAP_API int VEXOLDAPSearchInitPaged(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         int nPageSize, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(0 <= nPageSize);
    return vexo::SearchStart(pHost, pRequest, pResult, nPageSize);
}

}  // extern "C"
