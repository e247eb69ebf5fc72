// The object classes of one entry as schema flags.
#include <strings.h>

#include "engine/ldap_result.h"
#include "engine/ldap_schema_classes.h"
#include "engine/ldap_search.h"
#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace {

// Turns the objectClass values found at one DN into bits of a schema mask. SearchObjectClasses
// clears the caller's mask, asks for just that attribute and passes the mask through
// SearchResultGet to the handler, which sets a bit for each value it finds in kSchemaClassNames.
int ObjectClassesHandler(const VEXOLDAP_HOST *, const VEXOLDAP_SEARCH_REQUEST *, VEXOLDAP_RESULT *pResult,
                         void *pData) {
    auto *pSchema = static_cast<VEXOLDAP_SCHEMA *>(pData);
    int n = vexo::ResultGetAttrCount(pResult);
    for (int i = 0; i < n; ++i) {
        const char *szValue = nullptr;
        const char *szName = vexo::ResultGetAt(pResult, i, &szValue);
        if (!szName || !szValue || strcasecmp(szName, "objectClass") != 0) continue;
        for (int bit = 0; bit < vexo::kSchemaClassCount; ++bit) {
            // The bit is the name's position in the table: a match at index 3 ORs in 1 << 3 = 8.
            // Unlisted classes set nothing.
            if (strcasecmp(szValue, vexo::kSchemaClassNames[bit]) == 0) *pSchema |= VEXOLDAP_SCHEMA(1) << bit;
        }
    }
    // A positive return ends SearchResultGet's loop with 0, so only the first entry delivered
    // counts.
    return 1;
}

}  // namespace

namespace vexo {

int SearchObjectClasses(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter, VEXOLDAP_SCHEMA *pSchema) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != szDN);
    VEXO_CHECK(NULL != pSchema);

    VEXOLDAP_SEARCH_REQUEST request{};
    if (SearchRequestInit(&request, 1) < 0) return -1;
    *pSchema = 0;
    request.szBase = szDN;
    request.blAbsoluteBase = 1;
    if (szFilter) request.szFilter = szFilter;
    // Stays -1 when the push fails. A search that delivers no entry returns 0 with the mask still
    // 0.
    int ret = -1;
    if (KELBCSzListPush(&request.plistAttrs, "objectClass") == 0)
        ret = SearchResultGet(pHost, &request, ObjectClassesHandler, pSchema);
    SearchRequestFree(&request);
    return ret;
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPSearchObjectClasses(const VEXOLDAP_HOST *pHost, const char *szDN,
                                                        const char *szFilter, VEXOLDAP_SCHEMA *pSchema) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::SearchObjectClasses(pHost, szDN, szFilter, pSchema);
}
