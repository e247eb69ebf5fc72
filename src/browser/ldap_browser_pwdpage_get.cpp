// The password page a directory publishes ("cn=PwdPage,cn=shell"): a web
// page where users change their passwords, and, for the joined directory,
// the policy switch "pwdVexoExpireChange".
#include <cstdio>
#include <cstring>
#include <string>

#include "browser/browser_shell.h"
#include "browser/browser_util.h"
#include "engine/host_record.h"
#include "engine/ldap_host_bind_config.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "vexoldap.h"

namespace {

int PwdPageGetByHost(const VEXOLDAP_HOST *pHost, char *szPageUrl, size_t cbPageUrl, char *szServerAddr,
                     size_t cbServerAddr) {
    vexo::ScopedSearch search;
    if (vexo::ReadShellEntry(pHost, "cn=PwdPage", search) != 1) return -1;
    const char *szProtocol = search.First("ipServiceProtocol");
    const char *szPort = search.First("ipServicePort");
    const char *szPath = search.First("description");
    if (!szProtocol || !szPort || !szPath) return -1;
    // "{0}" stays in the URL: the caller puts the server's address there.
    std::snprintf(szPageUrl, cbPageUrl, "%s://{0}:%s/%s", szProtocol, szPort, szPath);
    if (szServerAddr) vexo::CopyOut(szServerAddr, cbServerAddr, pHost->szUri ? pHost->szUri : "");
    return 0;
}

// The policy switch of the joined directory: 1 on, 0 off, -1 when the policy
// entry could not be read.
int ReadExpireChangeSwitch(const VEXOLDAP_HOST *pHost, const char *szPolicyDN) {
    vexo::ScopedSearch search;
    search.request.szBase = szPolicyDN;
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    if (search.ReadOne(pHost, szPolicyDN) != 1) return -1;
    const char *szSwitch = search.First("pwdVexoExpireChange");
    if (!szSwitch || std::strncmp(szSwitch, "FALSE", 5) == 0) return 0;
    return 1;
}

int PwdPageGet(char *szPageUrl, size_t cbPageUrl, char *szServerAddr, size_t cbServerAddr) {
    vexo::HostRecord joined;
    if (vexo::HostInitByBindConfigOnly(&joined.host) < 0) return -1;
    const VEXOLDAP_HOST *pHost = &joined.host;
    // The hosted directory service publishes no password page.
    if (!pHost->szUri || std::strcmp(pHost->szUri, LDAP_HOSTED_DIRECTORY_HOST) == 0) return -1;
    if (!pHost->szBaseDN || !vexo::StoredBindProven(pHost)) {
        if (PwdPageGetByHost(pHost, szPageUrl, cbPageUrl, szServerAddr, cbServerAddr) < 0) return -1;
        if (!pHost->szBaseDN) return -1;
        char szPolicyDN[1024];
        std::snprintf(szPolicyDN, sizeof szPolicyDN, "%s,%s", "cn=vexopwpolicy,cn=vexoconf", pHost->szBaseDN);
        return ReadExpireChangeSwitch(pHost, szPolicyDN);
    }
    // The stored credentials have bound within the cache time: the policy is
    // read beside the page. The page's failure decides first, as when the two
    // run in turn; only then does the policy read's outcome count.
    char szPolicyDN[1024];
    std::snprintf(szPolicyDN, sizeof szPolicyDN, "%s,%s", "cn=vexopwpolicy,cn=vexoconf", pHost->szBaseDN);
    const VEXOLDAP_HOST copy = *pHost;  // the strings stay joined's, read only
    vexo::ReadBeside policy([copy, &szPolicyDN] { return ReadExpireChangeSwitch(&copy, szPolicyDN); });
    if (PwdPageGetByHost(pHost, szPageUrl, cbPageUrl, szServerAddr, cbServerAddr) < 0) return -1;
    return policy.Take();
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPBrowserPwdPageGetByHost(const VEXOLDAP_HOST *pHost, char *szPageUrl, size_t cbPageUrl,
                                                 char *szServerAddr, size_t cbServerAddr) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(((void *)0) != szPageUrl, -1);
    VEXO_CHECK_RET(0 < cbPageUrl, -1);
    VEXO_CHECK_RET(!szServerAddr || 0 < cbServerAddr, -1);
    std::memset(szPageUrl, 0, cbPageUrl);
    return vexo::NoThrow(-1, [&] { return PwdPageGetByHost(pHost, szPageUrl, cbPageUrl, szServerAddr, cbServerAddr); });
}

VEXOLDAP_API int VEXOLDAPBrowserPwdPageGet(char *szPageUrl, size_t cbPageUrl, char *szServerAddr, size_t cbServerAddr) {
    VEXO_CHECK_RET(((void *)0) != szPageUrl, -1);
    VEXO_CHECK_RET(0 < cbPageUrl, -1);
    VEXO_CHECK_RET(((void *)0) != szServerAddr, -1);
    VEXO_CHECK_RET(0 < cbServerAddr, -1);
    std::memset(szPageUrl, 0, cbPageUrl);
    return vexo::NoThrow(-1, [&] { return PwdPageGet(szPageUrl, cbPageUrl, szServerAddr, cbServerAddr); });
}

}  // extern "C"
