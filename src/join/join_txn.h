// Joins, leaves and resets as transactions: one lock serialises them across
// processes, and a journal in a private directory keeps the old content,
// mode, owner and extended attributes (POSIX ACLs included) of every file
// they replace and the states of the services they change, so that a failed
// call can put everything back and a call killed half way is undone by the
// next one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/system_paths.h"
#include "internal/unique_fd.h"

namespace vexo::join {

// The lock file, the journal directory and the files of a transaction.
inline constexpr const char *kLockFile = VEXO_PATH_JOIN_LOCK;
inline constexpr const char *kJournalDir = VEXO_PATH_JOURNAL_DIR;
inline constexpr const char *kJournalFile = VEXO_PATH_JOURNAL_FILE;
// Suffix of fixed staging names (earlier versions; removed by the next call).
inline constexpr const char *kStagingSuffix = ".vexoldap-new";
// The longest wait for the join lock; the caller's run deadline
// (VEXOLDAPTimeoutSet) shortens it.
inline constexpr int kLockWaitMaxSeconds = 120;

// The files a join, a leave or a reset may replace or remove.
const std::vector<std::string> &TransactionFiles();

// A file's extended attributes (names and values), POSIX ACLs included.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

// One file as it was before the transaction.
struct FileState {
    std::string path;
    bool present = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string content;
    Xattrs xattrs;
};

// One service as it was before the transaction.
struct ServiceState {
    std::string unit;
    bool enabled = false;
    bool active = false;
};

// Replaces szPath by content in one rename (internal/file_store.h): written
// complete (and synced) in a staging file of its own beside it, given mode
// and owner, then renamed over. The extended attributes of the new file are *pXattrs when given,
// else those of the file it replaces (kept; none for a new file). 0, or -1
// with the core error set; nothing is left beside on failure.
int ReplaceFile(const std::string &path, const std::string &content, mode_t mode, uid_t uid, gid_t gid,
                const Xattrs *pXattrs = nullptr);

// Reads a whole regular file, without waiting for a writer (a FIFO or a
// device is refused, never opened for a blocking read). 1 read, 0 missing,
// -1 other failure (core error set). pXattrs, when given, receives its
// extended attributes.
int ReadWholeFile(const std::string &path, std::string *pContent, struct stat *pSt = nullptr,
                  Xattrs *pXattrs = nullptr);

// Gives the file open at fd the extended attributes of the regular file
// szFrom (nothing when szFrom is missing): what a replacement keeps. 0, or
// -1 (core error 0x2A00).
int CopyXattrs(const char *szFrom, int fd);

// The one transaction of a join, leave or reset (a join's own leave or reset
// is part of its plan, join_plan.h, and opens none of its own): it takes the
// lock, undoes an unfinished journal of a process that is gone, and records
// the journal before anything changes. Without Restore() or Commit(), the
// destructor commits: the changes stay and the journal goes.
class Transaction {
public:
    explicit Transaction(const char *szOperation);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // False when the lock, the recovery or the journal failed (core error
    // set); the operation must then change nothing.
    bool Ok() const { return ok_; }
    // Keeps the changes and removes the journal.
    void Commit();
    // Puts every file and service back as the journal recorded them and
    // removes the journal. 0, or -1 (the journal then stays for the next call).
    int Restore();

private:
    bool ok_ = false;
    bool done_ = false;
    int lockFd_ = -1;
};

// The join lock around one step that changes a transaction's file on its
// own (VEXOLDAPSecretSet called by itself): taken unless pHeld, the
// transaction the step is part of, holds it already.
class StepLock {
public:
    explicit StepLock(const Transaction *pHeld);
    // False when the lock could not be taken (core error 0x0B00, library
    // error LDAP_ERR_JOIN_LOCKED, logged).
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
    vexo::UniqueFd lock_;  // released with the lock
};

// Gives every later service manager call of the process the caller's run
// deadline (VEXOLDAPTimeoutSet), at most the service stand-in's default: a
// "systemctl start" that never returns fails the call instead of holding the
// join lock for ever.
void BoundServiceCalls();

// Undoes an unfinished journal left by a process that is gone. 0 (nothing
// to do or undone), or -1: the journal could not be undone, or cannot be
// read or trusted (it and its copies then stay, for the next call or an
// operator). Called with the lock held.
int RecoverJournal();

// Puts recorded files and services back (used by Restore and recovery).
int ApplyStates(const std::vector<FileState> &files, const std::vector<ServiceState> &services);

}  // namespace vexo::join
