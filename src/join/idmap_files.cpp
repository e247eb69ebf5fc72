// nslcd ID map: the checks of its files and the wait for its lock.
#include "join/idmap_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "internal/sys_calls.h"
#include "internal/unique_fd.h"

namespace vexo::nslcd {
namespace {

// What the checks of both kinds of file share, on an open descriptor: a
// regular file of the caller or root, nobody else may open it (the caller's
// own is made owner-only). `what` names the file in the log lines.
bool FileUsable(int fd, const char *what, const char *szPath, struct stat *pst) {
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
    if ((pst->st_mode & 077) != 0 && (pst->st_uid != me || vexo::sys::Fchmod(fd, 0600) != 0)) {
        NSLCD_LOG_ERR("%s:%d refusing %s %s: open to other users (mode %04o)", what, szPath,
                      static_cast<unsigned>(pst->st_mode & 07777));
        return false;
    }
    return true;
}

}  // namespace

int OpenLockFile(const char *szPath, dev_t *pDev, ino_t *pIno) {
    UniqueFd fd(vexo::sys::Open(szPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        NSLCD_LOG_ERR("%s:%d failed to open %s, %m", szPath);
        return -1;
    }
    struct stat st {};
    if (!FileUsable(fd.get(), "lock file", szPath, &st)) return -1;
    *pDev = st.st_dev;
    *pIno = st.st_ino;
    return fd.release();
}

bool WaitFlock(const char *szPath, int fd, int op, SteadyClock::time_point deadline, long waitMs) {
    // Held back while the lock is tried; faults of this thread stay as they are.
    sigset_t held, callers;
    sigfillset(&held);
    for (int sig : {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP}) sigdelset(&held, sig);
    if (::pthread_sigmask(SIG_BLOCK, &held, &callers) != 0) {
        NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, %m", szPath);
        return false;
    }
    struct RestoreMask {
        const sigset_t *mask;
        ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&callers};
    long pauseUs = 20;
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, %m", szPath);
            return false;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, timed out after %ld ms", szPath, waitMs);
            errno = ETIMEDOUT;
            return false;
        }
        const long leftUs =
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()) + 1;
        const long us = std::min(pauseUs, leftUs);
        const struct timespec ts {us / 1000000, (us % 1000000) * 1000};
        // The caller's mask only while paused: a handled signal, pending
        // since a try or arriving now, runs its handler here and ends the
        // wait (ppoll is never restarted after a handler).
        if (::ppoll(nullptr, 0, &ts, &callers) < 0 && errno == EINTR) {
            NSLCD_LOG_ERR("%s:%d failed to acquire lock on %s, interrupted by a signal", szPath);
            errno = EINTR;
            return false;
        }
        pauseUs = std::min(pauseUs * 2, 2000L);
    }
}

StoreFile CheckStoreFile(const char *szPath, StoreId *pId) {
    UniqueFd fd(vexo::sys::Open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0));
    if (!fd) {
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

bool UsableStoreIdentity(const char *szPath, StoreId *pId) {
    struct stat st {};
    if (::lstat(szPath, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return false;
    pId->dev = st.st_dev;
    pId->ino = st.st_ino;
    pId->owner = st.st_uid;
    return true;
}

}  // namespace vexo::nslcd
