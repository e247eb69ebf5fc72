/*
 * libvexocore: the per-thread core error.
 *
 * Every failing call of the platform libraries records a code together with
 * the source file and line of the place that failed. The record is per
 * thread; code 0 clears it. Callers log it as "[0x%04X %s:%d]".
 */
#ifndef KELBC_ERROR_H
#define KELBC_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Records code, file and line as the calling thread's core error; code 0 clears it.
 * The file name is copied (at most 127 characters). Returns the code. */
int KELBCErrSetEx(int nCode, const char *szFile, int nLine);
/* The calling thread's core error code, 0 when none. */
int KELBCErrGet(void);
/* Source file of the last recorded error ("" when none); valid until the next set in this thread. */
const char *KELBCErrorGetFile(void);
/* Source line of the last recorded error (0 when none). */
int KELBCErrorGetLine(void);

/* Records code at the caller's position. */
#define KELBC_ERR_SET(code) KELBCErrSetEx((code), __FILE_NAME__, __LINE__)

/* Core error codes used across the appliance. */
#define KELBC_ERR_ALLOC 0x0200
#define KELBC_ERR_TEMPLATE 0x0700
#define KELBC_ERR_OPEN 0x0900
#define KELBC_ERR_READ 0x0A00
#define KELBC_ERR_ARG 0x0D00
#define KELBC_ERR_NOTGROUP 0x1800
#define KELBC_ERR_NOTUSER 0x1D00
#define KELBC_ERR_NOKEY 0x2000
#define KELBC_ERR_NOSECTION 0x2200
#define KELBC_ERR_RENAME 0x2800
#define KELBC_ERR_ATTR 0x2A00
#define KELBC_ERR_UNLINK 0x3900
#define KELBC_ERR_SERVICE 0xD200

#ifdef __cplusplus
}
#endif
#endif
