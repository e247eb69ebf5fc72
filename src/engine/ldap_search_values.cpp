// Search conveniences: values of one attribute, DN and value of every entry,
// the value at a DN.
#include <cstdio>
#include <cstring>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/sz_list.h"
#include "vexoldap.h"

namespace {

// Gathers attribute values from searches into lists or a buffer the caller supplies. Each list
// search empties the caller's lists, swaps in its own attribute list on a copy of the request, and
// runs SearchResultGet with a context struct and a handler. The handler steers that loop by its
// return: 0 asks for the next entry, a positive value stops with success, a negative one stops
// with failure. SearchGetValueByDN builds on SearchMultiValue and keeps the first value.
struct MultiValueContext {
    const char *szAttr;
    KELBSzList **pplistValue;
};

// When blDnOnly is set, pplistValue may be null and the handler does not touch it.
struct EachValueContext {
    const char *szAttr;
    bool blDnOnly;
    KELBSzList **pplistDN;
    KELBSzList **pplistValue;
};

// Returning 1 stops after the first entry, so the list holds the values of that entry alone,
// however many entries match.
int MultiValueHandler(const VEXOLDAP_HOST *, const VEXOLDAP_SEARCH_REQUEST *, VEXOLDAP_RESULT *pResult, void *pData) {
    auto *ctx = static_cast<MultiValueContext *>(pData);
    return vexo::ResultGetAll(pResult, ctx->szAttr, ctx->pplistValue) < 0 ? -1 : 1;
}

int EachValueHandler(const VEXOLDAP_HOST *, const VEXOLDAP_SEARCH_REQUEST *, VEXOLDAP_RESULT *pResult, void *pData) {
    auto *ctx = static_cast<EachValueContext *>(pData);
    const char *szDN = vexo::ResultGetFirst(pResult, "dn");
    // An entry without a DN is skipped, and the search goes on.
    if (!szDN) return 0;
    const char *szValue = ctx->blDnOnly ? nullptr : vexo::ResultGetFirst(pResult, ctx->szAttr);
    if (KELBCSzListPush(ctx->pplistDN, szDN) < 0) return -1;
    if (ctx->blDnOnly) return 0;
    // A missing attribute is stored as "", so index i means the same entry in both lists: values
    // a, none, c give "a", "", "c". Of several values in one entry, just the first is kept.
    if (KELBCSzListPush(ctx->pplistValue, szValue ? szValue : "") < 0) {
        KELBCSzListPop(*ctx->pplistDN);  // the lists stay parallel
        return -1;
    }
    return 0;
}

// The caller's request field by field, without its attribute list.
VEXOLDAP_SEARCH_REQUEST WorkingCopy(const VEXOLDAP_SEARCH_REQUEST &src) {
    VEXOLDAP_SEARCH_REQUEST r = src;
    // The caller's list stays the caller's; each search puts its own list here.
    r.plistAttrs = nullptr;
    return r;
}

}  // namespace

namespace vexo {

int SearchMultiValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, const char *szAttr,
                     KELBSzList **pplistValue) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != pRequest);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(((void *)0) != pplistValue);
    VEXO_CHECK(((void *)0) != *pplistValue);

    VEXOLDAP_SEARCH_REQUEST work = WorkingCopy(*pRequest);
    // Emptied before the search starts, so a failure after this point does not bring the old
    // values back.
    KELBCSzListRemoveAll(*pplistValue);
    vexo::SzList attrs(1024);
    if (!attrs || KELBCSzListPush(attrs.address(), szAttr) < 0) return -1;
    // Read after the push, which is given the address of the list pointer and so may change it.
    // The list belongs to attrs, so work is not passed to SearchRequestFree.
    work.plistAttrs = attrs.get();

    MultiValueContext ctx{szAttr, pplistValue};
    return SearchResultGet(pHost, &work, MultiValueHandler, &ctx);
}

int SearchEachValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, const char *szAttr,
                    KELBSzList **pplistDN, KELBSzList **pplistValue) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != pRequest);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(((void *)0) != pplistDN);
    VEXO_CHECK(((void *)0) != *pplistDN);
    // The comparison is case-sensitive: "DN" is handled as an ordinary attribute and needs a value
    // list.
    const bool blDnOnly = std::strcmp(szAttr, "dn") == 0;
    if (!blDnOnly) {
        VEXO_CHECK(((void *)0) != pplistValue);
        VEXO_CHECK(((void *)0) != *pplistValue);
    }

    VEXOLDAP_SEARCH_REQUEST work = WorkingCopy(*pRequest);
    KELBCSzListRemoveAll(*pplistDN);
    // With "dn" a value list is optional, but one that is given is still emptied and stays empty.
    if (pplistValue && *pplistValue) KELBCSzListRemoveAll(*pplistValue);
    vexo::SzList attrs(1024);
    // Asked for in both modes, because the handler drops entries that have no "dn".
    if (!attrs || KELBCSzListPush(attrs.address(), "dn") < 0) return -1;
    if (!blDnOnly && KELBCSzListPush(attrs.address(), szAttr) < 0) return -1;
    work.plistAttrs = attrs.get();

    EachValueContext ctx{szAttr, blDnOnly, pplistDN, pplistValue};
    return SearchResultGet(pHost, &work, EachValueHandler, &ctx);
}

// Returns the number of values at the DN, or -1 on failure, in which case szValue is not written.
// Three values return 3 with the first in the buffer; none returns 0 with "".
int SearchGetValueByDN(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter, const char *szAttr,
                       char *szValue, size_t cbValue) {
    // Some callers pass their own caller's host on unchecked.
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != szDN);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(((void *)0) != szValue);
    VEXO_CHECK(0 < cbValue);

    VEXOLDAP_SEARCH_REQUEST request{};
    if (SearchRequestInit(&request, 1) < 0) return -1;
    request.szBase = szDN;
    request.blAbsoluteBase = 1;
    if (szFilter) request.szFilter = szFilter;
    int ret = -1;
    vexo::SzList values(1024);
    if (KELBCSzListPush(&request.plistAttrs, szAttr) == 0 && values &&
        SearchMultiValue(pHost, &request, szAttr, values.address()) == 0) {
        // Cuts a long value to fit without reporting it: "admin" with cbValue 4 becomes "adm", and
        // the return is still the count of values, not a length.
        std::snprintf(szValue, cbValue, "%s", values.size() > 0 ? values.at(0) : "");
        ret = values.size();
    }
    SearchRequestFree(&request);
    return ret;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPSearchMultiValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                          const char *szAttr, KELBSzList **pplistValue) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::SearchMultiValue(pHost, pRequest, szAttr, pplistValue);
}

VEXOLDAP_API int VEXOLDAPSearchEachValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         const char *szAttr, KELBSzList **pplistDN, KELBSzList **pplistValue) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::SearchEachValue(pHost, pRequest, szAttr, pplistDN, pplistValue);
}

VEXOLDAP_API int VEXOLDAPSearchGetValueByDN(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter,
                                            const char *szAttr, char *szValue, size_t cbValue) {
    return vexo::SearchGetValueByDN(pHost, szDN, szFilter, szAttr, szValue, cbValue);
}

}  // extern "C"
