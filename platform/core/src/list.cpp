// String lists: one allocation, item array at its end.
#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "kelbc_list.h"

#include <cstdlib>
#include <cstring>

namespace {

// Size of the one block that holds the header and nSize item pointers; the strings themselves are
// allocated separately.
size_t Bytes(int nSize) { return sizeof(KELBSzList) + sizeof(char *) * static_cast<size_t>(nSize); }

// Makes room for at least nNeed items; may move the list.
int Reserve(KELBSzList **ppList, int nNeed) {
    KELBSzList *p = *ppList;
    if (nNeed <= p->nSize) return 0;
    // Doubling keeps repeated pushes cheap: a capacity of 4 grows to 8 when 5 are needed, but
    // straight to 20 when 20 are.
    long grown = static_cast<long>(p->nSize) * 2;
    if (grown < nNeed) grown = nNeed;
    // The limit keeps the capacity within int for the casts below.
    if (grown > 0x3fffffff) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    // A failed realloc leaves the old block intact, and *ppList is not changed until it succeeds,
    // so the caller's list survives.
    auto *q = KELBCFaultHit(KELBC_FAULT_ALLOC)
                  ? nullptr
                  : static_cast<KELBSzList *>(std::realloc(p, Bytes(static_cast<int>(grown))));
    if (!q) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    q->nSize = static_cast<int>(grown);
    *ppList = q;
    return 0;
}

// The copy comes from strdup and must be released with std::free, as the removing functions do.
char *Copy(const char *sz) {
    char *c = KELBCFaultHit(KELBC_FAULT_ALLOC) ? nullptr : strdup(sz);
    if (!c) KELBC_ERR_SET(KELBC_ERR_ALLOC);
    return c;
}

bool ValidArgs(KELBSzList **ppList, const char *sz) {
    if (!ppList || !*ppList || !sz) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return false;
    }
    return true;
}

// Extends the list with "" items until it holds nCount items.
int FillTo(KELBSzList **ppList, int nCount) {
    // Reserving the full count first means the loop needs no further growth, and p stays valid
    // throughout.
    if (Reserve(ppList, nCount) < 0) return -1;
    KELBSzList *p = *ppList;
    while (p->nItem < nCount) {
        char *c = Copy("");
        if (!c) return -1;
        // The count rises with each stored string, so a failed copy later on still leaves a list
        // that can be used and freed.
        p->rgszItem[p->nItem++] = c;
    }
    return 0;
}

}  // namespace

// Slots from nItem up to nSize are left uninitialised; code must not read them before storing an
// item there.
extern "C" KELBSzList *KELBCSzListAlloc(int nSize) {
    if (nSize < 1) nSize = 1;
    auto *p = KELBCFaultHit(KELBC_FAULT_ALLOC) ? nullptr : static_cast<KELBSzList *>(std::malloc(Bytes(nSize)));
    if (!p) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    p->nSize = nSize;
    p->nItem = 0;
    return p;
}

extern "C" void KELBCSzListFree(KELBSzList *pList) {
    if (!pList) return;
    for (int i = 0; i < pList->nItem; ++i) std::free(pList->rgszItem[i]);
    std::free(pList);
}

// The string is copied before the list grows, so the copy has to be freed if growth fails. On
// success the list owns it.
extern "C" int KELBCSzListPush(KELBSzList **ppList, const char *sz) {
    if (!ValidArgs(ppList, sz)) return -1;
    if (KELBCFaultHit(KELBC_FAULT_LIST_APPEND)) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    char *c = Copy(sz);
    if (!c) return -1;
    if (Reserve(ppList, (*ppList)->nItem + 1) < 0) {
        std::free(c);
        return -1;
    }
    KELBSzList *p = *ppList;
    p->rgszItem[p->nItem++] = c;
    return 0;
}

// An index past the end is reached by padding: inserting "x" at 3 into a list of one item gives
// that item, "", "" and "x".
extern "C" int KELBCSzListInsert(KELBSzList **ppList, int index, const char *sz) {
    if (!ValidArgs(ppList, sz) || index < 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    if (index >= (*ppList)->nItem) {
        if (FillTo(ppList, index) < 0) return -1;
        return KELBCSzListPush(ppList, sz);
    }
    char *c = Copy(sz);
    if (!c) return -1;
    if (Reserve(ppList, (*ppList)->nItem + 1) < 0) {
        std::free(c);
        return -1;
    }
    KELBSzList *p = *ppList;
    // Opens a gap by moving nItem - index pointers: 2 of them when inserting at 1 into 3 items.
    // The ranges overlap, hence memmove.
    std::memmove(&p->rgszItem[index + 1], &p->rgszItem[index], sizeof(char *) * static_cast<size_t>(p->nItem - index));
    p->rgszItem[index] = c;
    ++p->nItem;
    return 0;
}

extern "C" int KELBCSzListSet(KELBSzList **ppList, int index, const char *sz) {
    if (!ValidArgs(ppList, sz) || index < 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    // Setting past the end falls back to inserting, with the same padding by empty strings.
    if (index >= (*ppList)->nItem) return KELBCSzListInsert(ppList, index, sz);
    // Copied before the old item is freed, so sz may be that very item, and a failed copy leaves
    // it in place.
    char *c = Copy(sz);
    if (!c) return -1;
    KELBSzList *p = *ppList;
    std::free(p->rgszItem[index]);
    p->rgszItem[index] = c;
    return 0;
}

// The pointer stays owned by the list and is valid until that item is replaced or removed. An
// index out of range gives null without recording an error.
extern "C" const char *KELBCSzListGet(const KELBSzList *pList, int index) {
    if (!pList || index < 0 || index >= pList->nItem) return nullptr;
    return pList->rgszItem[index];
}

extern "C" int KELBCSzListRemove(KELBSzList *pList, int index) {
    if (!pList || index < 0 || index >= pList->nItem) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    std::free(pList->rgszItem[index]);
    // Closes the gap: removing index 1 of 3 moves one pointer, and removing the last item moves
    // none. The capacity stays as it was.
    std::memmove(&pList->rgszItem[index], &pList->rgszItem[index + 1],
                 sizeof(char *) * static_cast<size_t>(pList->nItem - index - 1));
    --pList->nItem;
    return 0;
}

extern "C" int KELBCSzListPop(KELBSzList *pList) {
    if (!pList || pList->nItem == 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    return KELBCSzListRemove(pList, pList->nItem - 1);
}

// Frees the strings but keeps the block and its capacity, so the list can be refilled without
// growing again.
extern "C" int KELBCSzListRemoveAll(KELBSzList *pList) {
    if (!pList) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    for (int i = 0; i < pList->nItem; ++i) std::free(pList->rgszItem[i]);
    pList->nItem = 0;
    return 0;
}
