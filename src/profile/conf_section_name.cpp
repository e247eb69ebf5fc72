// The section header editor: a section's "[name]" line set or removed
// through a temporary copy, and the name of the joined domain's SSSD section.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "kelbc_error.h"
#include "profile/conf_edit.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace vexo {

// Returns 1 with the joined domain's section, 0 with the placeholder when there is no binding, and
// -1 when the domain name cannot be had; szSection is not written then.
int SSSDDomainSectionGet(char *szSection, size_t cbSection) {
    if (!VEXOLDAPIsBinded(0)) {
        std::snprintf(szSection, cbSection, "%s", DOMAIN_PLACEHOLDER);
        return 0;
    }
    char szDomain[1024];
    if (VEXOLDAPDomainName(szDomain, sizeof szDomain) < 0) return -1;
    std::snprintf(szSection, cbSection, "domain/%s", szDomain);
    return 1;
}

namespace {

Status SectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection, int blRemove) {
    char szTmp[TMP_CONF_SIZE] = "";
    bool copyFailed = false;
    GenTmpConf(szConfFile, szTemplate, szTmp, sizeof szTmp, &copyFailed);
    if (copyFailed) return AbandonCopy(szTmp);
    RemoveGuard guard(szTmp);
    char szName[CONF_LINE_SIZE];
    // A copy of its own, because the slash is overwritten below and szSection must stay whole for
    // the removal.
    std::snprintf(szName, sizeof szName, "%s", szSection);
    std::string key, value, sep;
    if (char *slash = std::strchr(szName, '/')) {
        *slash = '\0';
        // "domain/example.com" splits into key "[domain", separator "/" and value "example.com]",
        // which ConfLineSet joins to "[domain/example.com]". The lookup thus goes by "[domain",
        // not by the full name.
        key = std::string("[") + szName;
        value = std::string(slash + 1) + "]";
        sep = "/";
    } else {
        key = std::string("[") + szName;
        // sep stays empty but is still passed as a string, not as NULL, for which ConfLineSet
        // would put a space before the bracket. "sssd" gives "[sssd]".
        value = "]";
    }
    int rc = blRemove ? ConfLineRemove(szTmp, szSection) : ConfLineSet(szTmp, key.c_str(), value.c_str(), sep.c_str());
    if (rc < 0) {
        const Status edit = ThreadCoreFailure(KELBC_ERR_OPEN);  // over the unlink's own
        vexo::sys::Unlink(szTmp);
        return edit;
    }
    // The real file changes only here, after the edit of the copy has succeeded.
    return ConfCommit(szTmp, szConfFile);
}

}  // namespace

int SSSDSectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection, int blRemove) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(NULL != szSection);
    // A line break in the name would write more than the one header line.
    VEXO_CHECK(NULL == strpbrk(szSection, "\r\n"));
    // Leaves room for both brackets and the null byte in CONF_LINE_SIZE: at most 1021 characters
    // pass, so the copy into szName is never cut.
    VEXO_CHECK(strlen(szSection) + 2 < 1024);
    return Publish(SectionNameSet(szConfFile, szTemplate, szSection, blRemove));
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSSSDSectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection,
                                            int blRemove) {
    // Keeps C++ exceptions from crossing into C callers, who get -1 instead.
    return vexo::NoThrow(-1, [&] { return vexo::SSSDSectionNameSet(szConfFile, szTemplate, szSection, blRemove); });
}

}  // extern "C"
