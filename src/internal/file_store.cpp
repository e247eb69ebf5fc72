// The file store (file_store.h): reading, replacing and editing files,
// staging names and their sweep, the bounded lock wait.
#include "internal/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "internal/sys_calls.h"
#include "internal/temp_file.h"
#include "kelbc_error.h"

namespace vexo::store {
namespace {

// The one counter of every staging name of the process.
std::atomic<unsigned> g_stagingCounter{0};

// Records a failed step: its core error and, when asked for, the step;
// errno stays as the step left it. Always -1.
int Fail(Step step, int code, Failure *pFailed) {
    const int saved = errno;
    KELBC_ERR_SET(code);
    if (pFailed) pFailed->step = step;
    errno = saved;
    return -1;
}

// Removes a file, keeping errno (a failure being reported).
void UnlinkKeepErrno(const std::string &path) {
    const int saved = errno;
    sys::Unlink(path.c_str());
    errno = saved;
}

std::string DirOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory of path, so that a rename in it reaches the disk.
// Best effort: the rename has happened whatever this says.
void SyncDirOf(const std::string &path) {
    const int saved = errno;
    UniqueFd dir(sys::Open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir) (void)sys::Fsync(dir.get());
    errno = saved;
}

// Creates the staging file of target exclusively, owner-only, without
// following a link: the next name of the counter that is free.
UniqueFd CreateStaging(const std::string &target, std::string *pPath) {
    SweepStaging({target});  // what killed writers left beside the same file
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = StagingName(target);
        UniqueFd fd(sys::Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd) {
            *pPath = std::move(path);
            return fd;
        }
        if (errno != EEXIST) break;  // an existing name: someone else's, never written into
    }
    return UniqueFd();
}

}  // namespace

// ---- Names -------------------------------------------------------------------

bool PidDigits(const char *p, long *pValue, const char **pEnd) {
    long v = 0;
    const char *q = p;
    while (*q >= '0' && *q <= '9') {
        v = v * 10 + (*q - '0');
        if (v > 0x7fffffffL) return false;
        ++q;
    }
    if (q == p) return false;
    *pValue = v;
    *pEnd = q;
    return true;
}

std::string StagingName(const std::string &target) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%d.%u", static_cast<int>(::getpid()),
                  g_stagingCounter.fetch_add(1, std::memory_order_relaxed));
    return target + suffix;
}

namespace {

// The largest process id the system hands out.
long PidMax() {
    static const long max = [] {
        long v = 4194304;  // the kernel's limit when it cannot be read
        if (FILE *f = std::fopen("/proc/sys/kernel/pid_max", "re")) {
            if (std::fscanf(f, "%ld", &v) != 1) v = 4194304;
            std::fclose(f);
        }
        return v;
    }();
    return max;
}

// One ".<pid>.<n>" as StagingName writes it: decimal, no leading zero, a
// process id the system can hand out.
bool StagingPart(const char **pp, long *pPid) {
    const char *p = *pp;
    long count = 0;
    if (*p++ != '.' || *p == '0' || !PidDigits(p, pPid, &p) || *pPid > PidMax()) return false;
    if (*p++ != '.' || (*p == '0' && p[1] >= '0' && p[1] <= '9') || !PidDigits(p, &count, &p)) return false;
    *pp = p;
    return true;
}

}  // namespace

bool StagingNameOf(const char *szName, const char *szBase, pid_t *pPid) {
    const size_t n = std::strlen(szBase);
    if (n == 0 || std::strncmp(szName, szBase, n) != 0) return false;
    const char *p = szName + n;
    long pid = 0;
    if (*p == '\0') return false;
    while (*p != '\0')
        if (!StagingPart(&p, &pid)) return false;
    *pPid = static_cast<pid_t>(pid);
    return true;
}

// ---- Reading -----------------------------------------------------------------

