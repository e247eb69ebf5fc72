/*
 * vexoldap.h - the LDAP directory client library of the storage appliance.
 *
 * Conventions
 * -----------
 * Memory: records (VEXOLDAP_HOST, VEXOLDAP_RESULT, VEXOLDAP_SEARCH_REQUEST,
 *   VEXOLDAP_LDIF, ...) are plain structures the caller allocates, usually on
 *   its stack. An ...Init or ...Alloc call fills one, the matching ...Free
 *   empties it again and also accepts a record whose Init failed. A record
 *   is freed once, as the record the call filled: a byte-for-byte copy of
 *   one holds the same handles and must not be freed as well. Strings
 *   handed in are borrowed unless a function says it copies them; strings
 *   returned from a record belong to the record and stay valid until the
 *   record next changes. Output lists are passed as the address of the
 *   caller's KELBSzList pointer (the list may move when it grows).
 * Results: 0 on success and -1 on failure; reads of one entry return 1
 *   (found) or 0 (none); counting calls return the count. Exceptions are
 *   documented at the function.
 * Errors: two channels. The core error (kelbc_error.h: KELBCErrGet,
 *   KELBCErrorGetFile, KELBCErrorGetLine) records what failed and where;
 *   the library error (VEXOLDAPErrGet) records what the directory side
 *   reported, above all the exit status of an OpenLDAP tool, which is an
 *   LDAP result code. rgLDAPErrorString maps a library error to the string
 *   section and key of a user message. Both are per thread.
 * Arguments: every function checks its arguments first; a failed check is
 *   logged, sets core error 0x0D00 and returns before anything changes.
 *   Arguments documented as optional may be NULL.
 * Threads: no thread of the library outlives a call, and callbacks run on
 *   the caller's thread. Two kinds of call run a probe on a worker thread of
 *   their own, joined before they return, with its errors carried over to the
 *   caller's thread: the host builders that probe the schema
 *   (VEXOLDAPHostInitByBindConfig, ...Notify, and the calls that build their
 *   host that way) run the schema probe beside the server type check while
 *   the configuration's type is not yet known, and
 *   VEXOLDAPBrowserPwdPageGet reads the policy switch beside the page once
 *   the stored credentials have bound. Records belong to one thread at a
 *   time; different records may be used from different threads at once.
 *   Calls block while a child process (ldapsearch, ldapmodify, ...) runs.
 *   The waits for the library's locks end at a deadline: the join lock's at
 *   the run deadline (at most 120 s), the ID map's lock's at 10 s.
 * Passwords never reach an argument vector, a named file or a log: the
 *   OpenLDAP tools read them from inherited, sealed, owner-only anonymous
 *   memory files, named "/dev/fd/N" on their command line (nothing of them
 *   is on disk); Samba's password tool reads the bind password on its
 *   standard input.
 */
/* clang-format off: this header is laid out by hand (aligned field comments). */
#ifndef VEXOLDAP_H
#define VEXOLDAP_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <kelbc_hash.h>
#include <kelbc_list.h>

#if defined(VEXOLDAP_BUILDING)
#define VEXOLDAP_API __attribute__((visibility("default")))
#else
#define VEXOLDAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* BEGIN foundation */
/* ---- Error state and error strings ------------------------------------ */

/* One row of rgLDAPErrorString. */
typedef struct VEXOLDAP_ERROR_STRING {
    int32_t nCode;         /* library error code */
    const char *szSection; /* string section, NULL for the default "ldap_error" */
    const char *szKey;     /* string key */
} VEXOLDAP_ERROR_STRING;

#define VEXOLDAP_ERROR_STRING_COUNT 40

/* The 40 rows mapping library error codes to string sections and keys; no terminator row.
 * Rows 7 to 14 (-65543 to -65550, section "backup") are kept for binary compatibility: no call of this
 * library sets those codes. */
extern VEXOLDAP_API const VEXOLDAP_ERROR_STRING rgLDAPErrorString[VEXOLDAP_ERROR_STRING_COUNT];

/* Library errors of situations told apart by the library itself (a range of
 * their own, below the 40-row table; their strings are in
 * rgLDAPErrorStringExtra and VEXOLDAPErrGetString finds them too). */
#define LDAP_ERR_TIMED_OUT (-65600)                /* the tool timed out: killed at the run's deadline */
#define LDAP_ERR_SERVER_UNREACHABLE (-65601)       /* the server cannot be reached */
#define LDAP_ERR_CERTIFICATE_NOT_VERIFIED (-65602) /* the server's certificate does not verify */
#define LDAP_ERR_START_TLS_REFUSED (-65603)        /* the server refused StartTLS (nothing was sent in clear) */
#define LDAP_ERR_OUTPUT_CUT (-65604)               /* the tool's output ended inside an entry, or the tool died */
#define LDAP_ERR_ENTRY_TOO_LARGE (-65605)          /* a line or entry of the output exceeds the library's bound */
#define LDAP_ERR_TOOL_FAILED (-65606)              /* the tool failed locally (exit status 1 without a server result) */
#define LDAP_ERR_CANCELLED (-65620) /* the run was stopped by VEXOLDAPCancel (a signal, the caller's own stop) */

/* Two library errors the calls below name: */
#define LDAP_ERR_SERVER_NOT_SUPPORT (-65537) /* the login suffix or the schema of the directory cannot be read */
#define LDAP_ERR_NO_SUCH_OBJECT 32           /* the LDAP result "no such object": the entry asked for is missing */

#define VEXOLDAP_ERROR_STRING_EXTRA_COUNT 7

/* The rows of the library's own situations (LDAP_ERR_...), in code order from -65600 down; no terminator row.
 * LDAP_ERR_CANCELLED (-65620, key "ldap_cancelled") is no row of it (the table's size is part of the
 * interface); VEXOLDAPErrGetString knows it. */
extern VEXOLDAP_API const VEXOLDAP_ERROR_STRING rgLDAPErrorStringExtra[VEXOLDAP_ERROR_STRING_EXTRA_COUNT];

/* The LDAP result strongerAuthRequired (8; Active Directory's "Transport encryption required"). */
#define LDAP_ERR_STRONGER_AUTH_REQUIRED 8

#define VEXOLDAP_ERROR_STRING_RESULTS_COUNT 1

/* Keys of LDAP results (library errors 1 to 255) that replace the key rgLDAPErrorString gives their code:
 * VEXOLDAPErrGetString prefers these rows. Row 0: LDAP_ERR_STRONGER_AUTH_REQUIRED,
 * "ldap_stronger_auth_required" (rgLDAPErrorString's row 18 stays as it was). The exported tables never
 * change size (a caller holds a copy of its declared size); rows to come get a table of their own. */
extern VEXOLDAP_API const VEXOLDAP_ERROR_STRING rgLDAPErrorStringResults[VEXOLDAP_ERROR_STRING_RESULTS_COUNT];

/* Situations of the stored secret and the join lock (the range of rgLDAPErrorStringExtra, in a
 * table of their own: rgLDAPErrorStringJoin, in code order from -65607 down). */
#define LDAP_ERR_SECRET_UNREADABLE                                                                                    \
    (-65607) /* the stored bind secret cannot be read: its file is there but cannot be read or decrypted, or holds no \
                password */
#define LDAP_ERR_JOIN_LOCKED \
    (-65608) /* another join, leave or reset holds the join lock past the deadline, or the lock file is refused */

#define VEXOLDAP_ERROR_STRING_JOIN_COUNT 2

/* Rows of LDAP_ERR_SECRET_UNREADABLE ("ldap_secret_unreadable") and LDAP_ERR_JOIN_LOCKED
 * ("ldap_join_locked"); VEXOLDAPErrGetString finds them too. No terminator row. */
extern VEXOLDAP_API const VEXOLDAP_ERROR_STRING rgLDAPErrorStringJoin[VEXOLDAP_ERROR_STRING_JOIN_COUNT];

/* The password change's own situations (VEXOLDAPUserSetPwd, VEXOLDAPUserSetPwdComplete). */
#define LDAP_ERR_PASSWD_PARTIAL                                                                                     \
    (-65700) /* the password changed; its Samba hashes and shadowLastChange did not follow yet (recorded, completed \
                later) */
#define LDAP_ERR_PASSWD_NEEDS_TLS \
    (-65701) /* the server takes a new password only over TLS (Active Directory); nothing was sent */
#define LDAP_ERR_PASSWD_IN_DOUBT \
    (-65702) /* the connection went while the new password was out: old or new holds whole once settled (recorded) */

#define VEXOLDAP_ERROR_STRING_PASSWD_COUNT 3

/* Rows of the password change's situations, in code order from -65700 down: "ldap_passwd_partial",
 * "ldap_passwd_needs_tls", "ldap_passwd_in_doubt". */
extern VEXOLDAP_API const VEXOLDAP_ERROR_STRING rgLDAPErrorStringPasswd[VEXOLDAP_ERROR_STRING_PASSWD_COUNT];

/* Stores code as the calling thread's library error and returns it. */
VEXOLDAP_API int VEXOLDAPErrSet(int nCode);
/* The server's own text of this thread's last tool run when it failed (e.g. "Password fails quality checking policy"),
 * "" when none; valid until the next call. */
VEXOLDAP_API const char *VEXOLDAPErrGetDiagnostic(void);
/* Stores 0 as the library error (and clears the diagnostic text) and returns 0. */
VEXOLDAP_API int VEXOLDAPErrReset(void);
/* The calling thread's library error (0 when none). */
VEXOLDAP_API int VEXOLDAPErrGet(void);
/* The string key of code ("" when unknown); stores the section ("ldap_error" by default) when pszSection is given and
 * the code is known. */
