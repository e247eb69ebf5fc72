/*
 * libvexocore: line and INI-style file editing.
 *
 * Text model. A file is a sequence of lines ending with "\n"; a final line
 * without "\n" is a line too. The text of a line is its bytes without the
 * "\n" and without one "\r" right before it. Every edit rewrites only the
 * lines it is asked to change: all other lines (comments, blank lines,
 * unrelated keys) are written back byte for byte.
 *
 * Writes are atomic. An edit builds the new content in a temporary file
 * beside the target (named "<target>.<pid>.<n>": process id and a
 * process-wide counter; created exclusively, owner-only, without following
 * links), gives it the target's mode and owner, flushes it and renames it
 * over the target. A failed edit (a full file system, a missing directory)
 * leaves the target exactly as it was. A target that is a symbolic link is
 * refused (core error 0x0900).
 *
 * Key lines. A key line holds a key, a separator and a value. Two layouts
 * are understood:
 *   - "word" keys (KELBCFileGetLine mode 2): the line starts with optional
 *     blanks or tabs, then the key, then a character that cannot continue a
 *     key (anything but a letter, a digit, "_" or "-") or the end of the
 *     line. So key "uri" matches "uri ldap://x", "uri=x" and "uri", never
 *     "uri_base x" or "#uri x"; key "[domain" matches "[domain/x.com]".
 *   - pair lines "key = value" (sections, KELBCFileGetPair,
 *     KELBCFileCheckKeyValue): the key is the text before the first "=",
 *     the value the text after it, both trimmed of blanks and tabs. A line
 *     whose first non-blank character is "[" is a section header, never a
 *     pair. Lines without "=" are not pairs. A commented-out pair such as
 *     "#key = value" is returned with its key "#key", so callers can tell it
 *     from the real key and drop it.
 * Whenever several lines match, the first one wins.
 *
 * Sections. A header line is "[" name "]", optionally surrounded by blanks;
 * the name is compared exactly (with case). A section's body runs from the
 * line after its header to the line before the next header (or the end of
 * the file). Only the first section of a name is read or written.
 *
 * Line formats. The functions that write pairs take a format holding exactly
 * two "%s" (key, then value) and otherwise plain text or "%%"; NULL means
 * "%s = %s\n". A format with other conversions, or that would produce more
 * than one line, is refused (core error 0x0D00). A line written without a
 * final "\n" gets one.
 *
 * Refused input. Keys, values and lines holding a line feed or a carriage
 * return are refused (core error 0x0D00): no value can add a line of its
 * own. (A NUL byte cannot be passed through these C strings.)
 *
 * Results and errors. Failures return a value below 0 and record the core
 * error: 0x0D00 bad argument, 0x0200 memory, 0x0900 a file cannot be opened,
 * created, read or written, 0x2200 a section is not in the file (this one
 * with result 0, see KELBCFileGetSection).
 */
#ifndef KELBC_FILE_H
#define KELBC_FILE_H

#include <stddef.h>

#include "kelbc_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* KELBCFileGetLine match modes. */
#define KELBC_FILE_MATCH_PREFIX 0 /* the line's text begins with the key */
#define KELBC_FILE_MATCH_LINE 1   /* the line's text equals the key */
#define KELBC_FILE_MATCH_WORD 2   /* the key as a whole word at the line's start (see above) */

/* KELBCFileReplaceLine flags. */
#define KELBC_FILE_REPLACE_ALL 0   /* every line equal to the old line */
#define KELBC_FILE_REPLACE_FIRST 1 /* only the first one */

/* KELBCFileAddLine flags. */
#define KELBC_FILE_ADD_CREATE 512 /* create the file (owner-only) when it is missing */

/* KELBCFileCheckKeyValue flags. */
#define KELBC_FILE_VALUE_NOCASE 0 /* the whole value, compared ignoring case */
#define KELBC_FILE_VALUE_EXACT 1  /* the whole value, compared exactly */

/* KELBCFileSetKeys flags. */
#define KELBC_FILE_KEYS_APPEND 0  /* append every pair as a new line at the end */
#define KELBC_FILE_KEYS_REPLACE 1 /* replace the first pair line of each key; append the others */

/* KELBCFileLock: the lock number is a lock id (multiple of 0x10) plus flags. */
#define KELBC_LOCK_SHARED 0x00    /* shared lock */
#define KELBC_LOCK_EXCLUSIVE 0x02 /* exclusive lock */
#define KELBC_LOCK_WAIT 0x04      /* wait up to the timeout instead of trying once */
#define KELBC_LOCK_ID_MASK (~0x0F)
#define KELBC_LOCK_SAMBA 0x40 /* Samba's configuration */
/* Core error of a lock that could not be taken in time. */
#define KELBC_ERR_LOCKED 0x0B00

