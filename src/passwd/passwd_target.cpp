// The user's entry and the server's way of taking a new password, read once
// before a password change writes anything.
#include <strings.h>

#include <string>

#include "browser/browser_util.h"
#include "engine/ldap_result.h"
#include "engine/scoped_search.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_log.h"
#include "internal/filter_escape.h"
#include "passwd/passwd_target.h"

namespace {

// Compared as text with the supportedExtension values of the root DSE in ServerChangeWay, so it
// must stay in dotted form.
constexpr const char *kPasswordModifyOid = "1.3.6.1.4.1.4203.1.11.1";
constexpr const char *kActiveDirectoryOid = "1.2.840.113556.1.4.800";

// A null on either side is no match, so an attribute or value that was never filled can be passed
// straight in. Case is ignored, as LDAP does for attribute and object class names.
bool Is(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

namespace vexo::passwd {

namespace {

// The entries szClass names with uid szName: their count (1 with the DN and
// parts filled), or -1 when the search failed.
int FindByClass(const VEXOLDAP_HOST *pHost, const char *szClass, const char *szName, std::string *dn, Parts *parts) {
    vexo::ScopedSearch search;
    // Kept in a named string because the request takes only its c_str() pointer; a temporary would
    // be gone before the search runs.
    const std::string filter =
        vexo::CutFilter(std::string("(&(objectClass=") + szClass + ")" + vexo::EqualityFilter("uid", szName) + ")");
    search.request.szFilter = filter.c_str();
    if (!search.SetAttrs({"objectClass"})) return -1;
    if (search.StartPaged(pHost) < 0) return -1;
    int found = 0;
    int rc;
    while ((rc = search.Next()) == 1) {
        const char *szDN = search.First("dn");
        // An entry that comes without a DN is not counted, since a caller could not address it.
        if (!szDN) continue;
        // Further matches are only counted: dn and parts stay those of the first. The loop still
        // runs to its end, so that rc shows whether the search finished or failed.
        if (++found > 1) continue;
        *dn = szDN;
        *parts = Parts{};
        const int n = vexo::ResultGetAttrCount(&search.result);
        for (int i = 0; i < n; ++i) {
            const char *value = nullptr;
            const char *attr = vexo::ResultGetAt(&search.result, i, &value);
            // Each objectClass value is tested by itself, so one entry can set both samba and
            // shadow.
            if (!Is(attr, "objectClass")) continue;
            if (Is(value, "sambaSamAccount")) parts->samba = true;
            if (Is(value, "shadowAccount")) parts->shadow = true;
        }
    }
    // A failure after a match still gives -1, although dn and parts are already filled by then.
    // Callers may rely on them only when the result is 1.
    return rc < 0 ? -1 : found;
}

}  // namespace

int FindUser(const VEXOLDAP_HOST *pHost, const char *szName, std::string *dn, Parts *parts) {
    // Only a clean count of 0 leads to the second search. A failed search (-1) or two posixAccount
    // entries are not tried again under the other class.
    int found = FindByClass(pHost, "posixAccount", szName, dn, parts);
    // Active Directory's RFC 2307 accounts carry uid on objectClass user,
    // without posixAccount.
    if (found == 0) found = FindByClass(pHost, "user", szName, dn, parts);
    return found > 1 ? -1 : found;
}

ChangeWay ServerChangeWay(const VEXOLDAP_HOST *pHost) {
    vexo::ScopedSearch search;
    // An empty base read with scope base is the root DSE, the entry in which an LDAP server
    // describes itself.
    search.request.szBase = "";
    search.request.blAbsoluteBase = 1;
    search.request.szScope = "base";
    search.request.szFilter = "(objectClass=*)";
    if (!search.SetAttrs({"supportedExtension", "supportedCapabilities", "forestFunctionality"})) {
        return ChangeWay::kExtendedOperation;
    }
    if (search.Start(pHost) < 0 || search.Next() != 1) {
        const int e = vexo::ErrGet();
        // Only a timeout stops the change. Any other failure, or a root DSE that yields no entry,
        // falls through to the extended operation.
        if (e == LDAP_ERR_TIMED_OUT) return ChangeWay::kNoAnswer;
        return ChangeWay::kExtendedOperation;  // nothing known: the operation tells
    }
    bool extension = false, ad = false;
    const int n = vexo::ResultGetAttrCount(&search.result);
    for (int i = 0; i < n; ++i) {
        const char *value = nullptr;
        const char *attr = vexo::ResultGetAt(&search.result, i, &value);
        if (Is(attr, "supportedExtension") && Is(value, kPasswordModifyOid)) extension = true;
        // The presence of forestFunctionality is enough, whatever its value.
        if (Is(attr, "forestFunctionality")) ad = true;
        if (Is(attr, "supportedCapabilities") && Is(value, kActiveDirectoryOid)) ad = true;
    }
    // The extension wins: a server that shows the Active Directory marks and also names the
    // extended operation gets kExtendedOperation. With neither found, the answer is the same.
    return !extension && ad ? ChangeWay::kUnicodePwd : ChangeWay::kExtendedOperation;
}

bool StopsBeforeSending(const VEXOLDAP_HOST *pHost, const char *szUserDN) {
    // With any TLS mode set, the root DSE is not read at all, so this check costs no extra search
    // there.
    if (pHost->nSSLType != LDAP_SSL_NONE) return false;
    switch (ServerChangeWay(pHost)) {
    case ChangeWay::kNoAnswer:
        VEXO_LOG_ERR("%s:%d Failed to set password for %s: the server does not answer", szUserDN);
        return true;
    case ChangeWay::kUnicodePwd:
        VEXO_LOG_ERR(
            "%s:%d Active Directory takes a new password only over TLS (ldaps or StartTLS); nothing was "
            "sent for %s",
            szUserDN);
        vexo::ErrSet(LDAP_ERR_PASSWD_NEEDS_TLS);
        return true;
    case ChangeWay::kExtendedOperation:
        break;
    }
    return false;
}

}  // namespace vexo::passwd
