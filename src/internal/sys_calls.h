// The library's own system calls, in one table that a test can override.
//
// Every call below that the library makes on its own behalf (files it
// creates, renames or removes, descriptors it reads and writes, the pipes,
// anonymous files and child processes of the tool runs) goes through this
// table instead of straight to the C library. Each entry has a name (the
// system call's own: "open", "rename", ...), the function called now and the
// system's own function. The library calls vexo::sys::Open(...) and so on;
// those read the entry's current function and call it. By default every
// entry is the system's function, so the table changes nothing: it is the
// seam where a test makes one call fail as the system would (a full disk, an
// EIO, a spawn that cannot start) and then checks that the library fails
// cleanly, on any path, without a fake tool or a full file system.
//
// The entries and who uses them:
//
//   open          files the library creates or reads: temporary and staging
//                 files (file_store), the source of an in-process
//                 copy (file_store), the search's error file, the LDIF file,
//                 the nslcd ID lock, the fsync of a written file or of its
//                 directory (file_store)
//   close         every descriptor the library owns (UniqueFd and the
//                 files above)
//   read          tool output (child_process RunTool, the search reader),
//                 whole files and in-process copies (file_store)
//   pread         a tool's standard error kept in an anonymous file (RunTool)
//   write         WriteAll (temp_file): secrets, staging files, the
//                 journal, a password on Samba's standard input
//   lseek         rewinding a secret's anonymous file (SecretFd, the
//                 anonymous LDIF of ldap_ldif)
//   fcntl         seals on a secret's file, descriptor copies and pipe flags
//                 of a spawn (child_process), the anonymous LDIF's seals and
//                 stream copy (ldap_ldif); called with one int argument
//   poll          waiting for tool output and child ends (child_process,
//                 the search reader)
//   rename        the one atomic replacement of a written file (file_store;
//                 ldap_bind's build of SSSD's configuration)
//   unlink        removal of temporary, staging and state files
//   truncate      emptying a copy that could not be made (file_store)
//   mkdir         the directories of the secret, the journal, the ID stores
//   chmod         modes of written files (conf_edit, file_store's commit of
//                 a staged file)
//   fchmod        modes of files the library holds open (temp_file,
//                 file_store, the nslcd ID lock, the anonymous LDIF)
//   chown         a staged file's owner by name (file_store: the secret)
//   fchown        a staging file's owner (file_store)
//   fsync         a written file before it replaces the old one, and its
//                 directory after (file_store)
//   memfd_create  anonymous files: passwords handed to tools as /dev/fd/N
//                 (SecretFd), a tool's standard error (RunTool), an LDIF
//                 change that holds a secret (ldap_ldif LdifInitAnonymous)
//   pipe2         a tool's standard output (Spawn), Samba's tool's input
//   posix_spawn   the one way the library starts a process (Spawn)
//   waitpid       the end of a child (WaitStatus)
//   kill          stopping a child at its deadline or when its output is
//                 no longer read (child_process, the search session)
//   pidfd_open    waiting for a child with a deadline (WaitStatusUntil)
//   fdopen        the stream of an LDIF file (ldap_ldif)
//
// Not in the table: calls that only look (stat, lstat, fstat, access), flock,
// and the stdio reads of small files (fopen, fread, getline). The platform
// stand-ins (libvexocore and the SDK) make their own calls and have their
// own test seam (kelbc_fault.h).
//
// Overriding, for tests only (tests link vexoldap_internal, where this
// header's functions are reachable; nothing of it is exported):
//
//   static int calls = 0;
//   ssize_t FailingRead(int fd, void *buf, size_t n) {
//       if (++calls == 2) { errno = EIO; return -1; }        // the 2nd read fails
//       return vexo::sys::DefaultRead()(fd, buf, n);           // the others pass
//   }
//   vexo::sys::SetRead(FailingRead);     // or Set("read", ...) by name
//   ... call the library, check the outcome ...
//   vexo::sys::ResetAll();               // every entry the system's again
//
// A replacement sets errno as the system call would and returns its failure
// value. Entries are atomic, so setting one while another thread calls
// through the table is no data race; but a replacement is seen by every
// thread, so a test overrides only while no other library call runs (or
// writes a replacement that is safe from any thread).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

