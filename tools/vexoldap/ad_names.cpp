// Active Directory's names for the tool's searches; see ad_names.h.
#include "ad_names.h"

#include <strings.h>

#include <string>

#include "cli.h"

namespace vexocli::ad {

// Tells Active Directory apart by its root entry and supplies the filter test and request rewrite
// for a search in its terms; the three helpers keep no state and can be called independently.
bool IsActiveDirectory(const VEXOLDAP_HOST *pHost) {
    if (!pHost || !pHost->szUri) return false;
    VEXOLDAP_RESULT root{};
    if (VEXOLDAPResultInit(&root) < 0) return false;
    ResetErrors();
    const bool ad = VEXOLDAPBrowserRootDSEGet(pHost, &root) == 1 && VEXOLDAPBrowserRootDSEIsAD(&root) == 1;
    VEXOLDAPResultFree(&root);
    ResetErrors();
    return ad;
}

bool IsStandardFilter(const char *szFilter, const char *standard) {
    if (!szFilter) return true;
    const std::string f = szFilter, s = standard;
    // Either side may carry the parentheses, so "objectClass=posixAccount" and
    // "(objectClass=posixAccount)" match in both directions; a difference in case or spacing does
    // not.
    return f == s || f == "(" + s + ")" || "(" + f + ")" == s;
}

bool UseAdUsers(VEXOLDAP_SEARCH_REQUEST *pRequest) {
    pRequest->szFilter = kUserFilter;
    // The filter is already replaced when this push fails, so a false return leaves a changed
    // request.
    return KELBCSzListPush(&pRequest->plistAttrs, kUserName) >= 0;
}

}  // namespace vexocli::ad
