// Finishing an owed Samba and shadow half: bound as the user with the
// recorded new password, the same modify the change would have made.
#include <cstring>
#include <string>

#include "browser/browser_calls.h"
#include "engine/host_record.h"
#include "engine/ldap_host.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_log.h"
#include "passwd/passwd_calls.h"
#include "passwd/passwd_complete.h"
#include "passwd/passwd_target.h"

namespace vexo::passwd {

bool IsDefiniteRefusal(int e) {
    switch (e) {
    case 16:  // noSuchAttribute
    case 17:  // undefinedAttributeType
    case 19:  // constraintViolation
    case 21:  // invalidAttributeSyntax
    case 32:  // noSuchObject
    case 34:  // invalidDNSyntax
    case 50:  // insufficientAccessRights
    case 53:  // unwillingToPerform
    case 64:  // namingViolation
    case 65:  // objectClassViolation
    case 67:  // notAllowedOnRDN
    case 69:  // objectClassModsProhibited
        return true;
    default:
        return false;
    }
}

namespace {

// True when the entry's shadowLastChange already holds the day of the change.
bool ShadowAlreadyFollowed(const VEXOLDAP_HOST *pHost, const Pending &pending) {
    vexo::ScopedSearch search;
    search.request.szBase = pending.dn.c_str();
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    search.request.szFilter = "(objectClass=*)";
    if (!search.SetAttrs({"shadowLastChange"}) || search.Start(pHost) < 0 || search.Next() != 1) return false;
    const char *value = search.First("shadowLastChange");
    return value && std::to_string(static_cast<long long>(pending.when / 86400)) == value;
}

}  // namespace

Completion WriteOwedHalf(const VEXOLDAP_HOST *pHost, const Pending &pending, bool recorded) {
    vexo::HostRecord user;
    if (vexo::HostClone(&user.host, pHost) < 0 ||
        vexo::HostSet(&user.host, LDAP_HOST_ATTR_BIND_DN, pending.dn.c_str()) < 0 ||
        vexo::HostSet(&user.host, LDAP_HOST_ATTR_BIND_PW, pending.password.c_str()) < 0)
        return Completion::kOwed;
    const vexo::SambaOutcome samba =
        vexo::SambaPasswdParts(&user.host, pending.password.c_str(), pending.parts, pending.when);
    if (samba.rc == 0) {
        if (recorded) vexo::passwd::DropPending(pending.dn, &pending);
        return Completion::kCompleted;
    }
    if (samba.error == 49) {
        // The recorded password is not the entry's: the change never landed
        // (or a later one replaced it). Nothing is owed.
        if (recorded) vexo::passwd::DropPending(pending.dn, &pending);
        VEXO_LOG_ERR("%s:%d The recorded password change of [%s] never reached the directory; nothing is owed",
                     pending.dn.c_str());
        return Completion::kNeverLanded;
    }
    if (samba.error == 50 && !pending.parts.samba && ShadowAlreadyFollowed(&user.host, pending)) {
        // The server keeps shadowLastChange itself (389 Directory Server
        // does for shadowAccount entries) and lets no user write it.
        if (recorded) vexo::passwd::DropPending(pending.dn, &pending);
        if (vexo::DebugEnabled())
            VEXO_LOG_DEBUG("%s:%d The directory keeps shadowLastChange of [%s] itself", pending.dn.c_str());
        vexo::ErrSet(0);
        return Completion::kCompleted;
    }
    if (IsDefiniteRefusal(samba.error)) {
        if (recorded) vexo::passwd::DropPending(pending.dn, &pending);
        VEXO_LOG_ERR(
            "%s:%d The directory refused the Samba and shadow half of [%s]'s new password (%d); the "
            "password changed without it",
            pending.dn.c_str(), samba.error);
        return Completion::kRefused;
    }
    return Completion::kOwed;
}

Completion CompletePending(const VEXOLDAP_HOST *pHost, const std::string &dn) {
    Pending pending;
    const int found = vexo::passwd::LoadPending(dn, &pending);
    if (found == 0) return Completion::kNothingOwed;
    if (found < 0) return Completion::kOwed;
    const Completion c = WriteOwedHalf(pHost, pending, true);
    if (c == Completion::kCompleted)
        VEXO_LOG_ERR("%s:%d Completed the owed Samba and shadow half of [%s]'s password change", dn.c_str());
    else if (c == Completion::kOwed)
        VEXO_LOG_ERR("%s:%d The Samba and shadow half of [%s]'s password change is still owed", dn.c_str());
    return c;
}

void SettleOwedChange(const VEXOLDAP_HOST *pHost, const char *szName) {
    if (vexo::passwd::PendingDNs().empty()) return;
    const unsigned stores = vexo::LibraryErrorStores();
    const int saved = vexo::ErrGet();
    vexo::HostRecord host;
    std::string dn;
    Parts parts;
    if (vexo::HostClone(&host.host, pHost) == 0 && vexo::passwd::FindUser(&host.host, szName, &dn, &parts) == 1) {
        Pending probe;
        if (vexo::passwd::LoadPending(dn, &probe) != 0) {
            if (host.host.nServerType == LDAP_SERVER_TYPE_VEXO) {
                char szAddr[1024] = "";
                if (vexo::BrowserServerAddrGetByHost(&host.host, szAddr, sizeof szAddr) == 0 && szAddr[0] != '\0' &&
                    std::strcmp(szAddr, "localhost") != 0)
                    vexo::HostSet(&host.host, LDAP_HOST_ATTR_URI, szAddr);
            }
            (void)CompletePending(&host.host, dn);
        }
    }
    // The login check's own outcome is not this step's.
    if (vexo::LibraryErrorStores() != stores) vexo::ErrSet(saved);
}

}  // namespace vexo::passwd
