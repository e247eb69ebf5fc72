// Key/value store on LMDB: one data file per store (MDB_NOSUBDIR), no LMDB
// lock file (MDB_NOLOCK, the callers serialise with their own flock), one
// committed write transaction per record.
//
// Opening LMDB for writing costs several times a read-only open (it sets up
// megabytes of write bookkeeping), and most opens for writing only read. So a
// handle opened for writing on an existing store starts with a read-only
// environment and reopens it for writing at its first KELBCBdbSet; that is
// safe because the caller keeps every other user of the file away. It also
// means a store that cannot be written (read-only file system) still answers
// lookups; only storing fails.
//
// A handle may stay open for a long time while other processes commit to the
// same file (under the callers' lock). LMDB keeps little between
// transactions of an environment opened with MDB_NOLOCK: every transaction
// picks the newer of the two meta pages afresh from the shared map (so it sees
// the last commit of any process), the write bookkeeping (reclaimed free
// pages, dirty list) is dropped at the end of each write transaction, and the
// one thing that can go stale is the size of the map: a store grown by
// another process past this map makes mdb_txn_begin return MDB_MAP_RESIZED,
// and mdb_env_set_mapsize(env, 0) then adopts the size recorded in the meta
// page. That remap must not run beside a transaction of this process, so each
// handle has a reader/writer lock of its own: lookups share it, storing and
// remapping hold it alone.
//
// LMDB trusts its file, so a damaged store could kill the caller (SIGBUS,
// SIGSEGV): every store is checked through pread before LMDB opens it
// (bdb_check.h), LMDB must then have opened that same file, and before each
// transaction the file must still hold every page the store uses (a store
// cut short while open is refused instead of read past its end).
#include "kelbc_bdb.h"
#include "kelbc_error.h"

#include "bdb_check.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

struct KELBCBdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    bool writable = false;   // opened with O_RDWR
    bool envWrites = false;  // env is open for writing
    mdb_mode_t mode = 0600;
    size_t pageSize = 0;
    std::atomic<off_t> knownSize{0};  // the file's size when last seen; a store only grows
    std::string path;
    std::shared_mutex mu;  // shared by lookups; alone for storing and remapping
};

