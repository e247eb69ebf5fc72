// The one way the library reads, replaces and edits its files, names its
// staging files, sweeps what killed callers left of them, and waits for a
// file lock.
//
// Staging names. Every file the library builds beside the one it replaces
// (a staging file, the temporary copy of a configuration edit) is named
// "<target>.<pid>.<n>": the target's path, the process id and the next value
// of one process-wide counter, each joined by a dot. The counter makes the
// name unique per call inside a process, the process id across processes,
// and the file is created exclusively (an existing name, a leftover of an
// earlier process with the same id, is never written into: the next value is
// taken), owner-only (exactly 0600) and without following a link. A file
// built beside a staging file (the core library's rewrite of a copy it
// edits) is named the same way after it: "<target>.<pid>.<n>.<pid>.<n>".
// The core library's stand-in names its rewrites so too.
//
// The sweep. A staging file whose writer was killed is removed by the next
// sweep of its directory (each new staging file of a target sweeps that
// target's first, and a join, leave or reset those of all its files): a name of the scheme above for one of the targets
// swept, a regular file of the caller's effective user with one link, whose
// last process id names no running process (never this process's own).
//
// Results: 0 (or the count or flag said), -1 with the core error set
// (0x0900 create/write/sync/read, 0x2A00 owner/mode/attributes, 0x2800
// rename) and errno as the failed step left it; the step that failed (and
// the staging name it failed on) is in *pFailed when asked for, so a caller
// can log its own line.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/unique_fd.h"

namespace vexo::store {

// A file's extended attributes (names and values), POSIX ACLs included.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

// The step of a write that failed.
enum class Step {
    kNone,
    kCreate,  // the staging file cannot be made
    kCopy,    // the source of a copy cannot be read, or the copy written
    kWrite,   // the content cannot be written
    kSync,    // the written file cannot be flushed to the disk
    kOwner,   // owner and group cannot be set
    kMode,    // the mode cannot be set
    kXattrs,  // the extended attributes cannot be read or set
    kClose,
    kRename,  // the staging file cannot be moved over the target
};

// What failed, for the caller's log line.
struct Failure {
    Step step = Step::kNone;
    std::string staging;  // the staging file's name (gone by now)
};

// ---- Names -------------------------------------------------------------------

// The next staging name of target (see above); nothing is created.
std::string StagingName(const std::string &target);

// The decimal digits from p on as a number no larger than a process id can
// be; *pEnd after them. False without digits or for a larger number.
bool PidDigits(const char *p, long *pValue, const char **pEnd);

// Whether szName (a directory entry) is a staging name of the file named
// szBase in the same directory, with the process id of its last writer:
// exactly as StagingName writes them (no leading zero, a process id no
// larger than the system's largest), so that few names of other making
// ("smb.conf.20250601.1", "sssd.conf.2025.06") pass for one.
bool StagingNameOf(const char *szName, const char *szBase, pid_t *pPid);

// ---- Reading -----------------------------------------------------------------

// Reads a whole regular file, without waiting for a writer (a FIFO or a
// device is refused, never opened for a blocking read) and without following
// a link. 1 read, 0 missing, -1 other failure (core error 0x0900 or 0x0A00).
// pXattrs, when given, receives its extended attributes.
int ReadWhole(const std::string &path, std::string *pContent, struct stat *pSt = nullptr, Xattrs *pXattrs = nullptr);

// The extended attributes of the regular file at szPath: 1 read, 0 no such
// file, -1 (errno set).
int ReadXattrsOf(const char *szPath, Xattrs *pOut);
// The extended attributes of the file open at fd. 0, or -1 (errno set).
int ReadXattrsFd(int fd, Xattrs *pOut);
// Gives the file open at fd exactly the attributes `want`: others removed,
// these set. Set the mode first: a POSIX ACL set here defines the group bits
// (the ACL's mask) afterwards. 0, or -1 (errno set).
int SetXattrsFd(int fd, const Xattrs &want);

// ---- Replacing ---------------------------------------------------------------

// What a replacement gives the new file.
struct FileAttrs {
    mode_t mode = 0600;
    // Owner and group: set when they differ from the staging file's.
    bool setOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Extended attributes: those of the file replaced (none for a new file),
    // exactly *exact, or none.
    enum class Xattr { kKeep, kExact, kNone } xattr = Xattr::kKeep;
    const Xattrs *exact = nullptr;
};

// Replaces path by content in one rename: written complete into a staging
// file of its own beside it, synced, given attrs, renamed over it, and the
// directory synced (best effort: the replacement stands once renamed).
// Nothing is left beside on failure, and the old file is as it was.
int Replace(const std::string &path, const std::string &content, const FileAttrs &attrs, Failure *pFailed = nullptr);

// ---- Editing through a copy --------------------------------------------------

// How a staged file replaces its target.
struct CommitOptions {
    bool setMode = false;
    mode_t mode = 0;
    // Owner and group, always set (by name: the file may have been rewritten
    // by name since it was made).
    bool setOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // A file that cannot be flushed fails the commit; otherwise the flush is
    // best effort (the rename stays atomic without it).
    bool syncRequired = true;
};

// A staging file beside a target, edited by name (by the core library's
// line editors, which rewrite it by their own rename), then moved over the
// target or removed. Removed on every path (an exception too) unless
// committed or released.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    ~StagedFile();

