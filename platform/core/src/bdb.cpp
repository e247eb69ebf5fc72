// Key/value store on LMDB: one data file per store (MDB_NOSUBDIR), no LMDB
// lock file (MDB_NOLOCK, the callers serialise with their own flock), one
// committed write transaction per record.
#include "kelbc_bdb.h"
#include "kelbc_error.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

struct KELBCBdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    bool readOnly = false;
};

namespace {

// The map is only address space; the file grows with its data. A store that
// outgrows it is remapped at twice the size, up to the cap.
constexpr size_t kInitialMapSize = size_t{64} << 20;
constexpr size_t kMaxMapSize = size_t{64} << 30;
constexpr mdb_mode_t kDefaultMode = 0600;

// LMDB reports system errors as errno values and its own above them.
void SetErrno(int rc) {
    if (rc > 0) errno = rc;
}

bool KeyOk(const KELBCBdb *pDb, const void *pKey, size_t cbKey) {
    return pDb && pDb->env && pKey && cbKey > 0 &&
           cbKey <= static_cast<size_t>(mdb_env_get_maxkeysize(pDb->env));
}

// Opens the unnamed main database of a freshly opened environment.
int OpenMainDb(KELBCBdb *pDb) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(pDb->env, nullptr, pDb->readOnly ? MDB_RDONLY : 0, &txn);
    if (rc != MDB_SUCCESS) return rc;
    rc = mdb_dbi_open(txn, nullptr, 0, &pDb->dbi);
    if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn);
}

// One write transaction holding one record. MDB_MAP_FULL is returned as is,
// after the transaction was abandoned, so the caller may grow the map.
int PutOnce(KELBCBdb *pDb, MDB_val *key, MDB_val *val) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(pDb->env, nullptr, 0, &txn);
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
    const bool readOnly = access == O_RDONLY;
    // LMDB creates a missing file whenever it opens for writing.
    struct stat st {};
    if (!readOnly && !(nFlags & O_CREAT) && ::stat(szPath, &st) != 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return nullptr;
    }

    auto *pDb = new (std::nothrow) KELBCBdb;
    if (!pDb) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    pDb->readOnly = readOnly;
    int rc = mdb_env_create(&pDb->env);
    if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(pDb->env, kInitialMapSize);
    if (rc == MDB_SUCCESS) {
        unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | (readOnly ? MDB_RDONLY : 0u);
        rc = mdb_env_open(pDb->env, szPath, flags, nMode ? static_cast<mdb_mode_t>(nMode) : kDefaultMode);
    }
    if (rc == MDB_SUCCESS) rc = OpenMainDb(pDb);
    if (rc != MDB_SUCCESS) {
        if (pDb->env) mdb_env_close(pDb->env);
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
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(pDb->env, nullptr, MDB_RDONLY, &txn);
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
    if (!KeyOk(pDb, pKey, cbKey) || (!pValue && cbValue) || pDb->readOnly) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    static const char kEmpty = '\0';
    MDB_val key{cbKey, const_cast<void *>(pKey)};
    MDB_val val{cbValue, const_cast<void *>(pValue ? pValue : &kEmpty)};
    int rc = PutOnce(pDb, &key, &val);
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
