/*
 * Holds the call table and the thin forwarding functions that fill it. One macro list in the
 * header produces the Id enumerators, the inline callers and the rows here, so a row's position
 * always equals its Id. The inline callers load an entry's current function and cast it back to
 * its real type, while Set and ResetAll replace that function by name or for the whole table. The
 * system pointer of a row is not written by these functions, which is what makes a reset possible.
 */
#include "internal/sys_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vexo::sys {
namespace {

// The system's functions, with the table's signatures (open and fcntl take
// a fixed third argument here; pidfd_open is the raw system call, which
// older C libraries do not wrap).
int SystemOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// The part after "System" must match the list's Name exactly, because the table builds each
// function's name by pasting the two together.
int SystemClose(int fd) { return ::close(fd); }
ssize_t SystemRead(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t SystemPread(int fd, void *buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }
ssize_t SystemWrite(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
off_t SystemLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int SystemFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int SystemPoll(struct pollfd *fds, nfds_t nfds, int timeout) { return ::poll(fds, nfds, timeout); }
int SystemRename(const char *from, const char *to) { return ::rename(from, to); }
int SystemUnlink(const char *path) { return ::unlink(path); }
int SystemTruncate(const char *path, off_t length) { return ::truncate(path, length); }
int SystemMkdir(const char *path, mode_t mode) { return ::mkdir(path, mode); }
int SystemChmod(const char *path, mode_t mode) { return ::chmod(path, mode); }
int SystemFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SystemChown(const char *path, uid_t uid, gid_t gid) { return ::chown(path, uid, gid); }
int SystemFchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int SystemFsync(int fd) { return ::fsync(fd); }
int SystemMemfdCreate(const char *name, unsigned flags) { return ::memfd_create(name, flags); }
int SystemPipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }
// Unlike most entries, posix_spawn returns the error number itself rather than -1 with errno, so a
// replacement has to do the same.
int SystemPosixSpawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                     const posix_spawnattr_t *attrs, char *const argv[], char *const envp[]) {
    return ::posix_spawn(pid, path, actions, attrs, argv, envp);
}
pid_t SystemWaitpid(pid_t pid, int *status, int options) { return ::waitpid(pid, status, options); }
int SystemKill(pid_t pid, int sig) { return ::kill(pid, sig); }
// syscall returns long; the result is a descriptor or -1 with errno set, and both fit an int.
int SystemPidfdOpen(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
FILE *SystemFdopen(int fd, const char *mode) { return ::fdopen(fd, mode); }

}  // namespace

// Constant-initialised, so the table is whole before any constructor of the
// process runs.
Entry g_table[kCount] = {
#define VEXO_SYS_ENTRY(Name, name, R, P, A) \
    {name, reinterpret_cast<AnyCall>(&System##Name), reinterpret_cast<AnyCall>(&System##Name)},
    VEXO_SYS_CALLS(VEXO_SYS_ENTRY)
#undef VEXO_SYS_ENTRY
};

// Compares names exactly, case included. A null name skips the loop and gives kCount, the same
// answer as an unknown name.
Id Find(const char *name) {
    for (int i = 0; name && i < kCount; ++i)
        if (std::strcmp(g_table[i].name, name) == 0) return static_cast<Id>(i);
    return kCount;
}

// fn must really have the signature of the named entry: AnyCall erases the type, and the caller
// casts it back without a check.
bool Set(const char *name, AnyCall fn) {
    const Id id = Find(name);
    // kCount is one past the last row, so it must be turned away before it is used as an index.
    if (id == kCount) return false;
    // The release store pairs with the acquire load in the inline callers.
    g_table[id].current.store(fn ? fn : g_table[id].system, std::memory_order_release);
    return true;
}

void ResetAll() {
    // Entries are reset one at a time, so a concurrent caller may meet some already reset and
    // others still replaced.
    for (Entry &e : g_table) e.current.store(e.system, std::memory_order_release);
}

}  // namespace vexo::sys