// X(Name, "name", result type, (parameters), (arguments)): one line per entry,
// in table order.
#define VEXO_SYS_CALLS(X)                                                                                        \
    X(Open, "open", int, (const char *path, int flags, mode_t mode), (path, flags, mode))                        \
    X(Close, "close", int, (int fd), (fd))                                                                       \
    X(Read, "read", ssize_t, (int fd, void *buf, size_t count), (fd, buf, count))                                \
    X(Pread, "pread", ssize_t, (int fd, void *buf, size_t count, off_t offset), (fd, buf, count, offset))        \
    X(Write, "write", ssize_t, (int fd, const void *buf, size_t count), (fd, buf, count))                        \
    X(Lseek, "lseek", off_t, (int fd, off_t offset, int whence), (fd, offset, whence))                           \
    X(Fcntl, "fcntl", int, (int fd, int cmd, int arg), (fd, cmd, arg))                                           \
    X(Poll, "poll", int, (struct pollfd * fds, nfds_t nfds, int timeout), (fds, nfds, timeout))                  \
    X(Rename, "rename", int, (const char *from, const char *to), (from, to))                                     \
    X(Unlink, "unlink", int, (const char *path), (path))                                                         \
    X(Truncate, "truncate", int, (const char *path, off_t length), (path, length))                               \
    X(Mkdir, "mkdir", int, (const char *path, mode_t mode), (path, mode))                                        \
    X(Chmod, "chmod", int, (const char *path, mode_t mode), (path, mode))                                        \
    X(Fchmod, "fchmod", int, (int fd, mode_t mode), (fd, mode))                                                  \
    X(Chown, "chown", int, (const char *path, uid_t uid, gid_t gid), (path, uid, gid))                           \
    X(Fchown, "fchown", int, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))                                     \
    X(Fsync, "fsync", int, (int fd), (fd))                                                                       \
    X(MemfdCreate, "memfd_create", int, (const char *name, unsigned flags), (name, flags))                       \
    X(Pipe2, "pipe2", int, (int fds[2], int flags), (fds, flags))                                                \
    X(PosixSpawn, "posix_spawn", int,                                                                            \
      (pid_t * pid, const char *path, const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attrs, \
       char *const argv[], char *const envp[]),                                                                  \
      (pid, path, actions, attrs, argv, envp))                                                                   \
    X(Waitpid, "waitpid", pid_t, (pid_t pid, int *status, int options), (pid, status, options))                  \
    X(Kill, "kill", int, (pid_t pid, int sig), (pid, sig))                                                       \
    X(PidfdOpen, "pidfd_open", int, (pid_t pid, unsigned flags), (pid, flags))                                   \
    X(Fdopen, "fdopen", FILE *, (int fd, const char *mode), (fd, mode))

namespace vexo::sys {

// Any entry's function, as stored.
using AnyCall = void (*)();

// The entries' positions in the table.
enum Id : int {
#define VEXO_SYS_ID(Name, name, R, P, A) k##Name,
    VEXO_SYS_CALLS(VEXO_SYS_ID)
#undef VEXO_SYS_ID
        kCount
};

struct Entry {
    const char *name;              // the system call's name
    std::atomic<AnyCall> current;  // called now
    AnyCall system;                // the system's own function
};

// The table (defined in sys_calls.cpp).
extern Entry g_table[kCount];

// Sets an entry by its name (as SQLite's xSetSystemCall does); nullptr puts
// the system's function back. False for a name that is not in the table.
bool Set(const char *name, AnyCall fn);
// Every entry the system's function again.
void ResetAll();
// The entry of a name, kCount when there is none.
Id Find(const char *name);

// For each entry Name (e.g. Open): the type NameCall, the call Name(...)
// through the table, SetName(fn) (nullptr: the system's again) and
// DefaultName(), the system's function, for replacements that pass a call on.
#define VEXO_SYS_API(Name, name, R, P, A)                                                                \
    using Name##Call = R(*) P;                                                                           \
    inline R Name P {                                                                                    \
        return reinterpret_cast<Name##Call>(g_table[k##Name].current.load(std::memory_order_acquire)) A; \
    }                                                                                                    \
    inline void Set##Name(Name##Call fn) {                                                               \
        g_table[k##Name].current.store(fn ? reinterpret_cast<AnyCall>(fn) : g_table[k##Name].system,     \
                                       std::memory_order_release);                                       \
    }                                                                                                    \
    inline Name##Call Default##Name() { return reinterpret_cast<Name##Call>(g_table[k##Name].system); }
VEXO_SYS_CALLS(VEXO_SYS_API)
#undef VEXO_SYS_API

}  // namespace vexo::sys
