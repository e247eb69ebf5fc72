/*
 * libvexocore: string-to-string hashes.
 *
 * Keys are compared exactly (with case). Enumeration yields keys in the order
 * they were first inserted, so files written from a hash are deterministic;
 * setting an existing key replaces its value and keeps its place.
 */
#ifndef KELBC_HASH_H
#define KELBC_HASH_H

#include "kelbc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KELBSzHash {
    int nPair;   /* number of pairs */
    void *pImpl; /* private */
} KELBSzHash;

/* A new empty hash sized for about nSize pairs; NULL on failure. */
KELBSzHash *KELBCSzHashAlloc(int nSize);
/* Releases the hash; NULL is accepted. */
void KELBCSzHashFree(KELBSzHash *pHash);
/* Sets key to a copy of value (both copied). 0, or -1. */
int KELBCSzHashSetValue(KELBSzHash **ppHash, const char *szKey, const char *szValue);
/* The hash's own value for key, NULL when absent. */
const char *KELBCSzHashGetValue(const KELBSzHash *pHash, const char *szKey);
/* Removes key; an absent key is harmless. 1 on success, 0 on failure (NULL arguments). */
int KELBCSzHashRemoveKey(KELBSzHash *pHash, const char *szKey);
/* Appends the keys, in insertion order, to *ppList. The number of keys, or -1. */
int KELBCSzHashEnumKey(const KELBSzHash *pHash, KELBSzList **ppList);

#ifdef __cplusplus
}
#endif
#endif
