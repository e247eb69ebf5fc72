/*
 * libvexocore: a small key/value store, one file per store.
 *
 * A store is a single LMDB data file (no directory, no lock file beside it).
 * It is opened without LMDB's own locking, so the caller keeps writers
 * apart from everybody else, across threads and processes alike: no
 * KELBCBdbOpen, KELBCBdbGet or KELBCBdbClose of the same file, in any process,
 * may run while a KELBCBdbSet runs (for example a shared flock around
 * lookups, an exclusive one around stores). Lookups may run side by side,
 * from several processes and from several threads on one handle. A handle
 * may stay open between such locked sections while other processes store
 * records: each lookup sees every record committed before it began (a store
 * grown by another process is remapped on the way). A handle must not be
 * used in a child process made by fork(); open the store again there.
 * Every successful KELBCBdbSet is committed at once and durably, so
 * a process that dies at any point leaves the store holding every record
 * whose KELBCBdbSet returned, and the store always opens afterwards.
 *
 * A store is never trusted as it is: before LMDB opens a file it is read
 * through and checked (both meta pages, the page size, the pages in use
 * against the file's size, every page of its trees, their node offsets,
 * lengths and key order, overflow runs, free-page lists, no page used twice),
 * so a damaged file fails KELBCBdbOpen instead of killing the caller with
 * SIGBUS or SIGSEGV; and before each lookup or store the file must still hold
 * every page in use (a store cut short while open fails the call). A store
 * path that is a symbolic link or not a regular file is refused, never
 * followed (a missing store is created with O_EXCL and O_NOFOLLOW).
 *
 * Keys and values are byte strings; a zero byte is ordinary data, so a
 * caller storing C strings decides whether the terminating zero is part of
 * the key or value. Keys are 1 to 511 bytes long.
 *
 * KELBCBdbClose must not run beside another call on the same handle.
 * Failures return a value below 0
 * (or NULL) and record a core error (kelbc_error.h):
 *   0x0D00 a bad argument (NULL, zero-length or over-long key, unknown open
 *          flags, a write through a read-only handle);
 *   0x0900 the store cannot be opened or created (errno EBADMSG: the file
 *          failed the check; ELOOP: a link; EINVAL: not a regular file);
 *   0x2000 the key is not in the store;
 *   0x0A00 the store cannot be read (errno EBADMSG: cut short since it was
 *          opened);
 *   0x0B00 a record cannot be written (disk full, I/O error);
 *   0x0200 memory for a value cannot be allocated.
 */
#ifndef KELBC_BDB_H
#define KELBC_BDB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A record cannot be written to a store. */
#define KELBC_ERR_BDB_WRITE 0x0B00

/* An open store. */
typedef struct KELBCBdb KELBCBdb;

/* Opens the store file szPath. nFlags: O_RDONLY, or O_RDWR (O_WRONLY counts
 * as O_RDWR), optionally with O_CREAT to create a missing store; no other
 * flags. A missing store is never created by O_RDONLY or without O_CREAT.
 * An existing store opened with O_RDWR that cannot be written (read-only
 * file system) still opens and answers KELBCBdbGet; KELBCBdbSet fails.
 * nMode is the mode of a newly created file, 0 for owner read-write (0600);
 * the process umask applies. An existing file of no bytes counts as a
 * missing store (made by O_CREAT). The directory must exist. NULL on failure
 * (core 0x0D00 or 0x0900, errno ENOENT when the file or its directory is
 * missing). No descriptor of the store is inherited by child processes. */
KELBCBdb *KELBCBdbOpen(const char *szPath, int nFlags, int nMode);

/* Looks up the cbKey bytes at pKey. Found: stores a newly allocated copy of
 * the value in *ppValue (followed by one extra zero byte not counted in the
 * length, so a stored C string is always terminated) and its length in
 * *pcbValue, and returns 0; release the value with KELBCBdbFree. Otherwise
 * stores NULL and 0 and returns -1 with core 0x2000 when the key is not in
 * the store, 0x0D00, 0x0A00 or 0x0200 on failure. */
int KELBCBdbGet(KELBCBdb *pDb, const void *pKey, size_t cbKey, void **ppValue, size_t *pcbValue);

/* Stores the cbValue bytes at pValue (cbValue may be 0) under the key,
 * replacing an existing record, and commits durably before returning 0.
 * -1 on failure (core 0x0D00 or 0x0B00); the store then holds what it held
 * before the call. The file grows as needed. (The first record stored
 * through a handle reopens the store for writing; should that fail and the
 * store not even reopen for reading, the handle refuses every later call
 * with 0x0D00 and only KELBCBdbClose remains.) */
int KELBCBdbSet(KELBCBdb *pDb, const void *pKey, size_t cbKey, const void *pValue, size_t cbValue);

/* Releases a value returned by KELBCBdbGet; NULL is accepted. */
void KELBCBdbFree(void *pValue);

/* Closes the store; every record stored through it is kept. NULL is
 * accepted. Returns 0. */
int KELBCBdbClose(KELBCBdb *pDb);

#ifdef __cplusplus
}
#endif
#endif
