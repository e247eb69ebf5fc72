/*
 * libvexocore: splitting a line into tokens.
 */
#ifndef KELBC_STRTOK_H
#define KELBC_STRTOK_H

#include "kelbc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends to *ppList, in order, every token of szLine: each maximal run of
 * characters that are not in szDelim (empty tokens are never produced; a
 * line of delimiters only yields none). The input is not modified; the list
 * may move. Returns the number of tokens appended, or -1 (core error 0x0D00
 * for NULL arguments, 0x0200 memory; the tokens appended before a failure
 * stay). */
int KELBCStrTok(const char *szLine, const char *szDelim, KELBSzList **ppList);

#ifdef __cplusplus
}
#endif
#endif
