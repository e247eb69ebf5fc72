// The bind information check: the server accepts the bind, the bound
// identity can list POSIX users and the schema can be read; for a host the
// caller describes, or for the joined directory's configuration.
#include "browser/browser_calls.h"
#include "browser/browser_util.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"
#include "engine/ldap_host_bind_config.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace {

// Library error stored when the server's schema cannot be read.
constexpr int kSchemaUnreadable = LDAP_ERR_SERVER_NOT_SUPPORT;

vexo::Status CheckEnum(const VEXOLDAP_HOST *pHost) {
    vexo::Status listing = vexo::PosixCheckEnumUser(pHost);
    if (listing.Failed()) {
        const int nErr = vexo::ErrGet();  // the failed listing's own, in this thread
        VEXO_LOG_ERR("%s:%d check enum failed, dn=[%s], %s (%d)", pHost->szBindDN ? pHost->szBindDN : "(null)",
                     vexo::ErrGetString(nErr, nullptr), nErr);
        return listing;
    }
    return listing;
}

vexo::Status CheckGivenHost(const VEXOLDAP_HOST *pHost) {
    const vexo::Status listing = CheckEnum(pHost);
    if (listing.Failed()) return listing;
    // The schema probe records on the thread's channels itself: the
    // listing's reset goes there first.
    vexo::Publish(listing);
    // The probe adds flags to the host it is given: it works on a copy, so
    // the caller's host stays as it was.
    vexo::HostRecord copy;
    if (vexo::HostClone(&copy.host, pHost) < 0) {
        if (vexo::DebugEnabled()) VEXO_LOG_ERR("%s:%d clone host info failed");
        return -1;
    }
    const int rc = vexo::HostGetSupportedSchema(&copy.host);
    if (rc < 0) {
        const int nErr = vexo::ErrGet();
        VEXO_LOG_ERR("%s:%d get support schema failed(%d), %s (%d)", rc, vexo::ErrGetString(nErr, nullptr), nErr);
        return vexo::Status(-1).Library(kSchemaUnreadable);
    }
    return 0;
}

vexo::Status CheckJoinedDirectory() {
    if (VEXOLDAPIsBinded(0) != 1) {
        if (vexo::DebugEnabled()) VEXO_LOG_ERR("%s:%d is not binded");
        return -1;
    }
    vexo::HostRecord joined;
    vexo::Status build = vexo::HostBuildWithProbes(&joined.host);
    if (build.Result() != 1) {
        if (vexo::DebugEnabled()) VEXO_LOG_ERR("%s:%d get bind info failed");
        return build.SetResult(-1);
    }
    // The listing check records on the thread's channels itself: what the
    // build left goes there first.
    vexo::Publish(build);
    return CheckEnum(&joined.host);
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPClientCheckBindInfo(const VEXOLDAP_HOST *pHost) {
    return vexo::NoThrow(-1, [&] { return vexo::Publish(pHost ? CheckGivenHost(pHost) : CheckJoinedDirectory()); });
}