VEXOLDAP_API const char *VEXOLDAPErrGetString(int nCode, const char **pszSection);
/* 1 when "/tmp/vexoldap_debug" was, at this thread's first ask, a readable regular file (not a
 * link) owned by the caller or root; else 0. */
VEXOLDAP_API int VEXOLDAPDebugEnabled(void);

/* ---- Time limits of the tool runs ---------------------------------------- */

#define VEXOLDAP_CONNECT_TIMEOUT_DEFAULT 10 /* seconds to connect to the server */
#define VEXOLDAP_RUN_TIMEOUT_DEFAULT 300    /* seconds for one whole tool run */

/* Sets the process-wide limits of every later tool run: nConnectSeconds to connect (ldap "-o nettimeout"), nRunSeconds
 * for the whole run, after which the tool is killed and the call fails with LDAP_ERR_TIMED_OUT; 0 restores a default,
 * negative values are argument errors. */
VEXOLDAP_API int VEXOLDAPTimeoutSet(int nConnectSeconds, int nRunSeconds);
/* Stores the limits in force; either pointer may be NULL. */
VEXOLDAP_API int VEXOLDAPTimeoutGet(int *pnConnectSeconds, int *pnRunSeconds);

/* The limits by kind, for VEXOLDAPTimeoutLimitSet and VEXOLDAPTimeoutLimitGet. A silent server
 * (one that accepts the connection and then says nothing) is given up on by the shortest limit
 * that applies; nRunSeconds stays the cap of every run. */
#define VEXOLDAP_TIMEOUT_CONNECT 0 /* connecting, as nConnectSeconds of VEXOLDAPTimeoutSet */
#define VEXOLDAP_TIMEOUT_RUN 1     /* the cap of every whole tool run, as nRunSeconds */
#define VEXOLDAP_TIMEOUT_OPERATION                                                                                   \
    2                              /* one operation: a single-entry read, a bind check, a modify, a password change, \
                                      and the wait for any search's first answer */
#define VEXOLDAP_TIMEOUT_SILENCE 3 /* the longest silence between the parts of a listing's answer */
#define VEXOLDAP_OPERATION_TIMEOUT_MARGIN 4 /* default operation limit: the connect limit plus these seconds */
#define VEXOLDAP_SILENCE_TIMEOUT_DEFAULT 20 /* default silence limit of a listing */

/* Sets one process-wide limit of every later tool run (kind VEXOLDAP_TIMEOUT_...); 0 restores its default
 * (for the operation limit: the connect limit plus VEXOLDAP_OPERATION_TIMEOUT_MARGIN). An unknown kind or a
 * negative value is an argument error. The operation and silence limits never exceed the run limit. */
VEXOLDAP_API int VEXOLDAPTimeoutLimitSet(int nKind, int nSeconds);
/* The limit of that kind in force (seconds), -1 for an unknown kind. */
VEXOLDAP_API int VEXOLDAPTimeoutLimitGet(int nKind);
/* Stops every tool run of this process now, and refuses new ones, until VEXOLDAPCancelReset: a run in
 * progress kills its tool, removes its files and fails with LDAP_ERR_CANCELLED. Async-signal-safe, so a
 * signal handler may call it. Returns 0. */
VEXOLDAP_API int VEXOLDAPCancel(void);
/* Ends the effect of VEXOLDAPCancel for later runs. Returns 0. Not async-signal-safe. */
VEXOLDAP_API int VEXOLDAPCancelReset(void);
/* END foundation */

/* BEGIN records */
/* ---- Host and result records ------------------------------------------ */

/* Object classes a server's schema (or one entry) knows, one bit each. */
typedef uint32_t VEXOLDAP_SCHEMA;
#define LDAP_SCHEMA_TOP 0x0001u
#define LDAP_SCHEMA_DOMAIN 0x0002u
#define LDAP_SCHEMA_EXTENSIBLE_OBJECT 0x0004u
#define LDAP_SCHEMA_ORGANIZATIONAL_PERSON 0x0008u
#define LDAP_SCHEMA_PERSON 0x0010u
#define LDAP_SCHEMA_POSIX_ACCOUNT 0x0020u
#define LDAP_SCHEMA_POSIX_GROUP 0x0040u
#define LDAP_SCHEMA_INET_ORG_PERSON 0x0080u
#define LDAP_SCHEMA_SHADOW_ACCOUNT 0x0100u
#define LDAP_SCHEMA_APPLE_USER 0x0200u
#define LDAP_SCHEMA_APPLE_GROUP 0x0400u
#define LDAP_SCHEMA_SAMBA_SAM_ACCOUNT 0x0800u
#define LDAP_SCHEMA_SAMBA_GROUP_MAPPING 0x1000u

/* SSL modes of a host. */
#define LDAP_SSL_NONE 0      /* ldap:// */
#define LDAP_SSL_LDAPS 1     /* ldaps:// */
#define LDAP_SSL_START_TLS 2 /* ldap:// with StartTLS */

/* Kinds of directory server. */
#define LDAP_SERVER_TYPE_OTHER 0
#define LDAP_SERVER_TYPE_VEXO 1
#define LDAP_SERVER_TYPE_MAC 2

/* Host attribute indexes; MIN and MAX are exclusive bounds. */
#define LDAP_HOST_ATTR_MIN (-1)
#define LDAP_HOST_ATTR_URI 0
#define LDAP_HOST_ATTR_BASE_DN 1
#define LDAP_HOST_ATTR_BIND_DN 2
#define LDAP_HOST_ATTR_BIND_PW 3
#define LDAP_HOST_ATTR_LOGIN_SUFFIX 4
#define LDAP_HOST_ATTR_MAX 7

/* How to reach and bind to a directory server (or several). The views point into
 * plistBuffer (never owned); NULL means the attribute is not set. */
typedef struct VEXOLDAP_HOST {
    KELBSzList *plistBuffer;   /* seven strings, one per attribute; "" when unset */
    const char *szUri;         /* host name or address, without scheme; several: "a,b:3389" (tried in turn) */
    const char *szBaseDN;      /* search base DN */
    const char *szBindDN;      /* bind DN, NULL for an anonymous bind */
    const char *szBindPW;      /* bind password, NULL when none */
    const char *szLoginSuffix; /* login suffix of the joined directory */
    const char *szAttr6; /* view of attribute 6: kept for binary compatibility, set only by VEXOLDAPHostSet(6), read by
                            no call */
    const char *szAttr5; /* view of attribute 5: kept for binary compatibility, set only by VEXOLDAPHostSet(5), read by
                            no call */
    int32_t nServerType; /* LDAP_SERVER_TYPE_... */
    VEXOLDAP_SCHEMA schema; /* object classes of the server's schema */
    int32_t nSSLType;       /* LDAP_SSL_... */
} VEXOLDAP_HOST;

/* One directory entry as parallel name/value lists; doubles as a search handle. */
typedef struct VEXOLDAP_RESULT {
    FILE *pOutput;          /* handle of the running search (the library's, no stdio stream: never read,
                             * write or close it), NULL when none; a caller's own FILE of LDIF set here
                             * is read as search output and left open */
    int32_t nEntry;         /* entries read so far in the current search */
    KELBSzList *plistAttr;  /* attribute names, "dn" first */
    KELBSzList *plistValue; /* values, parallel to plistAttr */
    int32_t nExitStatus;    /* non-zero exit status of ldapsearch */
    char szErrFile[256];    /* kept for binary compatibility: "", the library names no error file (anonymous) */
    char szPwFile[256];     /* kept for binary compatibility: "", the library names no password file ("/dev/fd/N") */
} VEXOLDAP_RESULT;

/* Clears the host and fills its buffer with seven empty strings. */
VEXOLDAP_API int VEXOLDAPHostInit(VEXOLDAP_HOST *pHost);
/* Sets attribute attr (0..6) to a copy of value (NULL: unset) and derives every view again. */
VEXOLDAP_API int VEXOLDAPHostSet(VEXOLDAP_HOST *pHost, int attr, const char *value);
/* Releases the buffer and clears every field. */
VEXOLDAP_API int VEXOLDAPHostFree(VEXOLDAP_HOST *pHost);
/* Makes pDst an independent copy of pSrc (both must be valid). */
VEXOLDAP_API int VEXOLDAPHostClone(VEXOLDAP_HOST *pDst, const VEXOLDAP_HOST *pSrc);

