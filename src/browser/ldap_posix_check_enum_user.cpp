// The user-listing step of the bind information check: a listing of at most
// one POSIX user must run on the host.
#include "browser/browser_calls.h"
#include "browser/browser_util.h"
#include "engine/ldap_server_type.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"

namespace {

// Exit status of ldapsearch when the size limit stopped the listing.
constexpr int kSizeLimitExceeded = 4;

vexo::Status RunListing(const VEXOLDAP_HOST *pHost) {
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    vexo::ScopedSearch search;
    if (vexo::UserEnumRequestInit(&search.request) < 0) {
        VEXO_LOG_ERR("%s:%d init user enum request failed[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    search.request.nSizeLimit = 1;
    if (search.StartPaged(pHost) < 0) {
        VEXO_LOG_ERR("%s:%d search init failed[0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    int rc;
    while ((rc = search.Next()) == 1) {
    }
    if (rc == 0 || search.result.nExitStatus == kSizeLimitExceeded) return vexo::Status(0).Library(0).Diagnostic("");
    return -1;
}

}  // namespace

vexo::Status vexo::PosixCheckEnumUser(const VEXOLDAP_HOST *pHost) { return RunListing(pHost); }

extern "C" VEXOLDAP_API int VEXOLDAPPosixCheckEnumUser(const VEXOLDAP_HOST *pHost) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(vexo::PosixCheckEnumUser(pHost)); });
}
