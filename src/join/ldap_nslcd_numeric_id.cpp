// nslcd numeric ID map: stable user and group numbers for directory entries
// that carry none. A number comes from the MD5 digest of the identifier, made
// unique by probing, and is recorded number -> identifier in one key/value
// store per kind. One lock file serialises every use of both stores.
#include "join/ldap_nslcd_numeric_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/unique_fd.h"
#include "kelbc_bdb.h"
#include "kelbc_error.h"
#include "vexoldap.h"

namespace vexo::nslcd {
namespace {

constexpr char kUidStore[] = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr char kGidStore[] = "/usr/vexo/etc/private/nslcd.gid.bdb";
constexpr char kLockPath[] = "/run/vexo_nslcd_db.lock";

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

// NslcdDbLock: an exclusive flock on the shared lock file, opened anew by
// each operation so that threads of one process exclude each other too.
// Released (unlocked, closed) when the object goes.
class NslcdDbLock {
public:
    NslcdDbLock() = default;
    NslcdDbLock(const NslcdDbLock &) = delete;
    NslcdDbLock &operator=(const NslcdDbLock &) = delete;
    ~NslcdDbLock() {
        if (fd_) ::flock(fd_.get(), LOCK_UN);
    }

    bool Acquire() {
        fd_.reset(::open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0444));
        if (!fd_) {
            NSLCD_LOG_ERR("%s:%d failed to open %s, %m", kLockPath);
            return false;
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, %m", kLockPath);
            fd_.reset();
            return false;
        }
        return true;
    }

private:
    UniqueFd fd_;
};

struct DbCloser {
    void operator()(KELBCBdb *p) const { KELBCBdbClose(p); }
};
using Db = std::unique_ptr<KELBCBdb, DbCloser>;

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
        ::mkdir(part.c_str(), last ? 0700 : 0755);  // an existing one is fine
    }
}

// NslcdNumberResolve: the identifier's number, assigned on its first lookup.
uint32_t NslcdNumberResolve(const char *szStore, const char *szId) {
    uint32_t start = 0;
    if (!FirstCandidate(szId, &start)) {
        NSLCD_LOG_ERR("%s:%d MD5(%s) failed", szId);
        return 0;
    }
    NslcdDbLock lock;
    if (!lock.Acquire()) return 0;
    Db db(KELBCBdbOpen(szStore, O_RDWR | O_CREAT, 0));
    if (!db && errno == ENOENT) {  // no directory to create the store in
        MakeStoreDir(szStore);
        db.reset(KELBCBdbOpen(szStore, O_RDWR | O_CREAT, 0));
    }
    if (!db) {
        NSLCD_LOG_ERR("%s:%d KELBCBdbOpen(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return FirstUsable(start);
    }

    const size_t cbId = std::strlen(szId) + 1;
    auto lookup = [&](uint32_t n) {
        Key key(n);
        void *pv = nullptr;
        size_t cb = 0;
        if (KELBCBdbGet(db.get(), key.text, key.cb, &pv, &cb) < 0)
            return KELBCErrGet() == KELBC_ERR_NOKEY ? Slot::Free : Slot::Error;
        Value value(pv);
        return cb == cbId && std::memcmp(pv, szId, cbId) == 0 ? Slot::Mine : Slot::Taken;
    };
    auto store = [&](uint32_t n) {
        Key key(n);
        if (KELBCBdbSet(db.get(), key.text, key.cb, szId, cbId) >= 0) return true;
        NSLCD_LOG_ERR("%s:%d KELBCBdbSet(%s) failed [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return false;
    };

    const ProbeOutcome out = Probe(start, lookup, store);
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
int NslcdNameResolve(const char *szStore, uint32_t n, char *szBuf, size_t cbBuf) {
    NslcdDbLock lock;
    if (!lock.Acquire()) return -1;
    Db db(KELBCBdbOpen(szStore, O_RDONLY, 0));
    if (!db) {
        NSLCD_LOG_ERR("%s:%d KELBCBdbOpen(%s) failed. [0x%04X %s:%d]", szStore, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    Key key(n);
    void *pv = nullptr;
    size_t cb = 0;
    if (KELBCBdbGet(db.get(), key.text, key.cb, &pv, &cb) < 0) return -1;
    Value value(pv);
    // Values come back zero-terminated, so "%s" stops inside the copy.
    std::snprintf(szBuf, cbBuf, "%s", static_cast<const char *>(pv));
    return 0;
}

}  // namespace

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
    return vexo::NoThrow(uint32_t{0}, [&] { return vexo::nslcd::NslcdNumberResolve(kUidStore, szRealUid); });
}

VEXOLDAP_API uint32_t VEXONslcdResolveGidNumber(const char *szRealGid) {
    NSLCD_CHECK_RET(NULL != szRealGid, 0);
    return vexo::NoThrow(uint32_t{0}, [&] { return vexo::nslcd::NslcdNumberResolve(kGidStore, szRealGid); });
}

VEXOLDAP_API int VEXONslcdResolveRealUid(uint32_t nUidNumber, char *szRealUid, size_t cbRealUid) {
    NSLCD_CHECK_RET(NULL != szRealUid, -1);
    NSLCD_CHECK_RET(0 < cbRealUid, -1);
    return vexo::NoThrow(-1, [&] { return vexo::nslcd::NslcdNameResolve(kUidStore, nUidNumber, szRealUid, cbRealUid); });
}

VEXOLDAP_API int VEXONslcdResolveRealGid(uint32_t nGidNumber, char *szRealGid, size_t cbRealGid) {
    NSLCD_CHECK_RET(NULL != szRealGid, -1);
    NSLCD_CHECK_RET(0 < cbRealGid, -1);
    return vexo::NoThrow(-1, [&] { return vexo::nslcd::NslcdNameResolve(kGidStore, nGidNumber, szRealGid, cbRealGid); });
}

}  // extern "C"