/* Clears the result and creates both lists. */
VEXOLDAP_API int VEXOLDAPResultInit(VEXOLDAP_RESULT *pResult);
/* Releases both lists, closes a running tool (status ignored), clears every field; NULL gives 0. */
VEXOLDAP_API int VEXOLDAPResultFree(VEXOLDAP_RESULT *pResult);
/* Appends the pair (attr, value), both copied; the lists stay parallel on failure. */
VEXOLDAP_API int VEXOLDAPResultSet(VEXOLDAP_RESULT *pResult, const char *attr, const char *value);
/* Appends text to the last value (continued LDIF lines). */
VEXOLDAP_API int VEXOLDAPResultConcateAttr(VEXOLDAP_RESULT *pResult, const char *text);
/* Number of pairs, -1 on an argument error. */
VEXOLDAP_API int VEXOLDAPResultGetAttrCount(const VEXOLDAP_RESULT *pResult);
/* Name of pair index, its value through pszValue (set NULL first); NULL on an argument error. */
VEXOLDAP_API const char *VEXOLDAPResultGetAt(const VEXOLDAP_RESULT *pResult, int index, const char **pszValue);
/* Value of the first pair named attr (ASCII case ignored), NULL when none. */
VEXOLDAP_API const char *VEXOLDAPResultGetFirst(const VEXOLDAP_RESULT *pResult, const char *attr);
/* Empties *pplistValues and appends every value named attr (case ignored); their number or -1. */
VEXOLDAP_API int VEXOLDAPResultGetAll(const VEXOLDAP_RESULT *pResult, const char *attr, KELBSzList **pplistValues);
/* Empties both lists; other fields untouched. */
VEXOLDAP_API int VEXOLDAPResultRemoveAll(VEXOLDAP_RESULT *pResult);
/* Replaces pDst's pairs with copies of pSrc's; a clone owns no process, error or password file. */
VEXOLDAP_API int VEXOLDAPResultClone(VEXOLDAP_RESULT *pDst, const VEXOLDAP_RESULT *pSrc);
/* END records */

/* BEGIN search */
/* ---- Search engine ----------------------------------------------------- */

/* What to search. String fields are borrowed and must outlive the search. */
typedef struct VEXOLDAP_SEARCH_REQUEST {
    const char *szBase;      /* base DN, joined to the host's unless blAbsoluteBase */
    const char *szFilter;    /* filter, NULL for the tool's default */
    const char *szExtension; /* "-E" extension, NULL for none */
    const char *szScope;     /* "-s" scope word, NULL for the tool's default */
    KELBSzList *plistAttrs;  /* owned: attributes to return; NULL or empty for all */
    int32_t blAbsoluteBase;  /* non-zero: szBase is the whole base DN */
    int32_t nOffset;         /* leading entries to read and skip */
    int32_t nLimit;          /* entries to deliver after them (0 with nOffset 0: all) */
    int32_t nSizeLimit;      /* "-z" size limit, 0 for none */
} VEXOLDAP_SEARCH_REQUEST;

/* Clears the request; with blWithAttrList non-zero also creates plistAttrs. */
VEXOLDAP_API int VEXOLDAPSearchRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest, int blWithAttrList);
/* Releases plistAttrs and clears every field; NULL gives 0. */
VEXOLDAP_API int VEXOLDAPSearchRequestFree(VEXOLDAP_SEARCH_REQUEST *pRequest);
/* Copies every field, with a copy of the attribute list. */
VEXOLDAP_API int VEXOLDAPSearchRequestClone(VEXOLDAP_SEARCH_REQUEST *pDst, const VEXOLDAP_SEARCH_REQUEST *pSrc);
/* Renders the ldapsearch command line for host (optional), request and password file name (optional). */
VEXOLDAP_API int VEXOLDAPSearchBuildRequestCmd(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                               char *szCmd, size_t cbCmd, const char *szPwFile);
/* Starts ldapsearch for host and request; pResult becomes the search handle. */
VEXOLDAP_API int VEXOLDAPSearchInit(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                    VEXOLDAP_RESULT *pResult);
/* VEXOLDAPSearchInit asking for pages of nPageSize entries (simple paged results, not critical; 0: no paging).
 * When the server refuses the page with result 4 or 11 before the first page is complete (389's per-identity
 * size limit, slapd's size.pr), the search starts again once with a page below the count that came back
 * (halved while refused before any entry), passing over the entries already delivered, and the size that
 * worked is kept for this process's later paged searches of the same servers and bind DN. */
VEXOLDAP_API int VEXOLDAPSearchInitPaged(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         int nPageSize, VEXOLDAP_RESULT *pResult);
/* Sets the page size of the library's own listings, process-wide (default 1000; 0: no paging); 0, -1 if negative. */
VEXOLDAP_API int VEXOLDAPSearchPageSizeSet(int nPageSize);
/* The page size of the library's own listings. */
VEXOLDAP_API int VEXOLDAPSearchPageSizeGet(void);
/* Reads the next delivered entry: 1 entry, 0 exhausted (tool exited 0), -1 failure. A block without a "dn:"
 * line (a search continuation reference, "# refldap://..." from ldapsearch) is no entry: skipped, not
 * counted in nEntry or the window, shown in the debug log only. */
VEXOLDAP_API int VEXOLDAPSearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult);
/* Ends the search in any state and frees request and result; always 0. */
VEXOLDAP_API int VEXOLDAPSearchFree(VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult);
/* END search */

/* BEGIN search_conveniences */
/* ---- Search conveniences ---------------------------------------------- */

/* Per-entry callback of VEXOLDAPSearchResultGet: the host, the working copy of
 * the request, the result holding the current entry (valid during the call
 * only) and the caller's data. Below 0 stops the search and becomes the
 * call's result; 0 goes on; above 0 stops the search, the call returns 0. */
typedef int (*VEXOLDAP_RESULT_HANDLER)(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                       VEXOLDAP_RESULT *pResult, void *pData);

/* Runs the request (on a copy; the caller's request is never changed) and calls the handler for each
 * delivered entry: 0, the handler's negative value, or -1 when the search fails. */
VEXOLDAP_API int VEXOLDAPSearchResultGet(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         VEXOLDAP_RESULT_HANDLER pResultHandler, void *pData);
/* Empties *pplistValue and fills it with every value of szAttr in the first entry found; 0 or -1. */
VEXOLDAP_API int VEXOLDAPSearchMultiValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                          const char *szAttr, KELBSzList **pplistValue);
/* Empties both lists, then appends for every entry found its DN and the first value of szAttr ("" when
 * none). szAttr exactly "dn": DNs only, pplistValue optional. 0 or -1; the lists stay parallel. */
VEXOLDAP_API int VEXOLDAPSearchEachValue(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest,
                                         const char *szAttr, KELBSzList **pplistDN, KELBSzList **pplistValue);
/* Searches from szDN (absolute base, szFilter optional) for szAttr: writes the first value of the first
 * entry into szValue (cut to cbValue; "" when none) and returns the number of values, or -1 (szValue
 * unchanged). */
VEXOLDAP_API int VEXOLDAPSearchGetValueByDN(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter,
                                            const char *szAttr, char *szValue, size_t cbValue);
/* Clears *pSchema and sets the flag of each known class among the "objectClass" values of the first
 * entry found from szDN (absolute base, szFilter optional); 0 (also when nothing was found) or -1. */
VEXOLDAP_API int VEXOLDAPSearchObjectClasses(const VEXOLDAP_HOST *pHost, const char *szDN, const char *szFilter,
                                             VEXOLDAP_SCHEMA *pSchema);
/* END search_conveniences */

/* BEGIN bind_config */
/* ---- Host from the bind configuration, SSL words ---------------------- */

/* Initialises the host and fills it from the joined directory's settings: address (scheme removed),
 * bind DN, base DN, SSL mode, login suffix and stored password (no secret file: szBindPW NULL).
 * 0 or -1 (login suffix unreadable: LDAP_ERR_SERVER_NOT_SUPPORT; a secret file that cannot be read
 * or decrypted or holds no password: LDAP_ERR_SECRET_UNREADABLE). Free the host in either case. */
VEXOLDAP_API int VEXOLDAPHostInitByBindConfigOnly(VEXOLDAP_HOST *pHost);
/* As VEXOLDAPHostInitByBindConfigOnly, then the server type and the schema probe:
 * 1 all done, 0 host built but type check or probe failed, -1 settings unreadable. */
VEXOLDAP_API int VEXOLDAPHostInitByBindConfig(VEXOLDAP_HOST *pHost);
/* Called by VEXOLDAPHostInitByBindConfigNotify once the stored credentials are proven to bind,
 * with the caller's data and the server type when it is already decided (LDAP_SERVER_TYPE_...),
 * else -1. */
typedef void (*VEXOLDAP_BOUND_FN)(void *pArg, int nServerType);
/* As VEXOLDAPHostInitByBindConfig, and tells the caller as soon as the stored credentials have
 * bound: pfnBound(pArg, ...) is called once, on the calling thread and before this call returns,
 * when the type check's first search has had the server's answer (nServerType LDAP_SERVER_TYPE_VEXO
 * when that search decided the type, else -1 while the second is still to come), or at once with
 * the type kept for this configuration. It is not called when no search answered (a wrong stored
 * password, an unreachable server) nor for a configuration without address or base DN. The
 * caller may then start its own reads with the stored credentials beside the rest of the probes:
 * a wrong password can no longer cost the account more than the one failed bind. pfnBound must
 * return quickly and must not throw; NULL makes this VEXOLDAPHostInitByBindConfig. */
VEXOLDAP_API int VEXOLDAPHostInitByBindConfigNotify(VEXOLDAP_HOST *pHost, VEXOLDAP_BOUND_FN pfnBound, void *pArg);
/* As VEXOLDAPHostInitByBindConfig without the schema probe: 1, 0 (type check failed) or -1. */
VEXOLDAP_API int VEXOLDAPHostInitByBindConfigWithServerType(VEXOLDAP_HOST *pHost);
/* The DN of the server's schema entry (the root DSE's subschemaSubentry) into szDN (cut to cbDN); 0 or -1. */
VEXOLDAP_API int VEXOLDAPHostGetSchemaDN(const VEXOLDAP_HOST *pHost, char *szDN, size_t cbDN);
/* Adds to pHost->schema the flags of the classes the server's schema defines. 0 (also, without a
 * search, for the hosted directory LDAP_HOSTED_DIRECTORY_HOST), -1 list or argument error,
 * -2 schema DN not found, -3 schema entry search failed. */
