// SSSD's key lines, edited in place in its configuration file.
#include <cstring>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sz_hash.h"
#include "kelbc_error.h"
#include "profile/conf_edit.h"
#include "vexoldap.h"

namespace {

// SSSD's line of one key set ("key=value") or removed in place.
vexo::Status SssdLineSet(const char *szKey, const char *szVal, int blRemove) {
    if (vexo::ConfFileEnsure(SSSD_CONF, SSSD_CONF_TEMPLATE) < 0) return vexo::Status(-1).VEXO_CORE(KELBC_ERR_TEMPLATE);
    int rc =
        (FALSE == blRemove) ? vexo::ConfLineSet(SSSD_CONF, szKey, szVal, "=") : vexo::ConfLineRemove(SSSD_CONF, szKey);
    // The edit's failure first; the mode is set either way.
    const vexo::Status edit = rc < 0 ? vexo::ThreadCoreFailure(KELBC_ERR_OPEN) : vexo::Status();
    if (vexo::ChmodConf(SSSD_CONF) < 0) return -1;
    return edit;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPSSSDConfSetOne(const char *szKey, const char *szVal, int blRemove) {
    VEXO_CHECK(((void *)0) != szKey);
    VEXO_CHECK(((void *)0) != szVal);
    VEXO_CHECK(TRUE == blRemove || '\0' != *szVal);
    VEXO_CHECK(NULL == strpbrk(szKey, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(szVal, "\r\n"));
    VEXO_CHECK(TRUE == blRemove || strlen(szKey) + 1 + strlen(szVal) < 1024);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(SssdLineSet(szKey, szVal, blRemove)); });
}

}  // extern "C"