namespace {

// The map is only address space; the file grows with its data. A store that
// outgrows it is remapped at twice the size, up to the cap.
constexpr size_t kInitialMapSize = size_t{64} << 20;
constexpr size_t kMaxMapSize = size_t{64} << 30;
constexpr mdb_mode_t kDefaultMode = 0600;

// LMDB reports system errors as errno values and its own above them.
// A store that fails the check, or was cut short, reads as EBADMSG.
void SetErrno(int rc) {
    if (rc > 0) errno = rc;
    if (rc == MDB_CORRUPTED) errno = EBADMSG;
}

bool KeyOk(const KELBCBdb *pDb, const void *pKey, size_t cbKey) {
    return pDb && pDb->env && pKey && cbKey > 0 && cbKey <= static_cast<size_t>(mdb_env_get_maxkeysize(pDb->env));
}

// The store file at pDb->path, opened without following a link: the file
// to check and then to compare with the one LMDB opens. For writing with
// `create`, a missing file is created (owner-only unless pDb->mode says
// otherwise, never through a link). *pEmpty: a file without any page yet
// (just created, or left so by a crash before its first page), which LMDB
// initialises when it may write. -1 with an errno value on failure.
int OpenStoreFile(KELBCBdb *pDb, bool create, struct stat *pst, bool *pEmpty) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(pDb->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == ENOENT && create) {
            fd = ::open(pDb->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, pDb->mode);
            if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: open that one
        }
        if (fd < 0) return -1;
        if (::fstat(fd, pst) != 0 || !S_ISREG(pst->st_mode)) {
            const int err = S_ISREG(pst->st_mode) ? errno : EINVAL;
            ::close(fd);
            errno = err;
            return -1;
        }
        *pEmpty = pst->st_size == 0;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Opens (or for writing creates) the environment of pDb->path and its
// unnamed main database. On failure pDb->env is NULL and the result is an
// errno value or an LMDB code (MDB_CORRUPTED for a store that fails the
// check).
int OpenEnv(KELBCBdb *pDb, bool forWrites, bool create) {
    struct stat checked {};
    bool empty = false;
    const int own = OpenStoreFile(pDb, forWrites && create, &checked, &empty);
    if (own < 0) return errno;
    kelbc::bdb::CheckedStore layout;
    int rc = MDB_SUCCESS;
    if (empty) {
        // Nothing to read: LMDB writes the first pages, or there is no store.
        if (!forWrites || !create) rc = ENOENT;
    } else if (!kelbc::bdb::CheckStoreFile(own, static_cast<uint64_t>(checked.st_size), &layout)) {
        rc = MDB_CORRUPTED;
    }
    if (rc != MDB_SUCCESS) {
        ::close(own);
        return rc;
    }
    rc = mdb_env_create(&pDb->env);
    if (rc != MDB_SUCCESS) {
        ::close(own);
        pDb->env = nullptr;
        return rc;
    }
    // A reader maps only the pages in use (LMDB raises the size to them): a
    // smaller map is set up and torn down faster.
    rc = mdb_env_set_mapsize(pDb->env, forWrites ? kInitialMapSize : 1);
    if (rc == MDB_SUCCESS) {
        const unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | (forWrites ? 0u : MDB_RDONLY);
        rc = mdb_env_open(pDb->env, pDb->path.c_str(), flags, pDb->mode);
    }
    // LMDB leaves the data file's descriptor inheritable on purpose; no child
    // of ours gets it.
    int fd = -1;
    if (rc == MDB_SUCCESS && mdb_env_get_fd(pDb->env, &fd) == MDB_SUCCESS && fd >= 0 &&
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        rc = errno;
    // LMDB opened the path again (following links): it must be the file
    // checked, and still hold the pages checked.
    struct stat st {};
    if (rc == MDB_SUCCESS && (fd < 0 || ::fstat(fd, &st) != 0)) rc = fd < 0 ? EBADF : errno;
    if (rc == MDB_SUCCESS && (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)) rc = ESTALE;
    if (rc == MDB_SUCCESS && !empty && st.st_size < checked.st_size) rc = MDB_CORRUPTED;
    ::close(own);
    MDB_txn *txn = nullptr;
    if (rc == MDB_SUCCESS) rc = mdb_txn_begin(pDb->env, nullptr, forWrites ? 0 : MDB_RDONLY, &txn);
    if (rc == MDB_SUCCESS) {
        rc = mdb_dbi_open(txn, nullptr, 0, &pDb->dbi);
        if (rc == MDB_SUCCESS) {
            rc = mdb_txn_commit(txn);
        } else {
            mdb_txn_abort(txn);
        }
    }
    if (rc == MDB_SUCCESS) {
        MDB_stat ms{};
        rc = mdb_env_stat(pDb->env, &ms);
        pDb->pageSize = ms.ms_psize;
        if (rc == MDB_SUCCESS && ::fstat(fd, &st) != 0) rc = errno;
        pDb->knownSize = st.st_size;
    }
    if (rc != MDB_SUCCESS) {
        mdb_env_close(pDb->env);
        pDb->env = nullptr;
        return rc;
    }
    pDb->envWrites = forWrites;
    return MDB_SUCCESS;
}

// Before a transaction reads the map: the file still holds the meta pages
// and every page the newest meta page says is in use. Only another process
// cutting the file (never this library's writers, which only grow it) fails
// this; the store is then refused rather than read past its end (SIGBUS).
int FileStillWhole(KELBCBdb *pDb) {
    int fd = -1;
    struct stat st {};
    if (mdb_env_get_fd(pDb->env, &fd) != MDB_SUCCESS || ::fstat(fd, &st) != 0) return EIO;
    if (st.st_size < pDb->knownSize.load() || static_cast<uint64_t>(st.st_size) < 2 * pDb->pageSize)
        return MDB_CORRUPTED;
    pDb->knownSize.store(st.st_size);
    MDB_envinfo info{};
    if (mdb_env_info(pDb->env, &info) != MDB_SUCCESS ||
        static_cast<uint64_t>(st.st_size) < (static_cast<uint64_t>(info.me_last_pgno) + 1) * pDb->pageSize)
        return MDB_CORRUPTED;
    return MDB_SUCCESS;
}

// Begins a transaction, following a map that another process grew since the
// last one (MDB_MAP_RESIZED). The caller holds pDb->mu alone when
// `exclusive`, else shared; a shared holder lets go while the map is
// adopted, which needs every transaction of this process ended.
int BeginTxn(KELBCBdb *pDb, unsigned flags, MDB_txn **ppTxn, std::shared_lock<std::shared_mutex> *shared) {
    int rc = MDB_SUCCESS;
    for (int attempt = 0; attempt < 4; ++attempt) {
        rc = FileStillWhole(pDb);
        if (rc != MDB_SUCCESS) return rc;
        rc = mdb_txn_begin(pDb->env, nullptr, flags, ppTxn);
        if (rc != MDB_MAP_RESIZED) return rc;
        if (shared) {
            shared->unlock();
            {
                std::unique_lock<std::shared_mutex> alone(pDb->mu);
                rc = mdb_env_set_mapsize(pDb->env, 0);
            }
            shared->lock();
        } else {
            rc = mdb_env_set_mapsize(pDb->env, 0);
        }
        if (rc != MDB_SUCCESS) return rc;
    }
    return rc;
}

// One write transaction holding one record. MDB_MAP_FULL is returned as is,
// after the transaction was abandoned, so the caller may grow the map.
int PutOnce(KELBCBdb *pDb, MDB_val *key, MDB_val *val) {
    MDB_txn *txn = nullptr;
    int rc = BeginTxn(pDb, 0, &txn, nullptr);
    if (rc != MDB_SUCCESS) return rc;
    rc = mdb_put(txn, pDb->dbi, key, val, 0);
    if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn);  // frees the transaction on failure too
}

}  // namespace