VEXOLDAP_API int VEXOLDAPHostGetSupportedSchema(VEXOLDAP_HOST *pHost);
/* The SSL mode of a configuration word: "yes" LDAP_SSL_LDAPS, "start_tls" LDAP_SSL_START_TLS (case
 * ignored), anything else LDAP_SSL_NONE (NULL too, as an argument error). */
VEXOLDAP_API int VEXOLDAPSSLToType(const char *szSSL);
/* Writes the configuration word of an SSL mode ("yes", "start_tls", else "no") cut to cbSSL; 0 or -1. */
VEXOLDAP_API int VEXOLDAPSSLToString(int nType, char *szSSL, size_t cbSSL);
/* The configured SSL mode ("ssl" setting); LDAP_SSL_NONE when not set or unreadable. */
VEXOLDAP_API int VEXOLDAPSSLTypeGet(void);
/* Sets pHost->nSSLType to VEXOLDAPSSLTypeGet(); 0 or -1. */
VEXOLDAP_API int VEXOLDAPSSLGetByBindConfig(VEXOLDAP_HOST *pHost);
/* The directory servers of DNS domain szDomain from its SRV records "_ldap._tcp.DOMAIN" (nSSLType
 * LDAP_SSL_LDAPS: "_ldaps._tcp.DOMAIN"), asked through the system's resolver, into the list (emptied
 * first) as "host:port", in RFC 2782 order (priority, then a weighted draw made anew per call). Answers
 * are kept for their TTL. A stored "ldap_uri" of "_srv_" (SSSD's form) is resolved the same way by the
 * host builders above, for "dns_discovery_domain" or else the joined domain's name. The count (0: no
 * records), or -1 when the DNS does not answer within about 10 s (library error
 * LDAP_ERR_SERVER_UNREACHABLE). szDomain holds only letters, digits, '-', '_' and dots. */
VEXOLDAP_API int VEXOLDAPDnsSrvGet(const char *szDomain, int nSSLType, KELBSzList **pplistServers);
/* END bind_config */

/* BEGIN ldif */
/* ---- LDIF writer ------------------------------------------------------- */

#if defined(__GNUC__)
#define VEXOLDAP_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VEXOLDAP_PRINTF(f, a)
#endif

/* An LDIF change file being written (RFC 2849). Every writer needs an open file. */
typedef struct VEXOLDAP_LDIF {
    FILE *pFile;          /* open for writing, NULL when closed */
    char szFileName[256]; /* the file's name, "" once removed */
    int32_t nAttrTotal;   /* attribute lines in the whole file */
    int32_t nAttrInEntry; /* attribute lines since the last "dn:" line */
    int32_t nEntry;       /* "dn:" lines written */
    int32_t nExitStatus;  /* non-zero exit status of ldapmodify (VEXOLDAPModify) */
} VEXOLDAP_LDIF;

/* Clears the record and opens szFileName (created 0600 or truncated; no link followed) or, for NULL, a new
 * "/tmp/<pid>_<n>.ldif" created exclusively, owner-only. 0, or -1 (core error 0x0900). */
VEXOLDAP_API int VEXOLDAPLdifInit(VEXOLDAP_LDIF *pLDIF, const char *szFileName);
/* Starts an entry: an empty line when one was written before, then "dn: <DN>" (base64 form when the DN is
 * not a safe string). */
VEXOLDAP_API int VEXOLDAPLdifTargetDN(VEXOLDAP_LDIF *pLDIF, const char *szDN);
/* Writes "changetype: <type>" (not counted). */
VEXOLDAP_API int VEXOLDAPLdifChangeType(VEXOLDAP_LDIF *pLDIF, const char *szType);
/* Writes the formatted text unchanged (not counted); the caller answers for its content. */
VEXOLDAP_API int VEXOLDAPLdifLine(VEXOLDAP_LDIF *pLDIF, const char *szFormat, ...) VEXOLDAP_PRINTF(2, 3);
/* Writes "-" when the current entry already has attribute lines. */
VEXOLDAP_API int VEXOLDAPLdifSepAttr(VEXOLDAP_LDIF *pLDIF);
/* Writes "<attr>: <value>", or "<attr>:: <base64>" when the formatted value is not a safe string. */
VEXOLDAP_API int VEXOLDAPLdifAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...)
    VEXOLDAP_PRINTF(3, 4);
VEXOLDAP_API int VEXOLDAPLdifVAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap)
    VEXOLDAP_PRINTF(3, 0);
/* Writes "<attr>:: <base64 of the formatted value>". */
VEXOLDAP_API int VEXOLDAPLdifAttr64(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...)
    VEXOLDAP_PRINTF(3, 4);
VEXOLDAP_API int VEXOLDAPLdifVAttr64(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap)
    VEXOLDAP_PRINTF(3, 0);
/* By type: "file" writes "<attr>:< <URL>", "base64" writes "<attr>:: <already encoded text>", any other
 * type (NULL too) the plain form. */
VEXOLDAP_API int VEXOLDAPLdifAttrBin(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType, const char *szFormat,
                                     ...) VEXOLDAP_PRINTF(4, 5);
VEXOLDAP_API int VEXOLDAPLdifVAttrBin(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType,
                                      const char *szFormat, va_list ap) VEXOLDAP_PRINTF(4, 0);
/* Separator, "replace: <attr>", then the plain attribute line. */
VEXOLDAP_API int VEXOLDAPLdifAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...)
    VEXOLDAP_PRINTF(3, 4);
/* Separator, "replace: <attr>", then the line of VEXOLDAPLdifVAttrBin. */
VEXOLDAP_API int VEXOLDAPLdifAttrBinReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType,
                                            const char *szFormat, ...) VEXOLDAP_PRINTF(4, 5);
/* Separator, "delete: <attr>", then the plain attribute line when szFormat is given (optional). */
VEXOLDAP_API int VEXOLDAPLdifAttrDelete(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...)
    VEXOLDAP_PRINTF(3, 4);
/* 1 when the file holds no attribute line (also on an argument error), else 0. */
VEXOLDAP_API int VEXOLDAPLdifIsEmpty(const VEXOLDAP_LDIF *pLDIF);
/* Flushes and closes the file (an already closed record is accepted); -1 when writing had failed. */
VEXOLDAP_API int VEXOLDAPLdifClose(VEXOLDAP_LDIF *pLDIF);
/* Removes the file unless debug is on and empties szFileName. */
VEXOLDAP_API int VEXOLDAPLdifUnlink(VEXOLDAP_LDIF *pLDIF);
/* END ldif */

/* BEGIN modify */
/* ---- Modify runner ----------------------------------------------------- */

/* Closes the LDIF file and applies it with ldapmodify (blAdd non-zero: "-a", records without a change
 * type add entries). 0 applied or nothing to apply, -1 failure (exit status s: library error s and
 * pLDIF->nExitStatus s). The file is removed in every case after the argument checks. */
VEXOLDAP_API int VEXOLDAPModify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd);
/* END modify */

/* BEGIN browser_server_type */
/* ---- Server type and enumeration requests ------------------------------ */

/* Finds the kind of server (LDAP_SERVER_TYPE_...) and stores it in pHost->nServerType: 0, or -1 with
 * the type unchanged. */
VEXOLDAP_API int VEXOLDAPBrowserCheckServerType(VEXOLDAP_HOST *pHost);
/* The two request builders below add no paging: to page through a server's size limit, start the request
 * with VEXOLDAPSearchInitPaged (e.g. with VEXOLDAPSearchPageSizeGet()). */
/* Fills a cleared request for the standard user listing ("objectClass=posixAccount", ten attributes). */
VEXOLDAP_API int VEXOLDAPBrowserUserEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest);
/* Fills a cleared request for the standard group listing ("objectClass=posixGroup", dn, cn, description). */
VEXOLDAP_API int VEXOLDAPBrowserGroupEnumRequestInit(VEXOLDAP_SEARCH_REQUEST *pRequest);
/* END browser_server_type */

/* BEGIN browser_enum */
/* ---- Enumeration of users and groups ----------------------------------- */

/* Appends the DN and first "uid" of every posixAccount that has both (either list address optional, a
 * given one must hold a list): their number, or -1 (the lists keep what came before the failure). */
VEXOLDAP_API int VEXOLDAPBrowserUserEnumAll(const VEXOLDAP_HOST *pHost, KELBSzList **ppUserDNList,
                                            KELBSzList **ppUserUIDList);
/* Appends the DN of every posixAccount whose "uidNumber" is uidNumber (list optional): their number, or -1. */
VEXOLDAP_API int VEXOLDAPBrowserUserEnumByUIDNumber(const VEXOLDAP_HOST *pHost, uint32_t uidNumber,
                                                    KELBSzList **ppUserDNList);
/* Appends the DN of every posixGroup whose "gidNumber" is gidNumber (list optional): their number, or -1. */
VEXOLDAP_API int VEXOLDAPBrowserGroupEnumByGIDNumber(const VEXOLDAP_HOST *pHost, uint32_t gidNumber,
                                                     KELBSzList **ppGroupDNList);
/* END browser_enum */

/* BEGIN browser_records */
/* ---- User and group records ------------------------------------------ */

/* The appliance's user and group records (libvexosdk, vexosdk_user.h);
 * released by the caller with VEXOUserFree / VEXOGroupFree. */
