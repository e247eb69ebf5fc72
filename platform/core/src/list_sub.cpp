// List difference: drops from a list every item that a second list holds.
#include "kelbc_error.h"
#include "kelbc_list.h"

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_set>

namespace {

unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

struct NoCaseHash {
    size_t operator()(std::string_view s) const noexcept {
        size_t h = 1469598103934665603ull;  // FNV-1a over the lowered bytes
        for (unsigned char c : s) {
            h ^= Lower(c);
            h *= 1099511628211ull;
        }
        return h;
    }
};

struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
        }
        return true;
    }
};

// Builds the set of pSub's items, then compacts pList in one pass. The set
// is complete before the first item is released, so nothing changes on an
// allocation failure.
template <class Hash, class Equal>
void Subtract(KELBSzList *pList, const KELBSzList *pSub) {
    std::unordered_set<std::string_view, Hash, Equal> drop;
    drop.reserve(static_cast<size_t>(pSub->nItem));
    for (int i = 0; i < pSub->nItem; ++i) drop.emplace(pSub->rgszItem[i]);
    int kept = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        char *item = pList->rgszItem[i];
        if (drop.count(item)) {
            std::free(item);
        } else {
            pList->rgszItem[kept++] = item;
        }
    }
    pList->nItem = kept;
}

}  // namespace

extern "C" KELBSzList *KELBCSzListSub(KELBSzList *pList, const KELBSzList *pSub, int nFlags) {
    if (!pList || !pSub || (nFlags != 0 && nFlags != KELBC_LIST_SUB_NOCASE)) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return nullptr;
    }
    if (pList == pSub) {  // every item equals itself
        KELBCSzListRemoveAll(pList);
        return pList;
    }
    if (pList->nItem == 0 || pSub->nItem == 0) return pList;
    try {
        if (nFlags == KELBC_LIST_SUB_NOCASE) {
            Subtract<NoCaseHash, NoCaseEqual>(pList, pSub);
        } else {
            Subtract<std::hash<std::string_view>, std::equal_to<std::string_view>>(pList, pSub);
        }
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    return pList;
}