extern "C" KELBCBdb *KELBCBdbOpen(const char *szPath, int nFlags, int nMode) {
    const int access = nFlags & O_ACCMODE;
    if (!szPath || !*szPath || (nFlags & ~(O_ACCMODE | O_CREAT)) != 0 || access == O_ACCMODE ||
        (access == O_RDONLY && (nFlags & O_CREAT)) || (nMode & ~07777) != 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return nullptr;
    }
    const bool writable = access != O_RDONLY;
    auto *pDb = new (std::nothrow) KELBCBdb;
    if (!pDb) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    try {
        pDb->path = szPath;
    } catch (...) {
        delete pDb;
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    pDb->writable = writable;
    pDb->mode = nMode ? static_cast<mdb_mode_t>(nMode) : kDefaultMode;
    // An existing store is opened for reading first, whatever was asked; a
    // missing one is created right away when O_CREAT allows it.
    int rc = OpenEnv(pDb, false, false);
    if (rc == ENOENT && writable && (nFlags & O_CREAT)) rc = OpenEnv(pDb, true, true);
    if (rc != MDB_SUCCESS) {
        delete pDb;
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        SetErrno(rc);
        return nullptr;
    }
    return pDb;
}

extern "C" int KELBCBdbGet(KELBCBdb *pDb, const void *pKey, size_t cbKey, void **ppValue, size_t *pcbValue) {
    if (ppValue) *ppValue = nullptr;
    if (pcbValue) *pcbValue = 0;
    if (!KeyOk(pDb, pKey, cbKey) || !ppValue || !pcbValue) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    std::shared_lock<std::shared_mutex> shared(pDb->mu);
    MDB_txn *txn = nullptr;
    int rc = BeginTxn(pDb, MDB_RDONLY, &txn, &shared);
    if (rc != MDB_SUCCESS) {
        KELBC_ERR_SET(KELBC_ERR_READ);
        SetErrno(rc);
        return -1;
    }
    MDB_val key{cbKey, const_cast<void *>(pKey)};
    MDB_val val{};
    rc = mdb_get(txn, pDb->dbi, &key, &val);
    if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        KELBC_ERR_SET(rc == MDB_NOTFOUND ? KELBC_ERR_NOKEY : KELBC_ERR_READ);
        SetErrno(rc);
        return -1;
    }
    // The data lives in the map, which goes away with the store: copy it out.
    auto *copy = static_cast<char *>(std::malloc(val.mv_size + 1));
    if (!copy) {
        mdb_txn_abort(txn);
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    if (val.mv_size) std::memcpy(copy, val.mv_data, val.mv_size);
    copy[val.mv_size] = '\0';
    mdb_txn_abort(txn);
    *ppValue = copy;
    *pcbValue = val.mv_size;
    return 0;
}

extern "C" int KELBCBdbSet(KELBCBdb *pDb, const void *pKey, size_t cbKey, const void *pValue, size_t cbValue) {
    if (!KeyOk(pDb, pKey, cbKey) || (!pValue && cbValue) || !pDb->writable) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    std::unique_lock<std::shared_mutex> alone(pDb->mu);
    if (!pDb->env) {  // left closed by a failed reopen
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    int rc = MDB_SUCCESS;
    if (!pDb->envWrites) {
        // First record through this handle: reopen the environment for writing.
        mdb_env_close(pDb->env);
        pDb->env = nullptr;
        rc = OpenEnv(pDb, true, false);
        if (rc != MDB_SUCCESS && OpenEnv(pDb, false, false) != MDB_SUCCESS) {
            // Neither way: the handle is left closed and refuses further use.
            KELBC_ERR_SET(KELBC_ERR_BDB_WRITE);
            SetErrno(rc);
            return -1;
        }
    }
    static const char kEmpty = '\0';
    MDB_val key{cbKey, const_cast<void *>(pKey)};
    MDB_val val{cbValue, const_cast<void *>(pValue ? pValue : &kEmpty)};
    if (rc == MDB_SUCCESS) rc = PutOnce(pDb, &key, &val);
    while (rc == MDB_MAP_FULL) {
        MDB_envinfo info{};
        mdb_env_info(pDb->env, &info);
        if (info.me_mapsize >= kMaxMapSize) break;
        rc = mdb_env_set_mapsize(pDb->env, info.me_mapsize * 2);
        if (rc != MDB_SUCCESS) break;
        rc = PutOnce(pDb, &key, &val);
    }
    if (rc != MDB_SUCCESS) {
        KELBC_ERR_SET(KELBC_ERR_BDB_WRITE);
        SetErrno(rc);
        return -1;
    }
    return 0;
}

extern "C" void KELBCBdbFree(void *pValue) { std::free(pValue); }

extern "C" int KELBCBdbClose(KELBCBdb *pDb) {
    if (!pDb) return 0;
    if (pDb->env) mdb_env_close(pDb->env);
    delete pDb;
    return 0;
}