struct VEXO_USER;
struct VEXO_GROUP;

/* Search option of the attribute profile (filter, name and ID attributes);
 * the structure is defined with VEXOLDAPSearchOptionGet below. */
typedef struct VEXOLDAP_SEARCH_OPTION VEXOLDAP_SEARCH_OPTION;

/* Password values of one user entry. The caller owns the record and sets
 * the fields that a read may leave unchanged. */
typedef struct VEXOLDAP_PWD_INFO {
    char szUserPassword[128]; /* first "userPassword" value, cut to 127 characters; "" when none */
    int64_t nShadowExpire;    /* "shadowExpire"; unchanged when the entry has none */
    int32_t blPwdTooYoung;    /* 1 when fewer than "shadowMin" days passed since "shadowLastChange" */
    int64_t nSambaPwdLastSet; /* "sambaPwdLastSet"; unchanged when the entry has none */
} VEXOLDAP_PWD_INFO;

/* Reads the posixAccount entry at szUserDN (filter and name attribute from pOption when given).
 * Optional: ppUser (*ppUser NULL; gets a new user record), pPwdInfo, pResult (initialised; gets
 * every pair of the entry), pOption. 1 read, 0 the entry does not match, -1 failure (a missing
 * entry gives LDAP_ERR_NO_SUCH_OBJECT). The host needs its login suffix. */
VEXOLDAP_API int VEXOLDAPBrowserUserGet(const VEXOLDAP_HOST *pHost, const char *szUserDN, struct VEXO_USER **ppUser,
                                        VEXOLDAP_PWD_INFO *pPwdInfo, VEXOLDAP_RESULT *pResult,
                                        const VEXOLDAP_SEARCH_OPTION *pOption);
/* Reads the posixGroup entry at szGroupDN into a new group record (*ppGroup NULL; members from
 * "memberUid" in order); the description, when the entry has one, goes to szDescription (optional),
 * cut to cbDescription. 1 read, 0 the entry does not match, -1 failure (missing entry: LDAP_ERR_NO_SUCH_OBJECT). */
VEXOLDAP_API int VEXOLDAPBrowserGroupGet(const VEXOLDAP_HOST *pHost, const char *szGroupDN, struct VEXO_GROUP **ppGroup,
                                         char *szDescription, size_t cbDescription);
/* END browser_records */

/* BEGIN browser_lookup */
/* ---- DN and name lookup ---------------------------------------------- */

/* Runs szFilter (as given) below the host's base DN: the number of entries with a DN, or -1.
 * Each DN is written in turn to szDN (optional; cut to cbDN), which ends holding the last one. */
VEXOLDAP_API int VEXOLDAPBrowserGetFirstDN(const VEXOLDAP_HOST *pHost, const char *szFilter, char *szDN, size_t cbDN);
/* VEXOLDAPBrowserGetFirstDN for the user whose name attribute equals szUserUID literally
 * (filter and name attribute from pOption when given, else posixAccount and "uid"). */
VEXOLDAP_API int VEXOLDAPBrowserGetDNByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID, char *szDN,
                                               size_t cbDN, const VEXOLDAP_SEARCH_OPTION *pOption);
/* VEXOLDAPBrowserGetFirstDN for the posixGroup whose "cn" equals szGroupCN literally. */
VEXOLDAP_API int VEXOLDAPBrowserGetDNByGroupCN(const VEXOLDAP_HOST *pHost, const char *szGroupCN, char *szDN,
                                               size_t cbDN);
/* The "uid" of the posixAccount at szDN into szValue: 1 exactly one value, 0 none or not a
 * posixAccount (szValue ""), -1 failure or several values. */
VEXOLDAP_API int VEXOLDAPPosixGetUserUID(const VEXOLDAP_HOST *pHost, const char *szDN, char *szValue, size_t cbValue);
/* The "cn" of the posixGroup at szDN, with the results of VEXOLDAPPosixGetUserUID. */
VEXOLDAP_API int VEXOLDAPPosixGetGroupCN(const VEXOLDAP_HOST *pHost, const char *szDN, char *szValue, size_t cbValue);
/* END browser_lookup */

/* BEGIN browser_membership */
/* ---- Group membership ------------------------------------------------ */

/* Appends the DN and name of every posixGroup whose "memberUid" lists szUserUID (either list
 * address optional): their number, or -1. The host needs its login suffix. */
VEXOLDAP_API int VEXOLDAPBrowserGroupEnumByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID,
                                                   KELBSzList **ppGroupDNList, KELBSzList **ppGroupNameList);
/* VEXOLDAPBrowserGroupEnumByUserUID for the "uid" of the posixAccount at szUserDN
 * (core error 0x1D00 when the entry has none). */
VEXOLDAP_API int VEXOLDAPBrowserGroupEnumByUserDN(const VEXOLDAP_HOST *pHost, const char *szUserDN,
                                                  KELBSzList **ppGroupDNList, KELBSzList **ppGroupNameList);
/* Replaces the list's content with the "memberUid" values of the posixGroup at szGroupDN: their
 * number, or -1 (core error 0x1800 when the entry is not a posixGroup). */
VEXOLDAP_API int VEXOLDAPBrowserUserEnumByGroupDN(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                  KELBSzList **ppUserUIDList);
/* Replaces the list's content with the UIDs ("" for an entry without one) of the posixAccounts whose
 * "gidNumber" is the group's (named by DN, by CN, or both: the CN decides): their number, or -1. */
VEXOLDAP_API int VEXOLDAPBrowserUserEnumByPrimaryGroup(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                       const char *szGroupCN, KELBSzList **ppUserUIDList);
/* Appends every user's UID to the list, then removes from the whole list the group's "memberUid"
 * members and the users whose primary group it is. 0, or -1. */
VEXOLDAP_API int VEXOLDAPBrowserUserEnumNotInGroupDN(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                     KELBSzList **ppUserUIDList);
/* END browser_membership */

/* BEGIN browser_checks */
/* ---- Bind information ------------------------------------------------ */

/* A directory to join. The record only points at the strings; the caller owns them. */
typedef struct VEXOLDAP_BIND_INFO {
    const char *szHost;         /* server name or address, optionally ":port" (the text after "ldap://");
                                 * several separated by commas and/or blanks, written to ldap_uri as
                                 * "ldap://a, ldap://b"; "_srv_" or "_srv_:DOMAIN" writes SSSD's DNS
                                 * discovery, ldap_uri "_srv_" (and dns_discovery_domain DOMAIN) */
    const char *szBaseDN;       /* search base DN */
    const char *szBindDN;       /* bind DN, NULL for an anonymous join */
    const char *szBindPW;       /* its password, NULL for an anonymous join */
    const char *szSSL;          /* "no", "yes" (LDAPS) or "start_tls" */
    int32_t blClientCert;       /* present the TLS client certificate and key */
    uint32_t nUidMapMin;        /* lowest user ID SSSD maps */
    uint32_t nUidMapMax;        /* highest user ID SSSD maps */
    uint32_t nGidMapMin;        /* lowest group ID SSSD maps */
    uint32_t nGidMapMax;        /* highest group ID SSSD maps */
    uint32_t nNestedGroupLevel; /* depth of group nesting followed; 0 turns nested groups off */
} VEXOLDAP_BIND_INFO;

/* Allocates a zero-filled record with nNestedGroupLevel 5 into *ppInfo, which must be NULL. 0, or -1. */
VEXOLDAP_API int VEXOLDAPBindInfoAlloc(VEXOLDAP_BIND_INFO **ppInfo);
/* Releases the record (not the strings); NULL is accepted. */
VEXOLDAP_API void VEXOLDAPBindInfoFree(VEXOLDAP_BIND_INFO *pInfo);

/* ---- Bind information check and server-published services -------------- */

/* Checks that a user listing (size limit 1) runs on the host; 0 passes with the library error
 * reset, -1 fails with the library error at the tool's exit status. */
VEXOLDAP_API int VEXOLDAPPosixCheckEnumUser(const VEXOLDAP_HOST *pHost);
/* Checks the user listing and the schema of pHost (left unchanged), or with NULL the user listing
 * of the joined directory. 0 passes; -1 fails (LDAP_ERR_SERVER_NOT_SUPPORT: schema unreadable). */
VEXOLDAP_API int VEXOLDAPClientCheckBindInfo(const VEXOLDAP_HOST *pHost);
/* Replaces the list's content with the root entry's "namingContexts", read without a bind (only
 * the host's address and SSL mode are used). 0, also when anonymous access is refused (list
 * unchanged); -1 on other failures. */
VEXOLDAP_API int VEXOLDAPBrowserSuggestBaseDN(const VEXOLDAP_HOST *pHost, KELBSzList **pplistBaseDN);
/* Replaces pResult's content (an initialised record) with the attributes of the server's root entry
 * (namingContexts, defaultNamingContext, supportedExtension, supportedControl, supportedCapabilities,
 * supportedLDAPVersion, supportedSASLMechanisms, forestFunctionality, domainFunctionality,
 * dnsHostName, vendorName, vendorVersion, subschemaSubentry), read without a bind (only the host's
 * address and SSL mode are used). 1 read, 0 when the server refuses anonymous reads of it, -1 on
 * other failures (library error as for a search). */
VEXOLDAP_API int VEXOLDAPBrowserRootDSEGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_RESULT *pResult);
/* 1 when a root entry read with VEXOLDAPBrowserRootDSEGet is Active Directory's (it has
 * forestFunctionality, or supportedCapabilities holds 1.2.840.113556.1.4.800), else 0; -1 on a
 * NULL record. */
