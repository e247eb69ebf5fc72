// Applying an LDIF change file with ldapmodify.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/server_list.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/temp_file.h"
#include "kelbc_proc.h"
#include "vexoldap.h"

namespace {

constexpr const char *kLdapModifyPath = "/usr/bin/ldapmodify";
constexpr size_t kUriSize = 4095;

// Reads the tool's output to its end, so it can never block on a full pipe
// nor die of a closed one; with debug on, each non-empty line is logged.
void DrainOutput(FILE *out, bool blLog) {
    if (!blLog) {
        char buf[4096];
        while (std::fread(buf, 1, sizeof buf, out) > 0) {
        }
        return;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, out)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        if (n > 0) VEXO_LOG_ERR("%s:%d %s", line);
    }
    std::free(line);
}

int Run(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd) {
    char szUri[kUriSize + 1];
    std::snprintf(szUri, sizeof szUri, "%s", vexo::ToolUris(pHost->szUri, pHost->nSSLType, kUriSize).c_str());
    const char *szOpt = blAdd ? "-ax" : "-x";
    const char *szUriOpt = pHost->nSSLType == LDAP_SSL_START_TLS ? "-ZH" : "-H";
    const char *szBindDN = pHost->szBindDN ? pHost->szBindDN : "";

    vexo::TempFile pw;
    if (!pw.Create("/tmp", "ldapmodify.pw.", pHost->szBindPW ? pHost->szBindPW : "")) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    const bool blDebug = VEXOLDAPDebugEnabled() == 1;
    if (blDebug)
        VEXO_LOG_ERR("%s:%d %s %s %s '%s' %s '%s' %s '%s' %s '%s'", kLdapModifyPath, szOpt, szUriOpt, szUri, "-D",
                     szBindDN, "-f", pLDIF->szFileName, "-y", pw.path().c_str());

    FILE *out = KELBCPopen(kLdapModifyPath, "r", szOpt, szUriOpt, szUri, "-D", szBindDN, "-f", pLDIF->szFileName,
                           "-y", pw.path().c_str(), static_cast<const char *>(nullptr));
    if (!out) {
        VEXO_LOG_ERR("%s:%d Execute [%s] failed!", kLdapModifyPath);
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    DrainOutput(out, blDebug);
    int status = KELBCPclose(out);
    if (status == 0) return 0;
    if (status < 0) return -1;
    if (WTERMSIG(status) != 0) {
        VEXO_LOG_ERR("%s:%d ldapmodify terminate abnormal %d", status);
        return -1;
    }
    int s = WEXITSTATUS(status);
    if (blDebug) VEXO_LOG_ERR("%s:%d ldapmodify return %d", s);
    pLDIF->nExitStatus = s;
    VEXOLDAPErrSet(s);
    return -1;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPModify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(0 != strlen(pLDIF->szFileName));

    int ret = 0;
    // A file that could not be written completely is never applied.
    if (VEXOLDAPLdifClose(pLDIF) < 0)
        ret = -1;
    else if (!VEXOLDAPLdifIsEmpty(pLDIF))
        ret = vexo::NoThrow(-1, [&] { return Run(pHost, pLDIF, blAdd); });
    VEXOLDAPLdifUnlink(pLDIF);
    return ret;
}

}  // extern "C"
