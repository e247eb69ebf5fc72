// nslcd ID map: the checks of its files and the wait for its lock.
#include "join/idmap_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "internal/unique_fd.h"

namespace vexo::nslcd {
namespace {

// What the checks of both kinds of file share, on an open descriptor: a
// regular file of the caller or root, nobody else may open it (the caller's
// own is made owner-only). `what` names the file in the log lines.
bool FileUsable(int fd, const char *what, const char *szPath, struct stat *pst) {
    // Asks the open descriptor, not the path, so the checks and the mode change concern the same
    // file even if the path is renamed meanwhile.
    if (::fstat(fd, pst) != 0) {
        NSLCD_LOG_ERR("%s:%d failed to open %s, %m", szPath);
        return false;
    }
    const uid_t me = ::geteuid();
    if (!S_ISREG(pst->st_mode)) {
        NSLCD_LOG_ERR("%s:%d refusing %s %s: not a regular file", what, szPath);
        return false;
    }
    if (pst->st_uid != me && pst->st_uid != 0) {
        NSLCD_LOG_ERR("%s:%d refusing %s %s: owned by user %u", what, szPath, static_cast<unsigned>(pst->st_uid));
        return false;
    }
    // The caller's own file of mode 0644 gives 0644 & 077 = 044 and is set to 0600. Root's file
    // with such a mode is refused for any other caller, as is a file whose mode cannot be changed.
    if ((pst->st_mode & 077) != 0 && (pst->st_uid != me || vexo::sys::Fchmod(fd, 0600) != 0)) {
        NSLCD_LOG_ERR("%s:%d refusing %s %s: open to other users (mode %04o)", what, szPath,
                      static_cast<unsigned>(pst->st_mode & 07777));
        return false;
    }
    return true;
}

}  // namespace

int OpenLockFile(const char *szPath, dev_t *pDev, ino_t *pIno) {
    // O_NOFOLLOW makes a link at the last path component fail, and O_NONBLOCK keeps a FIFO from
    // blocking the open before FileUsable can refuse it.
    UniqueFd fd(vexo::sys::Open(szPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        NSLCD_LOG_ERR("%s:%d failed to open %s, %m", szPath);
        return -1;
    }
    struct stat st {};
    if (!FileUsable(fd.get(), "lock file", szPath, &st)) return -1;
    *pDev = st.st_dev;
    *pIno = st.st_ino;
    // Ownership passes to the caller, who must close the descriptor.
    return fd.release();
}

// The deadline alone bounds the wait; waitMs only fills the log line.
bool WaitFlock(const char *szPath, int fd, int op, SteadyClock::time_point deadline, long waitMs) {
    store::LockWait wait;
    wait.deadline = deadline;
    wait.endOnSignal = true;
    wait.maxPause = std::chrono::milliseconds(2);
    switch (store::WaitLock(fd, op, wait)) {
    case store::LockResult::kTaken:
        return true;
    case store::LockResult::kTimedOut:
        NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, timed out after %ld ms", szPath, waitMs);
        // Set after the log call, which may change errno itself.
        errno = ETIMEDOUT;
        return false;
    case store::LockResult::kInterrupted:
        NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, interrupted by a signal", szPath);
        errno = EINTR;
        return false;
    case store::LockResult::kFailed:
        break;
    }
    NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, %m", szPath);
    return false;
}

StoreFile CheckStoreFile(const char *szPath, StoreId *pId) {
    UniqueFd fd(vexo::sys::Open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0));
    if (!fd) {
        // Opened without O_CREAT, so a missing store is an ordinary answer: it is not logged, and
        // *pId stays untouched.
        if (errno == ENOENT) return StoreFile::Missing;
        NSLCD_LOG_ERR("%s:%d failed to open %s, %m", szPath);
        return StoreFile::Refused;
    }
    struct stat st {};
    if (!FileUsable(fd.get(), "store", szPath, &st)) return StoreFile::Refused;
    pId->dev = st.st_dev;
    pId->ino = st.st_ino;
    pId->owner = st.st_uid;
    return StoreFile::Usable;
}

// Logs nothing and leaves *pId alone on failure. The owner is handed back but not checked, so a
// true result has to be compared with an identity from CheckStoreFile before it says that the file
// is usable.
bool UsableStoreIdentity(const char *szPath, StoreId *pId) {
    struct stat st {};
    if (::lstat(szPath, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return false;
    pId->dev = st.st_dev;
    pId->ino = st.st_ino;
    pId->owner = st.st_uid;
    return true;
}

}  // namespace vexo::nslcd