VEXOLDAP_API int VEXOLDAPBrowserRootDSEIsAD(const VEXOLDAP_RESULT *pRootDSE);
/* The provider's address published under "cn=shell" into szServerAddr (optional: NULL only tests
 * that it is published), cut to cbServerAddr. 0, or -1. */
VEXOLDAP_API int VEXOLDAPBrowserServerAddrGetByHost(const VEXOLDAP_HOST *pHost, char *szServerAddr,
                                                    size_t cbServerAddr);
/* The password page URL "<protocol>://{0}:<port>/<path>" published under "cn=shell" into szPageUrl,
 * and the host's address into szServerAddr (optional) to fill in for "{0}". 0, or -1. */
VEXOLDAP_API int VEXOLDAPBrowserPwdPageGetByHost(const VEXOLDAP_HOST *pHost, char *szPageUrl, size_t cbPageUrl,
                                                 char *szServerAddr, size_t cbServerAddr);
/* VEXOLDAPBrowserPwdPageGetByHost for the joined directory, then its policy switch: 1 when
 * "pwdVexoExpireChange" is present and does not begin with "FALSE", 0 otherwise, -1 on failure. */
VEXOLDAP_API int VEXOLDAPBrowserPwdPageGet(char *szPageUrl, size_t cbPageUrl, char *szServerAddr, size_t cbServerAddr);
/* END browser_checks */

/* BEGIN join */
/* ---- Configuration file editing ---------------------------------------- */
/* Edits of the identity services' configuration ("/etc/sssd/sssd.conf",
 * "/etc/sssd/conf.d/profile.conf", "/usr/vexo/etc/nslcd.conf", or a file the
 * caller names). A missing file is copied from its template (or created
 * empty when no template is given). Edits through a temporary copy work on
 * "<file>.<pid>.<n>" (owner-only) and move it over the file at the end; an
 * existing file that cannot be copied is left untouched and the edit fails.
 * Every file written ends with mode 0644. Keys, values and section names
 * holding a line feed or a carriage return are refused as argument errors.
 * Not thread-safe against other edits of the same file. */

/* Copies szConfFile (or, when it is missing, szTemplate, optional; or
 * nothing) to a fresh temporary "<szConfFile>.<pid>.<n>" named in szTmpFile
 * (cbTmpFile bytes; 4096 is enough). A failed copy leaves it empty. Always 0. */
VEXOLDAP_API int VEXOLDAPGenTmpConf(const char *szConfFile, const char *szTemplate, char *szTmpFile, size_t cbTmpFile);
/* Sets ("key value" lines) or, with blRemove, removes the line of every key of pHash, through a
 * temporary copy. szTemplate is optional. 0, or -1. */
VEXOLDAP_API int VEXOLDAPConfSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove);
/* VEXOLDAPConfSet for one key (szVal is required also when removing). 0, or -1. */
VEXOLDAP_API int VEXOLDAPConfSetOne(const char *szConfFile, const char *szTemplate, const char *szKey,
                                    const char *szVal, int blRemove);
/* VEXOLDAPConfSetOne on "/usr/vexo/etc/nslcd.conf" (template "/usr/vexo/etc.defaults/nslcd.conf.template"). */
VEXOLDAP_API int VEXOLDAPNslcdConfSetOne(const char *szKey, const char *szVal, int blRemove);
/* Sets ("key=value") or removes the first line of szKey anywhere in "/etc/sssd/sssd.conf", in
 * place; a new key goes to the end of the file. Setting an empty value is refused. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDConfSetOne(const char *szKey, const char *szVal, int blRemove);
/* Gives the first section header of the file's kind ("[domain/..." for "domain/<name>", else
 * "[<name>") the header "[szSection]", or appends that header; through a temporary copy. With
 * blRemove, removes the line equal to szSection. szTemplate is optional. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDSectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection,
                                            int blRemove);
/* Merges pHash (optional; an empty value removes its key) into section szSection of the file
 * and writes the section back in place, each pair with szFormat (optional, default
 * "%s = %s\n"; exactly two "%s"). Keys of the section beginning with "#" or ";" are dropped.
 * An absent section starts from the template's section of that name (szTemplate optional) and is
 * appended; with blDomainSection 1 it is made from the placeholder section "domain/example.com",
 * renamed. 0, or -1. */
VEXOLDAP_API int VEXOLDAPConfSectionSet(const char *szConfFile, const char *szTemplate, const char *szSection,
                                        KELBSzHash *pHash, const char *szFormat, int blDomainSection);
/* VEXOLDAPConfSectionSet for one key. 0, or -1. */
VEXOLDAP_API int VEXOLDAPConfSectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection,
                                           const char *szKey, const char *szVal, const char *szFormat,
                                           int blDomainSection);
/* VEXOLDAPConfSectionSetOne on "/etc/sssd/sssd.conf" (template "/etc.defaults/sssd/sssd.conf.template"). */
VEXOLDAP_API int VEXOLDAPSSSDConfSectionSetOne(const char *szSection, const char *szKey, const char *szVal,
                                               const char *szFormat, int blDomainSection);

/* ---- Join ---------------------------------------------------------------- */

/* Joins the directory described by Info (szHost and szBaseDN required; szBindDN and szBindPW
 * both or neither): leaves or resets the earlier configuration, tells the "dirsvs_join"
 * plug-ins, writes SSSD's configuration, names the profile's domain section, switches the
 * name-service switch to "sss", stores the secret, clears SSSD's caches, enables and starts
 * "sssd", waits 2 seconds. 0 when the appliance then counts as joined, else -1. */
VEXOLDAP_API int VEXOLDAPBind(const VEXOLDAP_BIND_INFO *Info);
/* As VEXOLDAPBind, but all or nothing: when any step fails (SSSD not up in time included), every
 * file the join touched (SSSD's configuration and profile, the secret, the name-service switch,
 * Samba's configuration, the directory user and group files) gets back its exact content, mode
 * and owner, "sssd" its enabled and running state, and the plug-ins hear RESULT -1. VEXOLDAPBind
 * leaves what the failed step left. Both serialise with every join, leave and reset (the wait for
 * the lock "/run/vexoldap_join.lock" ends at the run deadline of VEXOLDAPTimeoutSet, at most 120 s:
 * LDAP_ERR_JOIN_LOCKED, nothing changed), replace each file in one rename keeping its extended
 * attributes and POSIX ACLs, refuse a link, FIFO or directory where one of their files belongs,
 * bound every service manager call by the same deadline, and first undo an unfinished one whose
 * process is gone (a journal that cannot be read or trusted is kept, and refuses them, until an
 * operator removes it). An empty szBindPW is refused. 0, or -1. */
VEXOLDAP_API int VEXOLDAPBindOrRestore(const VEXOLDAP_BIND_INFO *Info);
/* What VEXOLDAPBind(Info) would do, computed without changing anything (no file, service or
 * plug-in): *ppshFiles becomes a new hash (any hash there, or NULL, is freed) mapping each file
 * whose content the join would change to its complete new content; the secret file is not among
 * them. *pplistActions likewise becomes a new list of the other steps in order, one line each: "remove <path>", "secret
 * <path> replace" or "secret <path> remove", "rebuild <path>", "service <verb> <unit>", "plugin <path> <action>
 * <phase>", "cache <dir>". 0, or -1. */
VEXOLDAP_API int VEXOLDAPBindPreview(const VEXOLDAP_BIND_INFO *Info, KELBSzHash **ppshFiles,
                                     KELBSzList **pplistActions);

/* ---- Leave and reset ------------------------------------------------------ */

/* Leaves the directory: "dirsvs_leave" plug-ins around VEXOLDAPResetConfig (announced only
 * while joined); after a successful reset the secret is removed and SSSD's configuration gets the
 * template's content back. The result of the reset and that clean-up. */
VEXOLDAP_API int VEXOLDAPUnBind(void);
/* As VEXOLDAPUnBind, but when the reset fails everything is put back as it was (see
 * VEXOLDAPBindOrRestore). After a successful leave, of either form, the secret file is gone and
 * "/etc/sssd/sssd.conf" holds the template's content again. 0, or -1. */
VEXOLDAP_API int VEXOLDAPUnBindOrRestore(void);
/* "sss" off, "sssd" disabled and stopped, Samba on its local back end, the directory user and
 * group files and databases removed, the local lists rebuilt, SSSD's caches removed; stops at
 * the first failure. 0, or -1. */
VEXOLDAP_API int VEXOLDAPResetConfig(void);
/* Switches SSSD's name-service module "sss" on (first "winbind" off) or off for "passwd",
 * "shadow" and "group". 0, or -1. */
VEXOLDAP_API int VEXOLDAPModuleSet(int blOn);
/* Deletes every file below "/var/lib/sss/db/" and "/var/lib/sss/mc/" (directories stay;
 * missing directories are fine). 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDCacheRemove(void);
/* "sss_cache -u <user>": marks a cached user expired. 0 (tool status 0 or 2), or -1. */
VEXOLDAP_API int VEXOLDAPSSSDCacheExpireUser(const char *szUser);
/* "sss_cache -g <group>": marks a cached group expired. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDCacheExpireGroup(const char *szGroup);
/* "sss_cache -E": marks every cached entry expired. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDCacheExpire(void);
/* The SSSD domain section in use into szSection (cut to cbSection): "domain/example.com" and 0
 * while not joined, "domain/<joined domain>" and 1 while joined; -1 when the domain is unreadable. */
