// nslcd numeric ID map: stable user and group numbers for directory entries
// that carry none. A number comes from the MD5 digest of the identifier, made
// unique by probing, and is recorded number -> identifier in one key/value
// store per kind. One lock file keeps the users of both stores apart across
// processes: lookups share it, assignments hold it alone.
#include "internal/sys_calls.h"
#include "join/ldap_nslcd_numeric_id.h"

#include "foundation/system_paths.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/unique_fd.h"
#include "kelbc_bdb.h"
#include "kelbc_error.h"
#include "vexoldap.h"

namespace vexo::nslcd {
namespace {

constexpr char kUidStore[] = VEXO_PATH_NSLCD_UID_DB;
constexpr char kGidStore[] = VEXO_PATH_NSLCD_GID_DB;
constexpr char kLockPath[] = VEXO_PATH_NSLCD_DB_LOCK;

// The system's log names this module "ldap_nslcd_numeric_id.c".
constexpr char kLogFile[] = "ldap_nslcd_numeric_id.c";

#define NSLCD_LOG_ERR(fmt, ...) syslog(LOG_ERR, fmt, ::vexo::nslcd::kLogFile, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Argument check: logged, no core error of its own, refused before any lock.
#define NSLCD_CHECK_RET(cond, ret)                                        \
    do {                                                                  \
        if (!(cond)) {                                                    \
            NSLCD_LOG_ERR("%s:%d Invaild Argument (%s)=[%d]\n", #cond, 0); \
            return ret;                                                   \
        }                                                                 \
    } while (0)

// ---- Process state ---------------------------------------------------------
//
// The stores' environments and the lock file's descriptor stay open in the
// process between calls (opening and closing them around every call cost
// most of its time). Everything kept belongs to one process: a child made by
// fork() sees another process id and starts afresh, leaving its parent's
// environments and descriptor alone (it only closes its copy of the lock
// descriptor, whose lock is shared with the parent).

constexpr int kUidKind = 0;
constexpr int kGidKind = 1;

// Lock waits end at this deadline (a setting for the tests).
std::atomic<long> g_lockWaitMs{kLockWaitMs};

// One open store and the identity of the file it was opened on.
struct Store {
    KELBCBdb *db = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    ~Store() { KELBCBdbClose(db); }
};
using StorePtr = std::shared_ptr<Store>;

struct ProcessState {
    ProcessState(pid_t p, ProcessState *prev) : pid(p), parent(prev) {}
    const pid_t pid;
    ProcessState *const parent;  // a forked parent's state, kept but never used

    // Threads of this process: lookups share it, assignments hold it alone.
    // (flock locks belong to the open file, which all threads share, so they
    // cannot keep the threads apart themselves.)
    std::shared_timed_mutex rw;

    // The flock, held while any thread of this process is inside.
    std::mutex flockMu;
    int readers = 0;  // threads inside a shared section
    int lockFd = -1;
    dev_t lockDev = 0;
    ino_t lockIno = 0;

    std::mutex storeMu;
    StorePtr stores[2];
};

std::atomic<ProcessState *> g_state{nullptr};

// The calling process's state; made at the first call and again in a child.
ProcessState &Current() {
    const pid_t me = ::getpid();
    ProcessState *s = g_state.load(std::memory_order_acquire);
    while (!s || s->pid != me) {
        auto *fresh = new ProcessState(me, s);
        if (g_state.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) {
            // The parent's descriptor shares the parent's lock: this process
            // must neither hold nor release it.
            if (fresh->parent && fresh->parent->lockFd >= 0) vexo::sys::Close(fresh->parent->lockFd);
            s = fresh;
        } else {
            delete fresh;  // another thread was first; s is its state now
        }
    }
    return *s;
}

// ---- The lock ------------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

// Opens the lock file, owner-only: nobody but its owner (root, or the user
// the calls run as) can open it and so hold up every ID lookup. A link, a
// file of another user or one that other users may open is refused.
int OpenLockFile(dev_t *pDev, ino_t *pIno) {
    UniqueFd fd(vexo::sys::Open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        NSLCD_LOG_ERR("%s:%d failed to open %s, %m", kLockPath);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        NSLCD_LOG_ERR("%s:%d failed to open %s, %m", kLockPath);
        return -1;
    }
    const uid_t me = ::geteuid();
    if (!S_ISREG(st.st_mode)) {
        NSLCD_LOG_ERR("%s:%d refusing lock file %s: not a regular file", kLockPath);
        return -1;
    }
    if (st.st_uid != me && st.st_uid != 0) {
        NSLCD_LOG_ERR("%s:%d refusing lock file %s: owned by user %u", kLockPath, static_cast<unsigned>(st.st_uid));
        return -1;
    }
    if ((st.st_mode & 077) != 0 && (st.st_uid != me || vexo::sys::Fchmod(fd.get(), 0600) != 0)) {
        NSLCD_LOG_ERR("%s:%d refusing lock file %s: open to other users (mode %04o)", kLockPath,
                      static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    *pDev = st.st_dev;
    *pIno = st.st_ino;
    return fd.release();
}

// flock with a deadline. Polls without blocking, pausing between tries: the
// pause is where a signal that the caller has a handler for ends the wait
// (a sleep is never restarted after a handler), and the deadline ends it too.
bool WaitFlock(int fd, int op, SteadyClock::time_point deadline) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    long pauseUs = 20;
    for (;;) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, %m", kLockPath);
            return false;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, timed out after %ld ms", kLockPath,
                          g_lockWaitMs.load());
            errno = ETIMEDOUT;
            return false;
        }
        const long leftUs =
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()) + 1;
        const long us = std::min(pauseUs, leftUs);
        struct timespec ts {us / 1000000, (us % 1000000) * 1000};
        if (::nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, interrupted by a signal", kLockPath);
            errno = EINTR;
            return false;
        }
        if (::flock(fd, op | LOCK_NB) == 0) return true;
        pauseUs = std::min(pauseUs * 2, 2000L);
    }
}

