/*
 * libvexocore: string lists.
 *
 * A list is one allocation holding its header and, at its end, the array of
 * item pointers; each item is a separately allocated copy. Growing the list
 * reallocates it, so every call that may grow it takes the address of the
 * caller's list pointer and updates it ("the list may move"). Items are
 * never NULL. Failures record a core error (0x0200 allocation, 0x0D00
 * argument) and return -1 (or NULL); the list is then unchanged.
 */
#ifndef KELBC_LIST_H
#define KELBC_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KELBSzList {
    int nSize;        /* allocated item slots */
    int nItem;        /* items in use */
    char *rgszItem[]; /* nItem strings, owned by the list */
} KELBSzList;

/* A new empty list with room for nSize items (at least 1); NULL on failure. */
KELBSzList *KELBCSzListAlloc(int nSize);
/* Releases the list and its strings; NULL is accepted. */
void KELBCSzListFree(KELBSzList *pList);
/* Appends a copy of sz. 0, or -1 (list unchanged). */
int KELBCSzListPush(KELBSzList **ppList, const char *sz);
/* Inserts a copy of sz before index; an index past the end fills the gap with "". */
int KELBCSzListInsert(KELBSzList **ppList, int index, const char *sz);
/* Replaces item index with a copy of sz; an index past the end fills the gap with "". */
int KELBCSzListSet(KELBSzList **ppList, int index, const char *sz);
/* The list's own string at index, NULL when out of range. */
const char *KELBCSzListGet(const KELBSzList *pList, int index);
/* Removes item index. 0, or -1 when out of range. */
int KELBCSzListRemove(KELBSzList *pList, int index);
/* Removes the last item. 0, or -1 when empty. */
int KELBCSzListPop(KELBSzList *pList);
/* Empties the list and keeps it. 0, or -1 for NULL. */
int KELBCSzListRemoveAll(KELBSzList *pList);

/* Flags of KELBCSzListSub. */
#define KELBC_LIST_SUB_NOCASE 1 /* compare without regard to ASCII case */

/* Removes from pList, in place, every item equal to an item of pSub (byte
 * for byte with flags 0; ASCII case ignored with KELBC_LIST_SUB_NOCASE). The
 * remaining items keep their order; pSub is not changed and may be pList
 * itself. Runs in time linear in the two lists' sizes. Returns pList, or NULL
 * with the core error set (0x0D00 for a NULL list or an unknown flag, 0x0200
 * when memory is short; the list is then unchanged). */
KELBSzList *KELBCSzListSub(KELBSzList *pList, const KELBSzList *pSub, int nFlags);

#ifdef __cplusplus
}
#endif
#endif