VEXOLDAP_API int VEXOLDAPSSSDDomainSectionGet(char *szSection, size_t cbSection);
/* 1 when the appliance's database of directory users is ready (present, not being built), else 0. */
VEXOLDAP_API int VEXOLDAPIsUserDBReady(void);
/* 1 when the database of directory groups is ready, else 0. */
VEXOLDAP_API int VEXOLDAPIsGroupDBReady(void);
/* 1 when both databases are ready, else 0. */
VEXOLDAP_API int VEXOLDAPIsDBReady(void);
/* Restarts the directory client daemon "vexoldapclientd": 1 on success, 0 on failure. */
VEXOLDAP_API int KELBLdapRefreshUser(void);
/* The same as KELBLdapRefreshUser. */
VEXOLDAP_API int KELBLdapRefreshGroup(void);

/* ---- Bind secret ----------------------------------------------------------- */

/* Replaces "/usr/vexo/etc/private/ldap.secret" (root, 0600 from its creation) by the encrypted
 * szPassword; NULL only removes it; "" is refused (an argument error). Serialised with joins,
 * leaves and resets (the join lock) and with other calls. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSecretSet(const char *szPassword);

/* ---- Samba ------------------------------------------------------------------ */

#define LDAP_SMB_SUPPORT_DISABLE 0 /* local password file only */
#define LDAP_SMB_SUPPORT_PAM 1     /* clear-text passwords checked through PAM */
#define LDAP_SMB_SUPPORT_LDAPSAM 2 /* accounts kept in the directory */

/* Samba back to its local password back end; Samba's services restarted. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSetSMBSupportDisable(void);
/* Samba on clear-text passwords (PAM); Samba's services restarted. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSetSMBSupportPAM(void);
/* Samba's accounts in the joined directory; the bind password handed to Samba's password tool on
 * its standard input; Samba's services restarted. When the tool does not store the password (it
 * cannot start, fails or is killed at the run deadline) Samba's configuration is put back as it
 * was and the call fails. A secret file that gives no password: LDAP_ERR_SECRET_UNREADABLE.
 * 0, or -1. */
VEXOLDAP_API int VEXOLDAPSetSMBSupportLdapsam(void);
/* The Samba mode in force, read from "/etc/samba/smb.conf": LDAP_SMB_SUPPORT_... */
VEXOLDAP_API int VEXOLDAPIsSMBSupportEnable(void);
/* END join */

/* BEGIN idmap */
/* ---- nslcd numeric ID map --------------------------------------------- */
/* Stable user and group numbers for directory entries without numeric IDs:
 * derived from the MD5 digest of the identifier, made unique by probing and
 * recorded in "/usr/vexo/etc/private/nslcd.uid.bdb" (users) and
 * "/usr/vexo/etc/private/nslcd.gid.bdb" (groups). Calls that read or write a
 * store hold a flock on "/run/vexo_nslcd_db.lock" (shared to read, exclusive
 * to assign), across threads and processes; the wait for it ends, with the
 * call's failure value, at its deadline (10 s) or as soon as a signal the
 * caller handles has run its handler. Numbers are never removed or
 * reassigned; 0 and 4294967295 are never handed out. Arguments are checked
 * before the lock is taken; these calls set no core error of their own.
 *
 * Known mappings come from memory: each process keeps the mappings it has
 * read or assigned (name to number and number to name, users and groups
 * apart) and answers them without the lock and without opening anything.
 * That is safe because the stores only ever gain records, so a mapping once
 * read stays true while the store is the same file: every call checks the
 * store's identity (device and inode of the file at its path), and another
 * file there (a store removed, recreated or put back from a copy) drops the
 * memory of the old one at once; a child made by fork() starts with none.
 * The memory holds at most VEXO_NSLCD_CACHE_ENTRIES mappings per store (an
 * environment variable read at a process's first call: 0 to 16777216, 0
 * keeps none; default 131072), the oldest dropped first. An operator who
 * must change a store must not edit it in place while nslcd runs: stop the
 * processes that use it first, or write the changed store as a new file and
 * rename it over the old one.
 *
 * A store is used only as a regular file of the caller or root that nobody
 * else may open (one of the caller's own is made owner-only), never through
 * a link, and only when its file checks out as sound; a store that cannot be
 * opened, read or written fails the call (logged): no number is guessed. */

/* The user number of szRealUid, recorded on its first lookup; 0 on failure
 * (the store cannot be used, the record cannot be written, no number left). */
VEXOLDAP_API uint32_t VEXONslcdResolveUidNumber(const char *szRealUid);
/* The group number of szRealGid, as VEXONslcdResolveUidNumber in the group store. */
VEXOLDAP_API uint32_t VEXONslcdResolveGidNumber(const char *szRealGid);
/* Copies the identifier recorded for nUidNumber into szRealUid (cut to
 * cbRealUid - 1 characters, always terminated) and returns 0; -1 when the
 * number is not recorded or on failure, the buffer then untouched. */
VEXOLDAP_API int VEXONslcdResolveRealUid(uint32_t nUidNumber, char *szRealUid, size_t cbRealUid);
/* As VEXONslcdResolveRealUid for a group number. */
VEXOLDAP_API int VEXONslcdResolveRealGid(uint32_t nGidNumber, char *szRealGid, size_t cbRealGid);
/* END idmap */

/* BEGIN profile_read */
/* ---- SSSD profile read and search options ------------------------------ */

/* Kinds of profile table rows. */
#define PROFILE_OBJECT_CLASS 1
#define PROFILE_SEARCH_FILTER 2
#define PROFILE_ATTRIBUTE 3

/* One row of profile_user_map / profile_group_map; a row with sssdKey NULL ends the table. */
typedef struct VEXOLDAP_PROFILE_MAP {
    int32_t type;            /* PROFILE_..., 0 in the terminating row */
    const char *sssdKey;     /* the SSSD option */
    const char *defaultAttr; /* attribute rows: the standard attribute the option replaces */
} VEXOLDAP_PROFILE_MAP;

#define VEXOLDAP_PROFILE_USER_MAP_ROWS 7
#define VEXOLDAP_PROFILE_GROUP_MAP_ROWS 6
#define VEXOLDAP_SSSD_OPTION_MAP_SIZE 10

/* The user map (map name "passwd") and the group map ("group"), each ending with a NULL row. */
extern VEXOLDAP_API const VEXOLDAP_PROFILE_MAP profile_user_map[VEXOLDAP_PROFILE_USER_MAP_ROWS];
extern VEXOLDAP_API const VEXOLDAP_PROFILE_MAP profile_group_map[VEXOLDAP_PROFILE_GROUP_MAP_ROWS];
/* SSSD option keys by number; index 0 is NULL (no option). */
extern VEXOLDAP_API const char *const sssd_option_map[VEXOLDAP_SSSD_OPTION_MAP_SIZE];

/* Reads the SSSD profile szFile into the caller's hashes: filters ("passwd", "group": a filter in
 * parentheses or "") and attribute maps ("passwd uid", ...: the directory attribute or ""). Every
 * key gets its default first; other keys stay. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap);

/* What the attribute profile says about searching users or groups. */
struct VEXOLDAP_SEARCH_OPTION {
    char *szFilter;    /* owned: filter in parentheses selecting the entries */
    char *szNameAttr;  /* owned: attribute holding the name */
    char *szIdAttr;    /* owned: attribute holding the numeric ID */
    uint32_t blHashed; /* 1 once a value was given as HASH(name); never cleared by a fill */
    uint32_t nIdMin;   /* configured lowest ID ("uidmap_min" / "gidmap_min"), 0 when not set */
};

/* A new record with every field zero, or NULL (core error 0x0200). */
VEXOLDAP_API VEXOLDAP_SEARCH_OPTION *VEXOLDAPSearchOptionAlloc(void);
/* Frees the strings and the record; NULL is accepted. */
VEXOLDAP_API void VEXOLDAPSearchOptionFree(VEXOLDAP_SEARCH_OPTION *pOption);
/* Fills the record for groups (blGroup non-zero) or users from "/etc/sssd/conf.d/profile.conf"
 * and the ID range settings, with the standard POSIX defaults. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSearchOptionGet(VEXOLDAP_SEARCH_OPTION *pOption, int blGroup);
/* END profile_read */

/* BEGIN profile_write */
/* ---- SSSD profile write, nslcd profile read ---------------------------- */

/* Writes the profile as SSSD options into a new szFile ("/etc/sssd/conf.d/profile.conf" on the
 * appliance): the domain section header and one "key = value" line per option made from pshFilter
 * ("passwd", "shadow", "group": one LDAP filter each, its objectClass term becoming the object-class
 * option) and pshMap ("passwd uid", ...: the directory attribute). The new file replaces the old one
 * in one rename (mode 0644); on any failure before it the old file stays as it was and no temporary
 * file is left. Values over 1023 characters or holding a line break are argument errors. 0, or -1. */
VEXOLDAP_API int VEXOLDAPSSSDProfileSet(const char *szFile, KELBSzHash *pshFilter, KELBSzHash *pshMap);
/* Reads the "filter" and "map" lines of the nslcd configuration szFile into the caller's hashes
 * (filters "passwd", "shadow", "group"; maps "passwd uid", ... "group memberUid"): every default key
 * gets "" first, other map names are added as the file names them. 0, or -1 (file unreadable:
 * core error 0x0900, the hashes holding the defaults). */