int ReadXattrsFd(int fd, Xattrs *pOut) {
    pOut->clear();
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) return errno == ENOTSUP ? 0 : -1;
        std::string names(static_cast<size_t>(n), '\0');
        n = n ? ::flistxattr(fd, names.data(), names.size()) : 0;
        if (n < 0 && errno == ERANGE) continue;  // grown in between
        if (n < 0) return -1;
        names.resize(static_cast<size_t>(n));
        bool again = false;
        for (size_t pos = 0; pos < names.size();) {
            std::string name(names.c_str() + pos);
            pos += name.size() + 1;
            if (name.empty()) continue;
            ssize_t v = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (v < 0 && errno == ENODATA) continue;  // removed in between
            if (v < 0) return -1;
            std::string value(static_cast<size_t>(v), '\0');
            v = v ? ::fgetxattr(fd, name.c_str(), value.data(), value.size()) : 0;
            if (v < 0 && errno == ERANGE) {
                again = true;
                break;
            }
            if (v < 0) return -1;
            value.resize(static_cast<size_t>(v));
            pOut->emplace_back(std::move(name), std::move(value));
        }
        if (!again) return 0;
        pOut->clear();
    }
    errno = EAGAIN;
    return -1;
}

int SetXattrsFd(int fd, const Xattrs &want) {
    Xattrs have;
    if (ReadXattrsFd(fd, &have) < 0) return -1;
    for (const auto &attr : have) {
        const std::string &name = attr.first;
        bool wanted = std::any_of(want.begin(), want.end(), [&](const auto &w) { return w.first == name; });
        if (!wanted && ::fremovexattr(fd, name.c_str()) < 0 && errno != ENODATA) return -1;
    }
    for (const auto &attr : want)
        if (::fsetxattr(fd, attr.first.c_str(), attr.second.data(), attr.second.size(), 0) < 0) return -1;
    return 0;
}

