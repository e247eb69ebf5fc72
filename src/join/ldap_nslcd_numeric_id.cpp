// nslcd numeric ID map: stable user and group numbers for directory entries
// that carry none. A number comes from the MD5 digest of the identifier, made
// unique by probing, and is recorded number -> identifier in one key/value
// store per kind. One lock file keeps the users of both stores apart across
// processes: lookups share it, assignments hold it alone. Mappings this
// process has read or assigned are answered from memory, without the lock,
// while the store is the same file (idmap_cache.h says why that is safe).
#include "join/ldap_nslcd_numeric_id.h"
#include "internal/sys_calls.h"

#include "foundation/system_paths.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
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
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "join/idmap_cache.h"
#include "join/idmap_files.h"
#include "kelbc_bdb.h"
#include "kelbc_error.h"
#include "vexoldap.h"

namespace vexo::nslcd {
namespace {

constexpr char kUidStore[] = VEXO_PATH_NSLCD_UID_DB;
constexpr char kGidStore[] = VEXO_PATH_NSLCD_GID_DB;
constexpr char kLockPath[] = VEXO_PATH_NSLCD_DB_LOCK;

// Argument check: logged, no core error of its own, refused before any lock.
#define NSLCD_CHECK_RET(cond, ret)                                         \
    do {                                                                   \
        if (!(cond)) {                                                     \
            NSLCD_LOG_ERR("%s:%d Invaild Argument (%s)=[%d]\n", #cond, 0); \
            return ret;                                                    \
        }                                                                  \
    } while (0)

// ---- Process state ---------------------------------------------------------
//
// The stores' environments, the lock file's descriptor and the mappings read
// stay in the process between calls (opening and closing around every call
// cost most of its time). Everything kept belongs to one process: a child
// made by fork() starts afresh (a fork handler counts the forks, and a state
// made before the last fork is the parent's), with nothing remembered,
// leaving its parent's environments and descriptor alone (it only closes its
// copy of the lock descriptor, whose lock is shared with the parent).

constexpr int kUidKind = 0;
constexpr int kGidKind = 1;

// Lock waits end at this deadline (a setting for the tests).
std::atomic<long> g_lockWaitMs{kLockWaitMs};

// One open store and the identity of the file it was opened on.
struct Store {
    KELBCBdb *db = nullptr;
    StoreId id;  // of the file it was opened on
    Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    ~Store() { KELBCBdbClose(db); }
};
using StorePtr = std::shared_ptr<Store>;

struct ProcessState {
    ProcessState(unsigned gen, ProcessState *prev)
        : generation(gen),
          parent(prev),
          cacheEntries(CacheEntriesSetting()),
          caches{IdCache(cacheEntries), IdCache(cacheEntries)} {}
    const unsigned generation;   // forks counted when it was made
    ProcessState *const parent;  // a forked parent's state, kept but never used

    // What this process has read or assigned, per kind (users, groups).
    const size_t cacheEntries;
    IdCache caches[2];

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

// Forks of this process's ancestry since the library was loaded, counted in
// each child as it starts (no system call on every call, as getpid() would be).
std::atomic<unsigned> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// The calling process's state; made at the first call and again in a child.
ProcessState &Current() {
    static const int watching = ::pthread_atfork(nullptr, nullptr, CountFork);
    (void)watching;
    const unsigned gen = g_forks.load(std::memory_order_acquire);
    ProcessState *s = g_state.load(std::memory_order_acquire);
    while (!s || s->generation != gen) {
        auto *fresh = new ProcessState(gen, s);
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

// Takes the flock (flockMu held). A lock on a file that was removed or
// replaced since it was opened excludes nobody: then the file is opened anew.
bool TakeFlock(ProcessState &s, int op, SteadyClock::time_point deadline) {
    for (;;) {
        if (s.lockFd < 0) {
            s.lockFd = OpenLockFile(kLockPath, &s.lockDev, &s.lockIno);
            if (s.lockFd < 0) return false;
        }
        if (!WaitFlock(kLockPath, s.lockFd, op, deadline, g_lockWaitMs.load())) return false;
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
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, timed out after %ld ms", kLockPath, g_lockWaitMs.load());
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

// Why a store could not be opened.
enum class OpenFail {
    None,
    Missing,   // no store at the path (and none to be created)
    Refused,   // not a usable file (logged)
    Unopened,  // KELBCBdbOpen failed: core error and errno tell (not logged)
};

// The open store of a kind, called with the lock held. The one kept is used
// while the path still names the file it was opened on; a store removed or
// replaced since (a reset, a restore) is opened anew, after the checks of
// CheckStoreFile. `create` (exclusive lock only) creates a missing store.
// NULL when it cannot be opened, *why saying why.
// `seen`: what UsableStoreIdentity gave this call a moment ago (NULL: no
// usable store then), so the path is not looked at twice.
struct Seen {
    bool looked = false;
    bool usable = false;
    StoreId id;
};

StorePtr OpenStore(ProcessState &s, int kind, const char *szStore, bool create, OpenFail *why,
                   const Seen &seen = Seen{}) {
    *why = OpenFail::None;
    StoreId now = seen.id;
    const bool usable = seen.looked ? seen.usable : UsableStoreIdentity(szStore, &now);
    std::lock_guard<std::mutex> guard(s.storeMu);
    StorePtr &slot = s.stores[kind];
    if (slot && usable && now == slot->id) return slot;
    slot.reset();  // threads still reading keep their copy until they finish
    for (int attempt = 0; attempt < 4; ++attempt) {
        StoreId before;
        const StoreFile found = CheckStoreFile(szStore, &before);
        if (found == StoreFile::Refused) {
            *why = OpenFail::Refused;
            return nullptr;
        }
        KELBCBdb *db = KELBCBdbOpen(szStore, create ? O_RDWR | O_CREAT : O_RDWR, 0);
        if (!db && create && errno == ENOENT) {  // no directory to create the store in
            MakeStoreDir(szStore);
            db = KELBCBdbOpen(szStore, O_RDWR | O_CREAT, 0);
        }
        if (!db) {
            *why = !create && errno == ENOENT ? OpenFail::Missing : OpenFail::Unopened;
            return nullptr;
        }
        auto store = std::make_shared<Store>();
        store->db = db;
        // The file at the path now passes the checks too, and is the one
        // checked before the open (only a store this open created had none).
        StoreId after;
        const StoreFile opened = CheckStoreFile(szStore, &after);
        if (opened == StoreFile::Refused) {
            *why = OpenFail::Refused;
            return nullptr;
        }
        if (opened == StoreFile::Usable && (found == StoreFile::Missing || after == before)) {
            store->id = after;
            slot = store;
            return slot;
        }
    }
    KELBC_ERR_SET(KELBC_ERR_OPEN);
    errno = ESTALE;
    *why = OpenFail::Unopened;
    return nullptr;
}

// A record's value is an identifier: its bytes and one terminating zero byte.
bool IsIdentifier(const void *pv, size_t cb) {
    const auto *p = static_cast<const char *>(pv);
    return cb >= 1 && p[cb - 1] == '\0' && std::memchr(p, '\0', cb - 1) == nullptr;
}

// What the store says about one candidate. A record that cannot be read, or
// that holds no identifier, is an error (logged): the number's owner is not
// known, so nothing may be decided on it.
Slot LookUp(KELBCBdb *db, const char *szStore, uint32_t n, const char *szId, size_t cbId) {
    Key key(n);
    void *pv = nullptr;
    size_t cb = 0;
    if (KELBCBdbGet(db, key.text, key.cb, &pv, &cb) < 0) {
        if (KELBCErrGet() == KELBC_ERR_NOKEY) return Slot::Free;
        NSLCD_LOG_ERR("%s:%d KELBCBdbGet(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return Slot::Error;
    }
    Value value(pv);
    if (!IsIdentifier(pv, cb)) {
        NSLCD_LOG_ERR("%s:%d %s is damaged: the record of %u holds no identifier", szStore, n);
        return Slot::Error;
    }
    return cb == cbId && std::memcmp(pv, szId, cbId) == 0 ? Slot::Mine : Slot::Taken;
}

// Logs a store that did not open (unless its check already did).
void LogOpenFailure(OpenFail why, const char *szStore, bool reverse) {
    if (why == OpenFail::Refused) return;
    const int savedErrno = errno;
    if (reverse)
        NSLCD_LOG_ERR("%s:%d KELBCBdbOpen(%s) failed. [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
    else
        NSLCD_LOG_ERR("%s:%d KELBCBdbOpen(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
    if (savedErrno == EBADMSG) NSLCD_LOG_ERR("%s:%d %s is damaged and is not used", szStore);
}

void Remember(ProcessState &s, int kind, const StorePtr &store, const char *szId, uint32_t n, bool forward) {
    s.caches[kind].Remember(store->id, store, szId, n, forward);
}

// NslcdNumberResolve: the identifier's number, assigned on its first lookup.
// One this process has seen in this same store is answered from memory. A
// known identifier is found under the shared lock, beside other lookups;
// only a number still to be recorded takes the exclusive lock, and probes
// again there, since another process may have recorded it meanwhile. A store
// that cannot be opened or read gives no number (0): the number the probe
// would end at is not known then.
uint32_t NslcdNumberResolve(int kind, const char *szStore, const char *szId) {
    ProcessState &s = Current();
    IdCache &cache = s.caches[kind];
    StoreId id;
    const bool usable = UsableStoreIdentity(szStore, &id);
    uint32_t known = 0;
    if (usable && cache.Number(id, szId, &known)) return known;
    cache.KeepOnly(usable ? &id : nullptr);

    uint32_t start = 0;
    if (!FirstCandidate(szId, &start)) {
        NSLCD_LOG_ERR("%s:%d MD5(%s) failed", szId);
        return 0;
    }
    const size_t cbId = std::strlen(szId) + 1;
    {
        NslcdDbLock lock(s);
        if (!lock.Acquire(false)) return 0;
        OpenFail why = OpenFail::None;
        StorePtr store = OpenStore(s, kind, szStore, false, &why, Seen{true, usable, id});
        if (!store && why != OpenFail::Missing) {
            LogOpenFailure(why, szStore, false);
            return 0;
        }
        // A missing store is created under the exclusive lock below.
        if (store) {
            bool needsRecord = false;
            const ProbeOutcome out = Probe(
                start, [&](uint32_t n) { return LookUp(store->db, szStore, n, szId, cbId); },
                [&](uint32_t) {
                    needsRecord = true;
                    return false;
                });
            if (!needsRecord) {
                switch (out.end) {
                case ProbeEnd::Found:
                    Remember(s, kind, store, szId, out.number, true);
                    return out.number;
                case ProbeEnd::Unread:
                    return 0;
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
    OpenFail why = OpenFail::None;
    StorePtr store = OpenStore(s, kind, szStore, true, &why);
    if (!store) {
        LogOpenFailure(why, szStore, false);
        return 0;
    }
    auto record = [&](uint32_t n) {
        Key key(n);
        if (KELBCBdbSet(store->db, key.text, key.cb, szId, cbId) >= 0) return true;
        NSLCD_LOG_ERR("%s:%d KELBCBdbSet(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return false;
    };
    const ProbeOutcome out = Probe(
        start, [&](uint32_t n) { return LookUp(store->db, szStore, n, szId, cbId); }, record);
    switch (out.end) {
    case ProbeEnd::Found:
    case ProbeEnd::Stored:
        Remember(s, kind, store, szId, out.number, true);
        return out.number;
    case ProbeEnd::Unread:
    case ProbeEnd::NotStored:
        return 0;
    case ProbeEnd::Exhausted:
        break;
    }
    NSLCD_LOG_ERR("%s:%d nslcd runs out of id numbers");
    return 0;
}

// NslcdNameResolve: the identifier recorded for a number, cut to the buffer;
// from memory when this process has seen that number in this same store.
int NslcdNameResolve(int kind, const char *szStore, uint32_t n, char *szBuf, size_t cbBuf) {
    ProcessState &s = Current();
    IdCache &cache = s.caches[kind];
    StoreId id;
    const bool usable = UsableStoreIdentity(szStore, &id);
    if (usable && cache.Name(id, n, szBuf, cbBuf)) return 0;
    cache.KeepOnly(usable ? &id : nullptr);

    NslcdDbLock lock(s);
    if (!lock.Acquire(false)) return -1;
    OpenFail why = OpenFail::None;
    StorePtr store = OpenStore(s, kind, szStore, false, &why, Seen{true, usable, id});
    if (!store) {
        LogOpenFailure(why, szStore, true);
        return -1;
    }
    Key key(n);
    void *pv = nullptr;
    size_t cb = 0;
    if (KELBCBdbGet(store->db, key.text, key.cb, &pv, &cb) < 0) {
        if (KELBCErrGet() != KELBC_ERR_NOKEY)
            NSLCD_LOG_ERR("%s:%d KELBCBdbGet(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    Value value(pv);
    if (!IsIdentifier(pv, cb)) {
        NSLCD_LOG_ERR("%s:%d %s is damaged: the record of %u holds no identifier", szStore, n);
        return -1;
    }
    const char *name = static_cast<const char *>(pv);
    Remember(s, kind, store, name, n, false);
    std::snprintf(szBuf, cbBuf, "%s", name);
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
    return vexo::NoThrow(uint32_t{0},
                         [&] { return vexo::nslcd::NslcdNumberResolve(vexo::nslcd::kUidKind, kUidStore, szRealUid); });
}

VEXOLDAP_API uint32_t VEXONslcdResolveGidNumber(const char *szRealGid) {
    NSLCD_CHECK_RET(NULL != szRealGid, 0);
    return vexo::NoThrow(uint32_t{0},
                         [&] { return vexo::nslcd::NslcdNumberResolve(vexo::nslcd::kGidKind, kGidStore, szRealGid); });
}

VEXOLDAP_API int VEXONslcdResolveRealUid(uint32_t nUidNumber, char *szRealUid, size_t cbRealUid) {
    NSLCD_CHECK_RET(NULL != szRealUid, -1);
    NSLCD_CHECK_RET(0 < cbRealUid, -1);
    return vexo::NoThrow(-1, [&] {
        return vexo::nslcd::NslcdNameResolve(vexo::nslcd::kUidKind, kUidStore, nUidNumber, szRealUid, cbRealUid);
    });
}

VEXOLDAP_API int VEXONslcdResolveRealGid(uint32_t nGidNumber, char *szRealGid, size_t cbRealGid) {
    NSLCD_CHECK_RET(NULL != szRealGid, -1);
    NSLCD_CHECK_RET(0 < cbRealGid, -1);
    return vexo::NoThrow(-1, [&] {
        return vexo::nslcd::NslcdNameResolve(vexo::nslcd::kGidKind, kGidStore, nGidNumber, szRealGid, cbRealGid);
    });
}

}  // extern "C"
