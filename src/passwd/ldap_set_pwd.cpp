// The whole password change of a directory user, and the policy switch that
// decides whether a changed password is marked for reset.
#include <cstdio>
#include <cstring>

#include "browser/browser_calls.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"
#include "engine/ldap_host_bind_config.h"
#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "engine/ldap_search.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "passwd/ldif_apply.h"
#include "passwd/passwd_calls.h"
#include "passwd/passwd_values.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace {

// ldappasswd's exit status when no server could be contacted.
constexpr int kServerDown = 255;

// 0 when the directory's "pwdVexoExpireChange" is on, -1 when it is off or
// cannot be read.
int PwdExpireChangeAllowed(const VEXOLDAP_HOST *pHost) {
    vexo::ScopedSearch search;
    if (vexo::SearchRequestInit(&search.request, 1) < 0) {
        VEXO_LOG_ERR("%s:%d Init SearchRequest failed");
        return -1;
    }
    char szBase[1024];
    std::snprintf(szBase, sizeof szBase, "%s,%s", vexo::passwd::kVexoPolicyRdn,
                  pHost->szBaseDN ? pHost->szBaseDN : "");
    search.request.szBase = szBase;
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    if (search.Start(pHost) < 0) {
        VEXO_LOG_ERR("%s:%d Init Search failed");
        return -1;
    }
    if (search.Next() != 1) {
        VEXO_LOG_ERR("%s:%d Get Result failed");
        return -1;
    }
    return vexo::passwd::ReadFlag(search.First("pwdVexoExpireChange")) ? 0 : -1;
}

// Builds the joined directory's host; false (logged) when not joined or
// the host cannot be built completely.
bool JoinedHost(vexo::HostRecord &bound) {
    if (VEXOLDAPIsBinded(0) != 1) {
        VEXO_LOG_ERR("%s:%d LDAP is not binded");
        return false;
    }
    if (vexo::HostInitByBindConfig(&bound.host) <= 0) {
        VEXO_LOG_ERR("%s:%d Get bind info failed");
        return false;
    }
    return true;
}

int IsAllowedChangePwd() {
    vexo::HostRecord bound;
    if (!JoinedHost(bound)) return -1;
    if (bound.host.nServerType != LDAP_SERVER_TYPE_VEXO) return -1;
    return PwdExpireChangeAllowed(&bound.host);
}

// Marks the user's password for reset, bound with the appliance's identity.
void WriteResetMark(VEXOLDAP_HOST *pHost, const char *szUserDN) {
    VEXOLDAP_LDIF ldif;
    int ret = -1;
    if (vexo::LdifInit(&ldif, NULL) == 0) {
        vexo::LdifAttr(&ldif, "dn", "%s", szUserDN);
        vexo::LdifAttr(&ldif, "changetype", "%s", "modify");
        vexo::LdifAttr(&ldif, "replace", "%s", "pwdReset");
        vexo::LdifAttr(&ldif, "pwdReset", "%s", "TRUE");
        vexo::LdifClose(&ldif);
        ret = vexo::Modify(pHost, &ldif, 0);
    }
    if (ret < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPModify failed to cnonfig policy. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        VEXO_LOG_ERR("%s:%d Pwd expired and try force reset pwd");
    }
}

int UserSetPwd(const char *szUsername, const char *szOldPwd, const char *szNewPwd) {
    vexo::HostRecord bound;
    if (!JoinedHost(bound)) return -1;
    VEXOLDAP_HOST *pHost = &bound.host;

    // A name given with a domain part is looked up by the part before the "@".
    char szName[1024];
    std::snprintf(szName, sizeof szName, "%s", szUsername);
    if (char *at = std::strchr(szName, '@')) *at = '\0';

    char szUserDN[1024] = "";
    if (vexo::BrowserGetDNByUserUID(pHost, szName, szUserDN, sizeof szUserDN, NULL) != 1) {
        VEXO_LOG_ERR("%s:%d Can't get User DN[%s]", szUsername);
        return -1;
    }

    if (pHost->nServerType == LDAP_SERVER_TYPE_VEXO) {
        // Changes go to the provider; a consumer only answers reads.
        char szAddr[1024] = "";
        if (vexo::BrowserServerAddrGetByHost(pHost, szAddr, sizeof szAddr) != 0) {
            VEXO_LOG_ERR("%s:%d Can't get Real Server Address");
        } else if (szAddr[0] != '\0' && std::strcmp(szAddr, "localhost") != 0) {
            if (vexo::HostSet(pHost, LDAP_HOST_ATTR_URI, szAddr) < 0) return -1;
        }
        if (PwdExpireChangeAllowed(pHost) == 0) WriteResetMark(pHost, szUserDN);
    }

    // Bound as the user with the old password.
    if (vexo::HostSet(pHost, LDAP_HOST_ATTR_BIND_DN, szUserDN) < 0 ||
        vexo::HostSet(pHost, LDAP_HOST_ATTR_BIND_PW, szOldPwd) < 0)
        return -1;
    const int r = vexo::Passwd(pHost, szUserDN, szNewPwd);
    if (r != 0) {
        VEXO_LOG_ERR("%s:%d User[%s] change pwd failed[%d]", szUsername, r);
        // The tool's status for "can't contact LDAP server" (-1): the change
        // was sent nowhere else, so nothing changed on any server.
        if (r == kServerDown) VEXO_LOG_ERR("%s:%d Can't contact the provider [%s]; nothing changed", pHost->szUri);
        return r;
    }

    // The password has just changed: the Samba half binds with the new one.
    if (vexo::HostSet(pHost, LDAP_HOST_ATTR_BIND_PW, szNewPwd) < 0) return -1;
    // The update tells the code it stored itself; the call leaves that code
    // (0 after a success) as its library error, not one an earlier search of
    // this call left (the server type probe leaves 32 on every directory of
    // another make).
    const vexo::SambaOutcome samba = vexo::SambaPasswd(pHost, szNewPwd);
    vexo::ErrSet(samba.error);
    if (samba.rc == 0) return 0;
    VEXO_LOG_ERR("%s:%d User[%s] change NT-pwd failed[%d]", szUsername, samba.error);
    return samba.error != 0 ? samba.error : -1;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPIsAllowedChangePwd(void) {
    return vexo::NoThrow(-1, [] { return IsAllowedChangePwd(); });
}

VEXOLDAP_API int VEXOLDAPUserSetPwd(const char *szUsername, const char *szOldPwd, const char *szNewPwd) {
    VEXO_CHECK(((void *)0) != szUsername);
    VEXO_CHECK(((void *)0) != szOldPwd);
    VEXO_CHECK(NULL != szNewPwd);
    return vexo::NoThrow(-1, [&] { return UserSetPwd(szUsername, szOldPwd, szNewPwd); });
}

}  // extern "C"