// Takes the flock (flockMu held). A lock on a file that was removed or
// replaced since it was opened excludes nobody: then the file is opened anew.
bool TakeFlock(ProcessState &s, int op, SteadyClock::time_point deadline) {
    for (;;) {
        if (s.lockFd < 0) {
            s.lockFd = OpenLockFile(&s.lockDev, &s.lockIno);
            if (s.lockFd < 0) return false;
        }
        if (!WaitFlock(s.lockFd, op, deadline)) return false;
        struct stat st {};
        if (::stat(kLockPath, &st) == 0 && st.st_dev == s.lockDev && st.st_ino == s.lockIno) return true;
        ::flock(s.lockFd, LOCK_UN);
        vexo::sys::Close(s.lockFd);
        s.lockFd = -1;
    }
}

// NslcdDbLock: shared for lookups, exclusive for assignments, across the
// threads of this process and across processes. Released when it goes.
class NslcdDbLock {
public:
    explicit NslcdDbLock(ProcessState &s) : s_(s) {}
    NslcdDbLock(const NslcdDbLock &) = delete;
    NslcdDbLock &operator=(const NslcdDbLock &) = delete;
    ~NslcdDbLock() { Release(); }

    bool Acquire(bool exclusive) {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(g_lockWaitMs.load());
        const bool inProcess = exclusive ? s_.rw.try_lock_until(deadline) : s_.rw.try_lock_shared_until(deadline);
        if (!inProcess) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, timed out after %ld ms", kLockPath,
                          g_lockWaitMs.load());
            errno = ETIMEDOUT;
            return false;
        }
        std::lock_guard<std::mutex> guard(s_.flockMu);
        if (exclusive || s_.readers == 0) {
            if (!TakeFlock(s_, exclusive ? LOCK_EX : LOCK_SH, deadline)) {
                if (exclusive)
                    s_.rw.unlock();
                else
                    s_.rw.unlock_shared();
                return false;
            }
        }
        if (!exclusive) ++s_.readers;
        held_ = exclusive ? 2 : 1;
        return true;
    }

    void Release() {
        if (!held_) return;
        {
            std::lock_guard<std::mutex> guard(s_.flockMu);
            if (held_ == 2 || --s_.readers == 0) ::flock(s_.lockFd, LOCK_UN);
        }
        if (held_ == 2)
            s_.rw.unlock();
        else
            s_.rw.unlock_shared();
        held_ = 0;
    }

private:
    ProcessState &s_;
    int held_ = 0;  // 0 none, 1 shared, 2 exclusive
};

// ---- Stores --------------------------------------------------------------------

struct ValueFree {
    void operator()(void *p) const { KELBCBdbFree(p); }
};
using Value = std::unique_ptr<void, ValueFree>;

// The record key of a number: "%u" with its terminating zero byte.
struct Key {
    explicit Key(uint32_t n) : cb(static_cast<size_t>(std::snprintf(text, sizeof text, "%u", n)) + 1) {}
    char text[16];
    size_t cb;
};