VEXOLDAP_API int VEXOLDAPNslcdProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap);
/* END profile_write */

/* BEGIN passwd */
/* ---- Password policy, LDAP time, expiry notice, password change, mail -- */

/* The directory's default password policy ("cn=default,ou=pwpolicies" below the
 * base DN). Numbers as the directory states them, flags 0 or 1. */
typedef struct VEXOLDAP_PPOLICY {
    char szAttribute[1024];        /* pwdAttribute, cut to fit */
    int32_t nMinAge;               /* pwdMinAge, seconds */
    int32_t nMaxAge;               /* pwdMaxAge, seconds */
    int32_t nInHistory;            /* pwdInHistory */
    int32_t nCheckQuality;         /* pwdCheckQuality */
    int32_t nMinLength;            /* pwdMinLength */
    int32_t nExpireWarning;        /* pwdExpireWarning, seconds */
    int32_t nGraceAuthnLimit;      /* pwdGraceAuthnLimit */
    int32_t blLockout;             /* pwdLockout */
    int32_t nLockoutDuration;      /* pwdLockoutDuration, seconds */
    int32_t nMaxFailure;           /* pwdMaxFailure */
    int32_t nFailureCountInterval; /* pwdFailureCountInterval, seconds */
    int32_t blMustChange;          /* pwdMustChange */
    int32_t blAllowUserChange;     /* pwdAllowUserChange */
    int32_t blSafeModify;          /* pwdSafeModify */
    char szCheckModule[4096];      /* pwdCheckModule, cut to fit */
} VEXOLDAP_PPOLICY;

/* Password states written by VEXOLDAPPasswdStatusCheck. */
#define LDAP_PWD_STATUS_NONE 0 /* set first; stays when the call fails */
#define LDAP_PWD_STATUS_NORMAL 1
#define LDAP_PWD_STATUS_OVERRIDE 2 /* the caller passed pOverride */
#define LDAP_PWD_STATUS_EXPIRED 3  /* older than the maximum age */
#define LDAP_PWD_STATUS_LOCKED 4

/* Reads the default policy entry into pLppolicy (cleared first); 0 when found, -1 otherwise.
 * Without that entry the server's own policy fills the same record where the host's identity may
 * read it: 389 Directory Server's cn=config (passwordMaxAge when passwordExp is on, passwordMinAge,
 * passwordWarning, passwordMinLength, passwordInHistory when passwordHistory is on,
 * passwordLockout, passwordMaxFailure, passwordLockoutDuration, passwordResetFailureCount,
 * passwordGraceLimit, passwordMustChange, passwordChange, passwordCheckSyntax as nCheckQuality 1;
 * szAttribute "userPassword"; nothing else) and Active Directory's domain object (maxPwdAge,
 * minPwdAge, minPwdLength, pwdHistoryLength, pwdProperties bit 1 as nCheckQuality, lockoutThreshold
 * as nMaxFailure and blLockout, lockoutDuration, lockOutObservationWindow, in seconds; szAttribute
 * "unicodePwd", blAllowUserChange and blSafeModify 1; AD has no warning period: nExpireWarning 0). */
VEXOLDAP_API int VEXOLDAPPpolicyGet(const VEXOLDAP_HOST *pHost, VEXOLDAP_PPOLICY *pLppolicy);

/* Converts an LDAP generalized time (its first 14 characters, read as UTC) into seconds since
 * 1970 through /bin/date. 0 when converted; -1 for a text shorter than 14 characters or when the
 * tool cannot start; otherwise the tool's non-zero wait status (*ts then unchanged). */
VEXOLDAP_API int VEXOLDAPTimeToTimestamp(const char *szLdapTime, int64_t *ts);
/* Classifies a password: *status becomes LDAP_PWD_STATUS_OVERRIDE (pOverride given), _LOCKED,
 * _EXPIRED or _NORMAL; 0, or -1 when a needed time cannot be converted (status _NONE).
 * blLockout counts only when it is 1; the two times and pOverride may be NULL. */
VEXOLDAP_API int VEXOLDAPPasswdStatusCheck(int blLockout, int nLockoutDuration, int nMaxAge,
                                           const char *szTimeLastChanged, const char *szTimeLocked,
                                           const void *pOverride, int *status);

/* Whether the joined directory's user szUID is to be warned at login that the password expires
 * soon: 1 with the whole days left in *pDays (when given; negative once expired), 0 when no notice
 * is due or anything on the way fails, -1 when szUID is NULL. A directory of the appliance's make
 * decides by its cn=vexopwpolicy switches; any other by VEXOLDAPUserPasswordExpiryGet's notice. */
VEXOLDAP_API int VEXOLDAPUserIsNeedLoginNotify(const char *szUID, int *pDays);

/* A user's password expiry as the joined directory states it (VEXOLDAPUserPasswordExpiryGet). */
#define LDAP_PWD_EXPIRY_UNKNOWN 0 /* cannot be told for this server or user: szReason says why */
#define LDAP_PWD_EXPIRY_NEVER 1   /* the password does not expire */
#define LDAP_PWD_EXPIRY_VALID 2   /* it expires at nExpiryTime, still valid */
#define LDAP_PWD_EXPIRY_EXPIRED 3 /* it expired at nExpiryTime (0: it must be changed at the next login) */
typedef struct VEXOLDAP_PWD_EXPIRY {
    int32_t nState;       /* LDAP_PWD_EXPIRY_... */
    int64_t nExpiryTime;  /* seconds since 1970 (VALID, EXPIRED), else 0 */
    int32_t nDaysLeft;    /* whole days to nExpiryTime, rounded up; negative once expired */
    int32_t nWarningDays; /* the warning period the login notice uses, days */
    int32_t blNoticeDue;  /* 1 when the login notice is due (within the warning period, or expired) */
    char szSource[128];   /* where the time came from, e.g. "passwordExpirationTime" */
    char szReason[512];   /* UNKNOWN: why it cannot be told */
} VEXOLDAP_PWD_EXPIRY;

/* The password expiry of the joined directory's user szUID, from the directory's own data: the
 * appliance's make: cn=vexopwpolicy and pwdChangedTime (described notice); Active Directory:
 * msDS-UserPasswordExpiryTimeComputed (warning 5 days, Windows' prompt); 389 Directory Server:
 * passwordExpirationTime with cn=config's passwordWarning; OpenLDAP's ppolicy: pwdChangedTime plus
 * pwdMaxAge of the user's pwdPolicySubentry or cn=default,ou=pwpolicies, warning pwdExpireWarning.
 * 1 with *pExpiry filled, 0 when there is no such user, -1 when the directory cannot be asked
 * (szReason says why). */
VEXOLDAP_API int VEXOLDAPUserPasswordExpiryGet(const char *szUID, VEXOLDAP_PWD_EXPIRY *pExpiry);

/* Runs /usr/bin/ldappasswd, bound with the host's identity, to set szUserDN's password to
 * szClearPass. 0 on success; the LDAP result code the tool printed, or else its exit status,
 * when refused; -1 on any other failure. Passwords reach the tool only as inherited anonymous memory
 * files ("-y" and "-T" name "/dev/fd/N"). */
VEXOLDAP_API int VEXOLDAPPasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass);
/* Rewrites shadowLastChange, sambaNTPassword, sambaLMPassword and sambaPwdLastSet of the host's
 * own entry (szBindDN) for the password szClearPass; 0 or -1. */
VEXOLDAP_API int VEXOLDAPSambaPasswd(const VEXOLDAP_HOST *pHost, const char *szClearPass);
/* 0 when the appliance is joined to a directory of its own make whose policy switch
 * "pwdVexoExpireChange" is on; -1 otherwise. */
VEXOLDAP_API int VEXOLDAPIsAllowedChangePwd(void);
/* The whole password change of a user of the joined directory, bound as the user with szOldPwd:
 * 0 on success; otherwise -1 or the non-zero result of the failed step: the server's LDAP result
 * when it refused the password (19 policy, 49 wrong old password, 53, 13 ...; nothing changed), or
 * LDAP_ERR_PASSWD_PARTIAL when the password changed but the Samba hashes and shadowLastChange
 * did not follow yet, LDAP_ERR_PASSWD_IN_DOUBT when the connection went while the new password
 * was out: the change is recorded (the new password encrypted, owner-only, until it is settled)
 * and settled at the user's next change, the next VEXOLDAPUserSetPwdComplete or login check,
 * without asking for a password again. Only what the entry holds is written: the Samba
 * half for sambaSamAccount, shadowLastChange for shadowAccount. Active Directory (no password
 * modify operation) changes unicodePwd in one modify, over TLS only (LDAP_ERR_PASSWD_NEEDS_TLS). */
VEXOLDAP_API int VEXOLDAPUserSetPwd(const char *szUsername, const char *szOldPwd, const char *szNewPwd);
/* Completes the owed Samba and shadow half of an earlier change of szUsername (NULL: of every
 * user with one), without a password: 0 when nothing is owed any more (written, or the change
 * never reached the directory), -1 when something still is (library error LDAP_ERR_PASSWD_PARTIAL). */
VEXOLDAP_API int VEXOLDAPUserSetPwdComplete(const char *szUsername);

/* Replaces "mail" of the host's own entry (szBindDN) with szMail; 0 or -1. */
VEXOLDAP_API int VEXOLDAPSetMail(const VEXOLDAP_HOST *pHost, const char *szMail);
/* END passwd */

#ifdef __cplusplus
}
#endif
#endif /* VEXOLDAP_H */
/* clang-format on */