int ReadXattrsOf(const char *szPath, Xattrs *pOut) {
    pOut->clear();
    UniqueFd fd(sys::Open(szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!fd) return errno == ENOENT ? 0 : -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return ReadXattrsFd(fd.get(), pOut) == 0 ? 1 : -1;
}

int ReadWhole(const std::string &path, std::string *pContent, struct stat *pSt, Xattrs *pXattrs) {
    pContent->clear();
    if (pXattrs) pXattrs->clear();
    // Never waits for a writer: a FIFO opens at once and is refused below.
    UniqueFd fd(sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!fd) {
        if (errno == ENOENT) return 0;
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    if (pSt) *pSt = st;
    if (pXattrs && ReadXattrsFd(fd.get(), pXattrs) < 0) {
        KELBC_ERR_SET(KELBC_ERR_READ);
        return -1;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = sys::Read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            KELBC_ERR_SET(KELBC_ERR_READ);
            return -1;
        }
        if (n == 0) break;
        pContent->append(buf, static_cast<size_t>(n));
    }
    return 1;
}

// ---- Replacing ---------------------------------------------------------------

namespace {

// Gives the staging file open at fd what attrs ask for: owner, mode, then
// the extended attributes (after the mode: an ACL's mask then stays the
// recorded one instead of being widened to the group bits). target is the
// file replaced (whose attributes a kKeep takes).
int ApplyAttrs(int fd, const std::string &target, const FileAttrs &attrs, Failure *pFailed) {
    struct stat st {};
    if (::fstat(fd, &st) < 0) return Fail(Step::kWrite, KELBC_ERR_OPEN, pFailed);
    if (attrs.setOwner && (st.st_uid != attrs.uid || st.st_gid != attrs.gid) &&
        sys::Fchown(fd, attrs.uid, attrs.gid) < 0)
        return Fail(Step::kOwner, KELBC_ERR_ATTR, pFailed);
    if (sys::Fchmod(fd, attrs.mode & 07777) < 0) return Fail(Step::kMode, KELBC_ERR_ATTR, pFailed);
    switch (attrs.xattr) {
    case FileAttrs::Xattr::kNone:
        return 0;
    case FileAttrs::Xattr::kExact:
        if (SetXattrsFd(fd, attrs.exact ? *attrs.exact : Xattrs{}) < 0)
            return Fail(Step::kXattrs, KELBC_ERR_ATTR, pFailed);
        return 0;
    case FileAttrs::Xattr::kKeep: {
        Xattrs kept;
        const int rc = ReadXattrsOf(target.c_str(), &kept);
        if (rc < 0 || (rc > 0 && SetXattrsFd(fd, kept) < 0)) return Fail(Step::kXattrs, KELBC_ERR_ATTR, pFailed);
        return 0;
    }
    }
    return 0;
}

// Writes content into the staging file open at fd, syncs it and gives it
// attrs, then closes it. On failure the staging file is removed.
int FillStaging(UniqueFd fd, const std::string &staging, const std::string &target, const std::string &content,
                const FileAttrs &attrs, Failure *pFailed) {
    int rc = 0;
    if (!WriteAll(fd.get(), content.data(), content.size()))
        rc = Fail(Step::kWrite, KELBC_ERR_OPEN, pFailed);
    else if (sys::Fsync(fd.get()) < 0)
        rc = Fail(Step::kSync, KELBC_ERR_OPEN, pFailed);
    else
        rc = ApplyAttrs(fd.get(), target, attrs, pFailed);
    if (rc == 0 && sys::Close(fd.release()) < 0) rc = Fail(Step::kClose, KELBC_ERR_OPEN, pFailed);
    if (rc < 0) {
        const int saved = errno;
        fd.reset();
        sys::Unlink(staging.c_str());
        errno = saved;
    }
    return rc;
}

}  // namespace

int Replace(const std::string &path, const std::string &content, const FileAttrs &attrs, Failure *pFailed) {
    std::string staging;
    UniqueFd fd = CreateStaging(path, &staging);
    if (!fd) return Fail(Step::kCreate, KELBC_ERR_OPEN, pFailed);
    if (pFailed) pFailed->staging = staging;
    if (FillStaging(std::move(fd), staging, path, content, attrs, pFailed) < 0) return -1;
    if (sys::Rename(staging.c_str(), path.c_str()) < 0) {
        UnlinkKeepErrno(staging);
        return Fail(Step::kRename, KELBC_ERR_RENAME, pFailed);
    }
    SyncDirOf(path);
    return 0;
}

// ---- Editing through a copy --------------------------------------------------

int CopyInto(const char *szFrom, int fd) {
    // Never waits for a writer: a FIFO or a device is refused.
    UniqueFd src(sys::Open(szFrom, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
    if (!src) return -1;
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = sys::Read(src.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (!WriteAll(fd, buf, static_cast<size_t>(n))) return -1;
    }
}

StagedFile::~StagedFile() { Remove(); }

void StagedFile::Remove() {
    if (!path_.empty()) {
        UnlinkKeepErrno(path_);
        path_.clear();
    }
}

std::string StagedFile::Release() {
    std::string p;
    p.swap(path_);
    return p;
}

int StagedFile::Create(const std::string &target, UniqueFd *pFd) {
    Remove();
    target_ = target;
    std::string path;
    *pFd = CreateStaging(target, &path);
    if (!*pFd) return Fail(Step::kCreate, KELBC_ERR_OPEN, nullptr);
    path_ = std::move(path);
    return 0;
}

int StagedFile::Begin(const std::string &target) {
    UniqueFd fd;
    if (Create(target, &fd) < 0) return -1;
    // Exactly owner-only, whatever the umask left.
    if (sys::Fchmod(fd.get(), S_IRUSR | S_IWUSR) < 0 || sys::Close(fd.release()) < 0) {
        const int rc = Fail(Step::kCreate, KELBC_ERR_OPEN, nullptr);
        Remove();
        return rc;
    }
    return 0;
}

int StagedFile::BeginWith(const std::string &target, const std::string &content, const FileAttrs &attrs,
                          Failure *pFailed) {
    UniqueFd fd;
    if (Create(target, &fd) < 0) {
        if (pFailed) pFailed->step = Step::kCreate;
        return -1;
    }
    if (FillStaging(std::move(fd), path_, target, content, attrs, pFailed) < 0) {
        path_.clear();  // removed already
        return -1;
    }
    return 0;
}

int StagedFile::BeginCopy(const std::string &target, const char *szFrom) {
    UniqueFd fd;
    if (Create(target, &fd) < 0) return -1;
    if (sys::Fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && CopyInto(szFrom, fd.get()) == 0 &&
        sys::Close(fd.release()) == 0)
        return 0;
    const int saved = errno;
    fd.reset();
    // What was copied goes; the copy stays, empty.
    if (sys::Truncate(path_.c_str(), 0) < 0) {
        UniqueFd again(
            sys::Open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    }
    errno = saved;
    return Fail(Step::kCopy, KELBC_ERR_OPEN, nullptr);
}

int CommitStaging(const char *szFrom, const char *szTo, const CommitOptions &options, Failure *pFailed) {
    if (pFailed) pFailed->staging = szFrom;
    auto abandon = [&](Step step, int code) {
        const int rc = Fail(step, code, pFailed);
        UnlinkKeepErrno(szFrom);
        return rc;
    };
    if (options.setMode && sys::Chmod(szFrom, options.mode & 07777) < 0) return abandon(Step::kMode, KELBC_ERR_ATTR);
    if (options.setOwner && sys::Chown(szFrom, options.uid, options.gid) < 0)
        return abandon(Step::kOwner, KELBC_ERR_ATTR);
    {
        // What did not reach the disk never replaces the old file (when required).
        UniqueFd fd(sys::Open(szFrom, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0));
        const bool synced = fd && sys::Fsync(fd.get()) == 0;
        if (!synced && options.syncRequired) return abandon(Step::kSync, KELBC_ERR_OPEN);
    }
    if (sys::Rename(szFrom, szTo) < 0) return abandon(Step::kRename, KELBC_ERR_RENAME);
    SyncDirOf(szTo);
    return 0;
}

int StagedFile::Commit(const CommitOptions &options, Failure *pFailed) {
    if (path_.empty()) return Fail(Step::kCreate, KELBC_ERR_OPEN, pFailed);
    const std::string path = Release();
    return CommitStaging(path.c_str(), target_.c_str(), options, pFailed);
}

// ---- Leftovers ---------------------------------------------------------------

bool SweepDead(int dirFd, bool (*match)(const char *szName, const void *ctx, pid_t *pPid), const void *ctx) {
    // Only looking (and removing what is found): not through the system-call table.
    const int own = ::dup(dirFd);
    if (own < 0) return true;
    DIR *dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return true;
    }
    const pid_t self = ::getpid();
    const uid_t me = ::geteuid();
    bool keptLive = false;
    while (struct dirent *e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!match(e->d_name, ctx, &pid)) continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_nlink != 1) continue;  // not the caller's own file
        if (pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) {
            keptLive = true;  // its process runs (or may)
            continue;
        }
        (void)::unlinkat(dirFd, e->d_name, 0);
    }
    ::closedir(dir);
    return keptLive;
}

namespace {

bool MatchStaging(const char *szName, const void *ctx, pid_t *pPid) {
    for (const std::string &base : *static_cast<const std::vector<std::string> *>(ctx))
        if (StagingNameOf(szName, base.c_str(), pPid)) return true;
    return false;
}

}  // namespace

void SweepStaging(const std::vector<std::string> &targets) noexcept {
    try {
        std::map<std::string, std::vector<std::string>> bases;  // directory -> base names
        for (const std::string &t : targets) {
            const size_t slash = t.rfind('/');
            if (slash == std::string::npos || slash + 1 == t.size()) continue;
            bases[slash == 0 ? "/" : t.substr(0, slash)].push_back(t.substr(slash + 1));
        }
        for (const auto &[dir, names] : bases) {
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            (void)SweepDead(fd, MatchStaging, &names);
            ::close(fd);
        }
    } catch (...) {
        // Nothing swept this time: the next sweep looks again.
    }
}

// ---- Locks -------------------------------------------------------------------

LockResult WaitLock(int fd, int op, const LockWait &wait) {
    // Held back while the lock is tried; faults of this thread stay as they are.
    sigset_t held, callers;
    sigfillset(&held);
    for (int sig : {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP}) sigdelset(&held, sig);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &held, &callers); err != 0) {
        errno = err;
        return LockResult::kFailed;
    }
    struct RestoreMask {
        const sigset_t *mask;
        ~RestoreMask() {
            const int saved = errno;
            ::pthread_sigmask(SIG_SETMASK, mask, nullptr);
            errno = saved;
        }
    } restore{&callers};
    const long maxPauseUs = std::max<long>(20, static_cast<long>(wait.maxPause.count()));
    long pauseUs = 20;
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return LockResult::kTaken;
        if (errno != EWOULDBLOCK && errno != EINTR) return LockResult::kFailed;
        const auto now = std::chrono::steady_clock::now();
        if (now >= wait.deadline) {
            errno = ETIMEDOUT;
            return LockResult::kTimedOut;
        }
        const long leftUs =
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(wait.deadline - now).count()) + 1;
        const long us = std::min(pauseUs, leftUs);
        const struct timespec ts { us / 1000000, (us % 1000000) * 1000 };
        // The caller's mask only while paused: a handled signal, pending
        // since a try or arriving now, runs its handler here (ppoll is never
        // restarted after a handler).
        if (::ppoll(nullptr, 0, &ts, &callers) < 0 && errno == EINTR && wait.endOnSignal) {
            errno = EINTR;
            return LockResult::kInterrupted;
        }
        pauseUs = std::min(pauseUs * 2, maxPauseUs);
    }
}

}  // namespace vexo::store