// A store's directory is private to the appliance. The first number lookup
// creates it (and its parents) when missing, so the store can be created.
void MakeStoreDir(const char *szStore) {
    std::string dir(szStore);
    dir.erase(dir.rfind('/'));
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        const bool last = pos == std::string::npos;
        std::string part = dir.substr(0, pos);
        vexo::sys::Mkdir(part.c_str(), last ? 0700 : 0755);  // an existing one is fine
    }
}

bool SameFile(const struct stat &st, const Store &store) { return st.st_dev == store.dev && st.st_ino == store.ino; }

// The open store of a kind, called with the lock held. The one kept is used
// while the path still names the file it was opened on; a store removed or
// replaced since (a reset, a restore) is opened anew. `create` (exclusive
// lock only) creates a missing store. NULL when it cannot be opened, with
// the core error and errno of the open.
StorePtr OpenStore(ProcessState &s, int kind, const char *szStore, bool create) {
    struct stat before {};
    const bool exists = ::stat(szStore, &before) == 0;
    std::lock_guard<std::mutex> guard(s.storeMu);
    StorePtr &slot = s.stores[kind];
    if (slot && exists && SameFile(before, *slot)) return slot;
    slot.reset();  // threads still reading keep their copy until they finish
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat first {};
        const bool hadFile = ::stat(szStore, &first) == 0;
        KELBCBdb *db = KELBCBdbOpen(szStore, create ? O_RDWR | O_CREAT : O_RDWR, 0);
        if (!db && create && errno == ENOENT) {  // no directory to create the store in
            MakeStoreDir(szStore);
            db = KELBCBdbOpen(szStore, O_RDWR | O_CREAT, 0);
        }
        if (!db) return nullptr;
        auto store = std::make_shared<Store>();
        store->db = db;
        struct stat opened {};
        const int saved = errno;
        if (::stat(szStore, &opened) != 0) continue;  // gone again: try once more
        errno = saved;
        store->dev = opened.st_dev;
        store->ino = opened.st_ino;
        // The file named before and after the open is the one opened (only a
        // store created by this open had no name before).
        if (!hadFile || SameFile(first, *store)) {
            slot = store;
            return slot;
        }
    }
    KELBC_ERR_SET(KELBC_ERR_OPEN);
    errno = ESTALE;
    return nullptr;
}

// What the store says about one candidate.
Slot LookUp(KELBCBdb *db, uint32_t n, const char *szId, size_t cbId) {
    Key key(n);
    void *pv = nullptr;
    size_t cb = 0;
    if (KELBCBdbGet(db, key.text, key.cb, &pv, &cb) < 0)
        return KELBCErrGet() == KELBC_ERR_NOKEY ? Slot::Free : Slot::Error;
    Value value(pv);
    return cb == cbId && std::memcmp(pv, szId, cbId) == 0 ? Slot::Mine : Slot::Taken;
}

