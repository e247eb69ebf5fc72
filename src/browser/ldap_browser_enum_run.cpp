// The search loop shared by the user and group enumerations.
#include "browser/ldap_browser_enum_run.h"

#include <cstdio>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/search_start.h"
#include "foundation/vexo_log.h"

namespace vexo {
namespace {

// Runs one paged search for an enumeration and collects DNs, and UIDs if wanted, into the caller's
// lists. EnumRun turns the spec into a request, walks the entries, charges the budget if there is
// one, and hands the values to Append, which treats an absent list as success so that entries are
// still counted. EnumNumberFilter prepares the filter text for callers that select by number.
bool Append(KELBSzList **ppList, const char *sz) {
    if (!ppList || !*ppList) return true;
    if (KELBCSzListPush(ppList, sz) == 0) return true;
    VEXO_LOG_ERR("%s:%d KELBCSzListPush failed. [%s] [0x%04X %s:%d]", sz, VEXO_CORE_ERR_ARGS);
    return false;
}

}  // namespace

int EnumRun(const VEXOLDAP_HOST *pHost, const EnumSpec &spec, KELBSzList **ppDNList, KELBSzList **ppUIDList) {
    return EnumRun(pHost, spec, ppDNList, ppUIDList, nullptr);
}

int EnumRun(const VEXOLDAP_HOST *pHost, const EnumSpec &spec, KELBSzList **ppDNList, KELBSzList **ppUIDList,
            ListingBudget *pBudget) {
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    request.szFilter = spec.szFilter;
    request.plistAttrs = KELBCSzListAlloc(1024);
    bool ok = request.plistAttrs != nullptr;
    // Once one push fails, ok stays false and the remaining names are skipped.
    for (const char *szAttr : spec.attrs) ok = ok && KELBCSzListPush(&request.plistAttrs, szAttr) == 0;
    if (!ok) {
        vexo::SearchRequestFree(&request);
        return -1;
    }

    int count = -1;
    if (SearchStart(pHost, &request, &result, SearchPageSize()) == 0) {
        int n = 0;
        int next;
        while ((next = vexo::SearchGetNext(&request, &result)) == 1) {
            const char *szDN = vexo::ResultGetFirst(&result, "dn");
            if (!szDN) continue;
            const char *szUid = nullptr;
            if (spec.blWithUid) {
                szUid = vexo::ResultGetFirst(&result, "uid");
                // Skipped before anything is appended, so a DN never enters its list without the
                // UID that belongs to it.
                if (!szUid) continue;
            }
            // Only text that will really be stored is charged: a list that is not given costs
            // nothing.
            if (pBudget && ((ppDNList && *ppDNList && !pBudget->Take(szDN)) ||
                            (spec.blWithUid && ppUIDList && *ppUIDList && !pBudget->Take(szUid)))) {
                // -2 marks a stop made here, so that the message for a failed read (-1) is not
                // logged below; count stays -1 either way.
                next = -2;
                break;
            }
            if (!Append(ppDNList, szDN) || (spec.blWithUid && !Append(ppUIDList, szUid))) {
                next = -2;
                break;
            }
            ++n;
        }
        if (next == 0)
            count = n;
        else if (next == -1)
            VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed");
    }
    vexo::SearchFree(&request, &result);
    return count;
}

void EnumNumberFilter(char *szFilter, size_t cbFilter, const char *szClass, const char *szAttr, uint32_t nNumber) {
    // The format adds the parentheses, so szClass comes without them: "objectClass=posixGroup",
    // "gidNumber" and 500 give "(&(objectClass=posixGroup)(gidNumber=500))".
    std::snprintf(szFilter, cbFilter, "(&(%s)(%s=%lu))", szClass, szAttr, static_cast<unsigned long>(nNumber));
}

}  // namespace vexo
