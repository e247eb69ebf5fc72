// The shared loop of the user and group enumerations.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "browser/listing_budget.h"
#include "vexoldap.h"

namespace vexo {

// One enumeration: a filter, the attributes asked for, and whether an entry
// also needs a "uid" (which then goes to the second list).
struct EnumSpec {
    const char *szFilter;
    std::initializer_list<const char *> attrs;
    bool blWithUid;
};

// Runs the search below the host's base DN and appends each entry's DN to
// *ppDNList and, with blWithUid, its first "uid" to *ppUIDList (each only
// when the address and the list are given). The number of entries taken, or -1.
int EnumRun(const VEXOLDAP_HOST *pHost, const EnumSpec &spec, KELBSzList **ppDNList, KELBSzList **ppUIDList);
// The same, counting what is appended against *pBudget: -1 (the search
// stopped) once the listing holds more than its bound.
int EnumRun(const VEXOLDAP_HOST *pHost, const EnumSpec &spec, KELBSzList **ppDNList, KELBSzList **ppUIDList,
            ListingBudget *pBudget);

// "(&(%s)(%s=%lu))" of a class filter, a number attribute and the number.
void EnumNumberFilter(char *szFilter, size_t cbFilter, const char *szClass, const char *szAttr, uint32_t nNumber);

}  // namespace vexo
