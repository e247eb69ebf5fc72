// The whole password change of a directory user, and the policy switch that
// decides whether a changed password is marked for reset.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "browser/browser_calls.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"
#include "engine/ldap_host_bind_config.h"
#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "engine/ldap_search.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "passwd/ldif_apply.h"
#include "passwd/passwd_calls.h"
#include "passwd/passwd_complete.h"
#include "passwd/passwd_pending.h"
#include "passwd/passwd_target.h"
#include "passwd/passwd_values.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace {

// ldappasswd's exit status when no server could be contacted.
constexpr int kServerDown = 255;
// The result Active Directory gives the password modify operation it lacks.
constexpr int kProtocolError = 2;

// 0 when the directory's "pwdVexoExpireChange" is on, -1 when it is off or
// cannot be read.
int PwdExpireChangeAllowed(const VEXOLDAP_HOST *pHost) {
    vexo::ScopedSearch search;
    if (vexo::SearchRequestInit(&search.request, 1) < 0) {
        VEXO_LOG_ERR("%s:%d Init SearchRequest failed");
        return -1;
    }
    char szBase[1024];
    std::snprintf(szBase, sizeof szBase, "%s,%s", vexo::passwd::kVexoPolicyRdn, pHost->szBaseDN ? pHost->szBaseDN : "");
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

// Proves szPassword for szUserDN with a bind of its own (a base read of the
// entry) before anything is written for the change: 0 proven, otherwise the
// library error of the refused bind (49) or -1.
int ProveCurrentPassword(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szPassword) {
    vexo::HostRecord user;
    if (vexo::HostClone(&user.host, pHost) < 0 || vexo::HostSet(&user.host, LDAP_HOST_ATTR_BIND_DN, szUserDN) < 0 ||
        vexo::HostSet(&user.host, LDAP_HOST_ATTR_BIND_PW, szPassword) < 0)
        return -1;
    vexo::ScopedSearch search;
    search.request.szBase = szUserDN;
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    search.request.szFilter = "(objectClass=*)";
    if (!search.SetAttrs({"1.1"})) return -1;
    const unsigned stores = vexo::LibraryErrorStores();
    if (search.Start(&user.host) == 0 && search.Next() == 1) return 0;
    const int e = vexo::LibraryErrorStores() != stores ? vexo::ErrGet() : 0;
    // A bind that worked but whose read is not allowed (the policy restricts
    // an account whose password must be changed first) proves the password
    // as well; an unauthenticated bind (an empty password: 53) does not.
    if (e == 50) return 0;
    return e > 0 ? e : -1;
}

// The owed half of an earlier change of this user (a caller killed between
// the two writes, a server gone in between) is finished before a new one.
void CompleteEarlierChange(const VEXOLDAP_HOST *pHost, const std::string &dn) {
    (void)vexo::passwd::CompletePending(pHost, dn);
}

// The change through the password modify extended operation, then the
// Samba and shadow half the entry holds, bound with the new password. The
// outcome's library error is the change's own word where it has one (in
// doubt, partial, the refusal after a change that never landed, or 0).
vexo::Status ChangeByExtendedOperation(VEXOLDAP_HOST *pHost, const char *szUsername, const std::string &dn,
                                       const vexo::passwd::Parts &parts, const char *szNewPwd) {
    vexo::passwd::Pending pending;
    pending.dn = dn;
    pending.password = szNewPwd;
    pending.parts = parts;
    pending.when = std::time(nullptr);
    if (vexo::DebugEnabled()) {
        if (!parts.samba) VEXO_LOG_DEBUG("%s:%d [%s] is no sambaSamAccount: no Samba hashes written", dn.c_str());
        if (!parts.shadow) VEXO_LOG_DEBUG("%s:%d [%s] is no shadowAccount: no shadowLastChange written", dn.c_str());
    }
    // What the second write needs is on disk before the first one starts.
    if (parts.Any()) {
        vexo::Status recorded = vexo::passwd::RecordPending(pending);
        if (recorded.Failed()) {
            VEXO_LOG_ERR("%s:%d User[%s] change pwd failed[%d]", szUsername, -1);
            return recorded;
        }
    }

    bool unsent = true;
    const int r = vexo::PasswdExtendedOperation(pHost, dn.c_str(), szNewPwd, &unsent);
    if (r == kProtocolError && vexo::passwd::ServerChangeWay(pHost) == vexo::passwd::ChangeWay::kUnicodePwd) {
        // Active Directory has no such operation (nothing changed) and keeps
        // its own hashes: one modify of unicodePwd is the whole change.
        vexo::passwd::DropPending(dn, &pending);
        VEXO_LOG_ERR("%s:%d The server has no password modify operation and is Active Directory: unicodePwd instead");
        const int u = vexo::UnicodePwdChange(pHost, dn.c_str(), szNewPwd);
        if (u != 0) VEXO_LOG_ERR("%s:%d User[%s] change pwd failed[%d]", szUsername, u);
        return u;
    }
    if (r != 0) {
        VEXO_LOG_ERR("%s:%d User[%s] change pwd failed[%d]", szUsername, r);
        const int e = vexo::ErrGet();
        // The server's own refusal, or a tool that stopped before sending
        // the change, leaves the password as it was; a connection lost, a
        // server or a tool killed while the change was out may not.
        const bool unknown =
            !unsent && (r < 0 || r == kServerDown || e == LDAP_ERR_TIMED_OUT || e == LDAP_ERR_SERVER_UNREACHABLE ||
                        e == LDAP_ERR_OUTPUT_CUT || r == 51 || r == 52 || r == 80);
        if (!parts.Any()) {
            // One write only: either password holds whole, nothing to settle.
            if (unknown) {
                VEXO_LOG_ERR("%s:%d User[%s]: whether the new password reached the directory is not known", szUsername);
                return vexo::Status(LDAP_ERR_PASSWD_IN_DOUBT).Library(LDAP_ERR_PASSWD_IN_DOUBT);
            }
            if (r == kServerDown) VEXO_LOG_ERR("%s:%d Can't contact the provider [%s]; nothing changed", pHost->szUri);
            return r;
        }
        if (!unknown) {
            // The server refused the password: nothing changed, nothing is owed.
            if (r == kServerDown) VEXO_LOG_ERR("%s:%d Can't contact the provider [%s]; nothing changed", pHost->szUri);
            vexo::passwd::DropPending(dn, &pending);
            return r;
        }
        // The operation may have landed before the connection went: the
        // record tells, by whether the new password binds.
        switch (vexo::passwd::CompletePending(pHost, dn)) {
        case vexo::passwd::Completion::kCompleted:
            return vexo::Status(0).Library(0);
        case vexo::passwd::Completion::kNeverLanded:
        case vexo::passwd::Completion::kNothingOwed:
            return vexo::Status(r).Library(r > 0 ? r : e);
        case vexo::passwd::Completion::kRefused:
            return vexo::Status(LDAP_ERR_PASSWD_PARTIAL).Library(LDAP_ERR_PASSWD_PARTIAL);
        case vexo::passwd::Completion::kOwed:
            break;
        }
        VEXO_LOG_ERR(
            "%s:%d User[%s]: whether the new password reached the directory is not known; the change is "
            "recorded and will be settled",
            szUsername);
        return vexo::Status(LDAP_ERR_PASSWD_IN_DOUBT).Library(LDAP_ERR_PASSWD_IN_DOUBT);
    }

    // The password has just changed: the Samba half binds with the new one.
    const vexo::passwd::Completion c = vexo::passwd::WriteOwedHalf(pHost, pending, parts.Any());
    if (c == vexo::passwd::Completion::kCompleted) return vexo::Status(0).Library(0);
    const int e = vexo::ErrGet();
    VEXO_LOG_ERR("%s:%d User[%s] change NT-pwd failed[%d]", szUsername, e);
    if (c == vexo::passwd::Completion::kOwed)
        VEXO_LOG_ERR(
            "%s:%d User[%s]: the new password is set; its Samba and shadow half is recorded and will be "
            "completed",
            szUsername);
    return vexo::Status(LDAP_ERR_PASSWD_PARTIAL).Library(LDAP_ERR_PASSWD_PARTIAL);
}

vexo::Status UserSetPwd(const char *szUsername, const char *szOldPwd, const char *szNewPwd) {
    vexo::HostRecord bound;
    if (!JoinedHost(bound)) return -1;
    VEXOLDAP_HOST *pHost = &bound.host;

    // A name given with a domain part is looked up by the part before the "@".
    char szName[1024];
    std::snprintf(szName, sizeof szName, "%s", szUsername);
    if (char *at = std::strchr(szName, '@')) *at = '\0';

    // One read gives the DN and the classes that decide what follows the password.
    std::string dn;
    vexo::passwd::Parts parts;
    if (vexo::passwd::FindUser(pHost, szName, &dn, &parts) != 1 || dn.size() >= 1024) {
        VEXO_LOG_ERR("%s:%d Can't get User DN[%s]", szUsername);
        return -1;
    }
    const char *szUserDN = dn.c_str();

    if (pHost->nServerType == LDAP_SERVER_TYPE_VEXO) {
        // Changes go to the provider; a consumer only answers reads.
        char szAddr[1024] = "";
        if (vexo::BrowserServerAddrGetByHost(pHost, szAddr, sizeof szAddr) != 0) {
            VEXO_LOG_ERR("%s:%d Can't get Real Server Address");
        } else if (szAddr[0] != '\0' && std::strcmp(szAddr, "localhost") != 0) {
            if (vexo::HostSet(pHost, LDAP_HOST_ATTR_URI, szAddr) < 0) return -1;
        }
    }
    // Without TLS, Active Directory is known before any password goes out.
    if (vexo::passwd::StopsBeforeSending(pHost, szUserDN)) {
        VEXO_LOG_ERR("%s:%d User[%s] change pwd failed[%d]", szUsername, -1);
        if (vexo::ErrGet() == LDAP_ERR_PASSWD_NEEDS_TLS) return LDAP_ERR_PASSWD_NEEDS_TLS;
        VEXO_LOG_ERR("%s:%d Can't contact the provider [%s]; nothing changed", pHost->szUri);
        return -1;
    }
    CompleteEarlierChange(pHost, dn);

    if (pHost->nServerType == LDAP_SERVER_TYPE_VEXO && PwdExpireChangeAllowed(pHost) == 0) {
        // The mark is written with the appliance's identity: only once the
        // user has proven the current password, so a wrong one marks nothing.
        const int proven = ProveCurrentPassword(pHost, szUserDN, szOldPwd);
        if (proven != 0) {
            VEXO_LOG_ERR("%s:%d User[%s] change pwd failed[%d]", szUsername, proven);
            return proven;
        }
        WriteResetMark(pHost, szUserDN);
    }

    // Bound as the user with the old password.
    if (vexo::HostSet(pHost, LDAP_HOST_ATTR_BIND_DN, szUserDN) < 0 ||
        vexo::HostSet(pHost, LDAP_HOST_ATTR_BIND_PW, szOldPwd) < 0)
        return -1;
    return ChangeByExtendedOperation(pHost, szUsername, dn, parts, szNewPwd);
}

vexo::Status UserSetPwdComplete(const char *szUsername) {
    vexo::HostRecord bound;
    if (!JoinedHost(bound)) return -1;
    VEXOLDAP_HOST *pHost = &bound.host;
    std::vector<std::string> dns;
    if (szUsername) {
        char szName[1024];
        std::snprintf(szName, sizeof szName, "%s", szUsername);
        if (char *at = std::strchr(szName, '@')) *at = '\0';
        std::string dn;
        vexo::passwd::Parts parts;
        if (vexo::passwd::FindUser(pHost, szName, &dn, &parts) != 1) {
            VEXO_LOG_ERR("%s:%d Can't get User DN[%s]", szUsername);
            return -1;
        }
        dns.push_back(dn);
    } else {
        dns = vexo::passwd::PendingDNs();
    }
    if (pHost->nServerType == LDAP_SERVER_TYPE_VEXO) {
        char szAddr[1024] = "";
        if (vexo::BrowserServerAddrGetByHost(pHost, szAddr, sizeof szAddr) == 0 && szAddr[0] != '\0' &&
            std::strcmp(szAddr, "localhost") != 0 && vexo::HostSet(pHost, LDAP_HOST_ATTR_URI, szAddr) < 0)
            return -1;
    }
    int ret = 0;
    for (const std::string &dn : dns) {
        const vexo::passwd::Completion c = vexo::passwd::CompletePending(pHost, dn);
        if (c == vexo::passwd::Completion::kOwed || c == vexo::passwd::Completion::kRefused) ret = -1;
    }
    return vexo::Status(ret).Library(ret == 0 ? 0 : LDAP_ERR_PASSWD_PARTIAL);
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
    return vexo::NoThrow(-1, [&] { return vexo::Publish(UserSetPwd(szUsername, szOldPwd, szNewPwd)); });
}

VEXOLDAP_API int VEXOLDAPUserSetPwdComplete(const char *szUsername) {
    return vexo::NoThrow(-1, [&] { return vexo::Publish(UserSetPwdComplete(szUsername)); });
}

}  // extern "C"