    // Makes the staging file of target, empty. 0, or -1 (core 0x0900).
    int Begin(const std::string &target);
    // Makes it holding content with attrs (written whole and synced).
    int BeginWith(const std::string &target, const std::string &content, const FileAttrs &attrs,
                  Failure *pFailed = nullptr);
    // Makes it holding a copy of the regular file szFrom (a link followed),
    // copied in-process. A copy that fails leaves the staging file empty (it
    // stays, named) and returns -1 with errno of the failed read or write
    // (core 0x0900).
    int BeginCopy(const std::string &target, const char *szFrom);

    const std::string &path() const { return path_; }
    const std::string &target() const { return target_; }

    // Sets what options ask for, flushes, renames over the target, syncs the
    // directory. On failure the staging file is removed and the target is as
    // it was.
    int Commit(const CommitOptions &options, Failure *pFailed = nullptr);
    // Removes the staging file now.
    void Remove();
    // Forgets the staging file without removing it; its name.
    std::string Release();

private:
    int Create(const std::string &target, UniqueFd *pFd);
    std::string target_, path_;
};

// Moves the staging file szFrom over szTo as StagedFile::Commit does (for a
// copy whose name was handed out). The staging file is removed on failure.
int CommitStaging(const char *szFrom, const char *szTo, const CommitOptions &options, Failure *pFailed = nullptr);

// Copies the regular file szFrom (a link followed; no FIFO or device) into
// the file open at fd, from its start, in-process. 0, or -1 (errno set).
int CopyInto(const char *szFrom, int fd);

// ---- Leftovers ---------------------------------------------------------------

// Removes from dirFd's directory what killed processes left: each entry
// `match` recognises (returning true with the process id of its writer)
// that is a regular file of the caller's effective user with one link,
// whose process is gone (never this process's own). True when an entry was
// kept because its process may still run. Failures are ignored.
bool SweepDead(int dirFd, bool (*match)(const char *szName, const void *ctx, pid_t *pPid), const void *ctx);

// The sweep over the directories of targets: their staging files of killed
// writers. Failures are ignored.
void SweepStaging(const std::vector<std::string> &targets) noexcept;

// ---- Locks -------------------------------------------------------------------

enum class LockResult { kTaken, kTimedOut, kInterrupted, kFailed };

struct LockWait {
    std::chrono::steady_clock::time_point deadline;
    // A signal whose handler runs during the wait ends it (kInterrupted);
    // otherwise the wait goes on after the handler.
    bool endOnSignal = true;
    // The longest pause between two tries (pauses grow from 20 us to it).
    std::chrono::microseconds maxPause{2000};
};

// flock(fd, op) waiting until the deadline. Signals are held back while the
// lock is tried and let in only during the pause between two tries (ppoll
// with the caller's signal mask), so none is missed between tries and none
// restarts the pause (SA_RESTART or not); faults of the thread (SIGSEGV,
// ...) are never held back. kFailed with errno for a lock that cannot be
// tried at all.
LockResult WaitLock(int fd, int op, const LockWait &wait);

}  // namespace vexo::store