/* Non-zero when szPath exists (following links), 0 when not or for NULL. */
int KELBCFileExist(const char *szPath);

/* Creates szPath empty, owner-only (0600), when it is missing; an existing
 * file is left as it is. A symbolic link is not followed (it fails).
 * 0, or -1 (core 0x0900). Callers set the final mode themselves. */
int KELBCFileTouch(const char *szPath);

/* Reserves a temporary file beside szFile: creates "<szFile>.<pid>.<n>"
 * (process id, a process-wide counter) empty, exclusively, owner-only, and
 * writes its name into szTmp (cbTmp bytes, room for the longest such name).
 * 0, or -1 (0x0D00 buffer too small, 0x0900 cannot create). The caller
 * renames or removes it. */
int KELBCFileITmpName(const char *szFile, char *szTmp, size_t cbTmp);

/* Finds the first line matching szKey under nMode (KELBC_FILE_MATCH_*) and
 * copies its text into szLine (cbLine bytes). 1 found, 0 none, -1 on
 * failure (0x0900 unreadable, 0x0D00 arguments, or a matching line longer
 * than the buffer or holding a NUL byte, which no C string can carry). */
int KELBCFileGetLine(const char *szFile, const char *szKey, char *szLine, size_t cbLine, int nMode);

/* Replaces lines whose text equals szOld by szNew (KELBC_FILE_REPLACE_*).
 * The number of lines replaced (0 when none), or -1. */
int KELBCFileReplaceLine(const char *szFile, const char *szOld, const char *szNew, int nFlags);

/* Adds szLine: after the first line whose text equals szAfter, or at the
 * end of the file when szAfter is NULL. A file not ending with "\n" gets one
 * before the new line. nFlags: 0 or KELBC_FILE_ADD_CREATE. 1 added, 0 when
 * szAfter is not found, -1 on failure. */
int KELBCFileAddLine(const char *szFile, const char *szAfter, const char *szLine, int nFlags);

/* Removes the first line whose text equals szLine. 1 removed, 0 none, -1. */
int KELBCFileRemoveLine(const char *szFile, const char *szLine);

/* Adds the pairs of section szSection (name without brackets) to *ppHash;
 * a key the hash already holds gets the file's value; within the section the
 * first line of a key wins. Returns the number of pairs read, -1 on failure.
 * When the section is absent: 0 and core error 0x2200; when it is present
 * the core error is cleared (so 0 with error 0 is an empty section). */
int KELBCFileGetSection(const char *szFile, const char *szSection, KELBSzHash **ppHash);

/* Rewrites the pair lines of section szSection from pHash: the first pair
 * line of a key the hash holds becomes the formatted pair, every other pair
 * line of the section is dropped, and the hash's remaining pairs are
 * inserted, in hash order, after the section's last pair line (after the
 * header when it has none). Blank and comment lines of the section stay.
 * With szNewName the header becomes "[" szNewName "]". pHash may be NULL
 * (no pairs). 1 written, 0 when the section is absent, -1 on failure. */
int KELBCFileSetSection(const char *szFile, const char *szSection, const char *szNewName, const KELBSzHash *pHash,
                        const char *szFormat);

/* Appends "[" szSection "]" and the formatted pairs of pHash (may be NULL)
 * at the end of the file (created owner-only when missing). 1, or -1. */
int KELBCFileAddSection(const char *szFile, const char *szSection, const KELBSzHash *pHash, const char *szFormat);

/* Adds every pair line of the whole file (any section) to *ppHash; the first
 * line of a key wins. The number of pairs read, -1 when the file cannot be read. */
int KELBCFileGetPair(const char *szFile, KELBSzHash **ppHash);

/* Writes the pairs of pHash to szFile as lines made with szFormat
 * (KELBC_FILE_KEYS_*). 1, or -1. */
int KELBCFileSetKeys(const char *szFile, const KELBSzHash *pHash, int nFlags, const char *szFormat);

/* 1 when the first pair line of szKey (keys compared ignoring case, comment
 * lines starting with "#" or ";" skipped) has the value szValue under nFlags
 * (KELBC_FILE_VALUE_*), 0 when it has another value or the key is absent,
 * -1 when the file cannot be read. */
int KELBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int nFlags);

/* Takes the process's lock nLock (id | KELBC_LOCK_* flags) with flock on
 * "/run/vexocore/lock.<id in hex>", waiting up to nTimeout seconds when
 * KELBC_LOCK_WAIT is set. 0 when held; -1 with core 0x0900 (lock file) or
 * KELBC_ERR_LOCKED (held elsewhere) otherwise. Other processes and other
 * threads of this process are excluded alike. */
int KELBCFileLock(int nLock, int nTimeout);

/* Releases lock nLock (its id; flags ignored). 0, or -1 when not held. */
int KELBCFileUnlock(int nLock);

#ifdef __cplusplus
}
#endif
#endif
