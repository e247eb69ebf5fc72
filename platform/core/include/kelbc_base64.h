/*
 * libvexocore: base64 (RFC 4648 alphabet, '=' padding) on OpenSSL's codec.
 */
#ifndef KELBC_BASE64_H
#define KELBC_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes cbText characters of szText into pBuf, whose size *pcbBuf is at
 * least cbText + 1 and which the caller has zero-filled. Line breaks and
 * blanks inside the text are ignored. On success stores the decoded length
 * in *pcbBuf and returns non-zero; on malformed input or a short buffer
 * returns 0 with core error 0x0D00 (argument) or 0x0A00 (bad text). */
int KELBCBase64Decode(const char *szText, size_t cbText, unsigned char *pBuf, size_t *pcbBuf);
/* The base64 form of the first cb bytes of p on one line, newly allocated
 * (release with free); NULL on failure (core 0x0200). */
char *KELBCBase64SzEncodeOneLine(const void *p, size_t cb);

#ifdef __cplusplus
}
#endif
#endif