// NslcdNumberResolve: the identifier's number, assigned on its first lookup.
// A known identifier is found under the shared lock, beside other lookups;
// only a number still to be recorded takes the exclusive lock, and probes
// again there, since another process may have recorded it meanwhile.
uint32_t NslcdNumberResolve(int kind, const char *szStore, const char *szId) {
    uint32_t start = 0;
    if (!FirstCandidate(szId, &start)) {
        NSLCD_LOG_ERR("%s:%d MD5(%s) failed", szId);
        return 0;
    }
    ProcessState &s = Current();
    const size_t cbId = std::strlen(szId) + 1;
    {
        NslcdDbLock lock(s);
        if (!lock.Acquire(false)) return 0;
        // A store that does not open here is created (or its failure logged)
        // under the exclusive lock below.
        if (StorePtr store = OpenStore(s, kind, szStore, false)) {
            bool needsRecord = false;
            const ProbeOutcome out = Probe(
                start, [&](uint32_t n) { return LookUp(store->db, n, szId, cbId); },
                [&](uint32_t) {
                    needsRecord = true;
                    return false;
                });
            if (!needsRecord) {
                switch (out.end) {
                    case ProbeEnd::Found:
                    case ProbeEnd::Unread:
                        return out.number;
                    case ProbeEnd::Stored:
                    case ProbeEnd::NotStored:
                        break;
                    case ProbeEnd::Exhausted:
                        NSLCD_LOG_ERR("%s:%d nslcd runs out of id numbers");
                        return 0;
                }
            }
        }
    }

    NslcdDbLock lock(s);
    if (!lock.Acquire(true)) return 0;
    StorePtr store = OpenStore(s, kind, szStore, true);
    if (!store) {
        NSLCD_LOG_ERR("%s:%d KELBCBdbOpen(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return FirstUsable(start);
    }
    auto record = [&](uint32_t n) {
        Key key(n);
        if (KELBCBdbSet(store->db, key.text, key.cb, szId, cbId) >= 0) return true;
        NSLCD_LOG_ERR("%s:%d KELBCBdbSet(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return false;
    };
    const ProbeOutcome out = Probe(start, [&](uint32_t n) { return LookUp(store->db, n, szId, cbId); }, record);
    switch (out.end) {
        case ProbeEnd::Found:
        case ProbeEnd::Stored:
        case ProbeEnd::Unread:
            return out.number;
        case ProbeEnd::NotStored:
            return 0;
        case ProbeEnd::Exhausted:
            break;
    }
    NSLCD_LOG_ERR("%s:%d nslcd runs out of id numbers");
    return 0;
}

// NslcdNameResolve: the identifier recorded for a number, cut to the buffer.
int NslcdNameResolve(int kind, const char *szStore, uint32_t n, char *szBuf, size_t cbBuf) {
    ProcessState &s = Current();
    NslcdDbLock lock(s);
    if (!lock.Acquire(false)) return -1;
    StorePtr store = OpenStore(s, kind, szStore, false);
    if (!store) {
        NSLCD_LOG_ERR("%s:%d KELBCBdbOpen(%s) failed. [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    Key key(n);
    void *pv = nullptr;
    size_t cb = 0;
    if (KELBCBdbGet(store->db, key.text, key.cb, &pv, &cb) < 0) return -1;
    Value value(pv);
    // Values come back zero-terminated, so "%s" stops inside the copy.
    std::snprintf(szBuf, cbBuf, "%s", static_cast<const char *>(pv));
    return 0;
}

}  // namespace

void SetLockWait(std::chrono::milliseconds wait) { g_lockWaitMs.store(static_cast<long>(wait.count())); }

bool FirstCandidate(const char *szId, uint32_t *pnStart) {
    // Fetched once: an implicit fetch on every call costs more than the digest.
    static EVP_MD *const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    if (!md5 || EVP_Digest(szId, std::strlen(szId), digest, &cbDigest, md5, nullptr) != 1 || cbDigest != 16)
        return false;
    uint32_t h = 0;
    for (unsigned int i = 0; i < cbDigest; ++i) h = h * 131u + digest[i];
    *pnStart = h & 0x7FFFFFFFu;
    return true;
}

}  // namespace vexo::nslcd

using vexo::nslcd::kGidStore;
using vexo::nslcd::kUidStore;

extern "C" {

VEXOLDAP_API uint32_t VEXONslcdResolveUidNumber(const char *szRealUid) {
    NSLCD_CHECK_RET(NULL != szRealUid, 0);
    return vexo::NoThrow(uint32_t{0}, [&] { return vexo::nslcd::NslcdNumberResolve(vexo::nslcd::kUidKind, kUidStore, szRealUid); });
}

VEXOLDAP_API uint32_t VEXONslcdResolveGidNumber(const char *szRealGid) {
    NSLCD_CHECK_RET(NULL != szRealGid, 0);
    return vexo::NoThrow(uint32_t{0}, [&] { return vexo::nslcd::NslcdNumberResolve(vexo::nslcd::kGidKind, kGidStore, szRealGid); });
}

VEXOLDAP_API int VEXONslcdResolveRealUid(uint32_t nUidNumber, char *szRealUid, size_t cbRealUid) {
    NSLCD_CHECK_RET(NULL != szRealUid, -1);
    NSLCD_CHECK_RET(0 < cbRealUid, -1);
    return vexo::NoThrow(-1, [&] { return vexo::nslcd::NslcdNameResolve(vexo::nslcd::kUidKind, kUidStore, nUidNumber, szRealUid, cbRealUid); });
}

VEXOLDAP_API int VEXONslcdResolveRealGid(uint32_t nGidNumber, char *szRealGid, size_t cbRealGid) {
    NSLCD_CHECK_RET(NULL != szRealGid, -1);
    NSLCD_CHECK_RET(0 < cbRealGid, -1);
    return vexo::NoThrow(-1, [&] { return vexo::nslcd::NslcdNameResolve(vexo::nslcd::kGidKind, kGidStore, nGidNumber, szRealGid, cbRealGid); });
}

}  // extern "C"
