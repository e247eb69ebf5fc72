// nslcd ID map: the checks of its files (the lock file, the two stores) and
// the wait for the lock. Both kinds of file sit where root's processes look
// (the lock in /run, the stores in the appliance's private directory), so
// neither is used as it is found: never through a link, only a regular file
// of the caller or root that nobody else may open (one of the caller's own
// that others could open is made owner-only first).
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <chrono>

#include "join/idmap_cache.h"

namespace vexo::nslcd {

// The system's log names this module "ldap_nslcd_numeric_id.c".
inline constexpr char kLogFile[] = "ldap_nslcd_numeric_id.c";

#define NSLCD_LOG_ERR(fmt, ...) syslog(LOG_ERR, fmt, ::vexo::nslcd::kLogFile, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

using SteadyClock = std::chrono::steady_clock;

// Opens the lock file (created owner-only when missing), checked as above.
// The descriptor, or -1 (logged).
int OpenLockFile(const char *szPath, dev_t *pDev, ino_t *pIno);

// flock(fd, op) waiting until the deadline (the file store's one lock wait,
// internal/file_store.h, with its log lines). A signal the caller handles ends
// the wait at once, whenever it arrives during the wait: signals are held
// back while the lock is tried and let in only during the pause between two
// tries (ppoll with the caller's signal mask), so none is missed between
// tries, and none restarts the pause (SA_RESTART or not). False (logged,
// errno ETIMEDOUT or EINTR) when the wait ends without the lock.
bool WaitFlock(const char *szPath, int fd, int op, SteadyClock::time_point deadline, long waitMs);

enum class StoreFile {
    Usable,   // a regular file of the caller or root, owner-only (now)
    Missing,  // nothing at the path
    Refused,  // anything else (logged)
};

// Checks the store at szPath; *pId is its identity when Usable.
StoreFile CheckStoreFile(const char *szPath, StoreId *pId);

// The identity of the store at szPath when it is a regular file that nobody
// but its owner may open (looked at only: one lstat, nothing opened); false
// otherwise. Equal to the identity CheckStoreFile gave, it is that same
// usable file with the same owner.
bool UsableStoreIdentity(const char *szPath, StoreId *pId);

}  // namespace vexo::nslcd
