// The lock and the journal of joins, leaves and resets (join_txn.h).
#include "join/join_txn.h"
#include "internal/sys_calls.h"

#include "foundation/system_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include "engine/run_limits.h"
#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_log.h"
#include "internal/file_store.h"
#include "internal/temp_file.h"
#include "join/join_build.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexoldap.h"
#include "vexosdk_db.h"
#include "vexosystemd.h"

namespace vexo::join {
namespace {

// The services a transaction may change, in the order they are put back.
const char *const kServices[] = {"sssd"};

std::string CopyPath(size_t n) { return std::string(kJournalDir) + "/" + std::to_string(n) + ".old"; }

// The private directory of the journal: owner-only, made when missing.
int EnsureJournalDir() {
    const char *dirs[] = {VEXO_PATH_APPLIANCE_DIR, VEXO_PATH_APPLIANCE_ETC, VEXO_PATH_PRIVATE_DIR};
    for (const char *d : dirs) {
        if (vexo::sys::Mkdir(d, d == dirs[2] ? 0700 : 0755) < 0 && errno != EEXIST) {
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
    }
    if (vexo::sys::Mkdir(kJournalDir, 0700) < 0 && errno != EEXIST) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    struct stat st {};
    if (lstat(kJournalDir, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        VEXO_LOG_ERR("%s:%d %s is not a private directory of this user", kJournalDir);
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    if ((st.st_mode & 077) != 0 && vexo::sys::Chmod(kJournalDir, 0700) < 0) {
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

// A copy of the journal ("N.old") or a file being written beside the
// journal or a copy (a staging name; the suffix of earlier versions too).
bool IsCopyName(const std::string &n) {
    size_t digits = 0;
    while (digits < n.size() && n[digits] >= '0' && n[digits] <= '9') ++digits;
    pid_t pid = 0;
    if (digits == 0)
        return vexo::store::StagingNameOf(n.c_str(), "journal", &pid) ||
               n.rfind(std::string("journal") + kStagingSuffix, 0) == 0;
    std::string rest = n.substr(digits);
    return rest == ".old" || vexo::store::StagingNameOf(n.c_str(), (n.substr(0, digits) + ".old").c_str(), &pid) ||
           rest.rfind(std::string(".old") + kStagingSuffix, 0) == 0;
}

// The position of the bind secret among the transaction's files.
size_t SecretIndex() {
    const auto &files = TransactionFiles();
    return static_cast<size_t>(std::find(files.begin(), files.end(), VEXO_PATH_SECRET_FILE) - files.begin());
}

// Removes the copies of the journal directory, the copy of the bind secret
// first. The journal itself, a journal kept for an operator and anything
// else stay.
void RemoveCopies() {
    vexo::sys::Unlink(CopyPath(SecretIndex()).c_str());
    DIR *d = opendir(kJournalDir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (IsCopyName(n)) names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) vexo::sys::Unlink((std::string(kJournalDir) + "/" + n).c_str());
}

// Removes what killed calls left beside the files: their staging files (and
// the core editor's rewrites of them), and any file of the staging suffix
// of earlier versions (path + kStagingSuffix, with or without a name of its
// own after it), which only a call holding this lock wrote.
void RemoveStagingLeftovers() {
    vexo::store::SweepStaging(TransactionFiles());
    for (const std::string &path : TransactionFiles()) {
        size_t slash = path.rfind('/');
        std::string dir = path.substr(0, slash), prefix = path.substr(slash + 1) + kStagingSuffix;
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) vexo::sys::Unlink((dir + "/" + n).c_str());
    }
}

// The lock is refused or was not had in time: said on both channels, the
// lock named.
void LockFailed(const std::string &why) {
    KELBC_ERR_SET(KELBC_ERR_LOCKED);
    vexo::ErrSet(LDAP_ERR_JOIN_LOCKED);
    vexo::SetDiagnostic(why);
}

// How long a join, leave or reset waits for another one to end: the
// caller's run deadline, at most kLockWaitMaxSeconds.
int LockWaitSeconds() { return std::min(vexo::RunTimeoutSeconds(), kLockWaitMaxSeconds); }

int TakeLock() {
    int fd = vexo::sys::Open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        VEXO_LOG_ERR("%s:%d Cannot open the join lock %s. (%m)", kLockFile);
        LockFailed(std::string("the join lock ") + kLockFile + " cannot be opened");
        return -1;
    }
    struct stat st {};
    // Somebody else's file (or anything but a plain file) could be held by
    // them for as long as they like: refused.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        VEXO_LOG_ERR("%s:%d The join lock %s is not a file of this user or root; refused.", kLockFile);
        vexo::sys::Close(fd);
        LockFailed(std::string("the join lock ") + kLockFile + " is not a file of this user or root; refused");
        return -1;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0) vexo::sys::Fchmod(fd, 0600);
    const int waitSeconds = LockWaitSeconds();
    // A signal the caller handles runs its handler during the wait, which
    // goes on: only the deadline ends it.
    vexo::store::LockWait wait;
    wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    wait.endOnSignal = false;
    wait.maxPause = std::chrono::milliseconds(20);
    if (vexo::store::WaitLock(fd, LOCK_EX, wait) != vexo::store::LockResult::kTaken) {
        VEXO_LOG_ERR("%s:%d Another join, leave or reset holds %s; gave up waiting after %d s.", kLockFile,
                     waitSeconds);
        vexo::sys::Close(fd);
        LockFailed(std::string("another join, leave or reset holds the join lock ") + kLockFile +
                   "; gave up waiting after " + std::to_string(waitSeconds) + " s");
        return -1;
    }
    return fd;
}

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;  // one word even when empty
}

bool Unhex(const std::string &text, std::string *pOut) {
    pOut->clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *pOut += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// ---- The journal --------------------------------------------------------------

int Snapshot(std::vector<FileState> *pFiles, std::vector<ServiceState> *pServices) {
    for (const std::string &path : TransactionFiles()) {
        FileState f;
        f.path = path;
        struct stat st {};
        // A link, a directory or a FIFO where one of the transaction's files
        // belongs is neither followed nor replaced: what a restore would put
        // back could not be the same thing, and a FIFO would block every
        // reader. The transaction is refused, nothing changed.
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            VEXO_LOG_ERR("%s:%d %s is not a regular file; a join, leave or reset does not replace it.", path.c_str());
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        int rc = ReadWholeFile(path, &f.content, &st, &f.xattrs);
        if (rc < 0) return -1;
        f.present = rc == 1;
        if (f.present) {
            f.mode = st.st_mode & 07777;
            f.uid = st.st_uid;
            f.gid = st.st_gid;
        }
        pFiles->push_back(std::move(f));
    }
    for (const char *unit : kServices)
        pServices->push_back({unit, VEXOCSystemdIsEnabled(unit), VEXOCSystemdIsActive(unit)});
    return 0;
}

// Writes the old contents, then the journal naming them (the journal's
// rename makes the record complete). File n of the journal is
// TransactionFiles()[n].
int WriteJournal(const char *szOperation, const std::vector<FileState> &files,
                 const std::vector<ServiceState> &services) {
    RemoveCopies();
    std::ostringstream j;
    j << "vexoldap-journal 1\n"
      << "pid " << getpid() << "\n"
      << "operation " << szOperation << "\n";
    for (const ServiceState &s : services) j << "service " << s.unit << " " << s.enabled << " " << s.active << "\n";
    const Xattrs none;
    for (size_t i = 0; i < files.size(); ++i) {
        const FileState &f = files[i];
        if (f.present && ReplaceFile(CopyPath(i), f.content, 0600, geteuid(), getegid(), &none) < 0) return -1;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
        j << "file " << i << " " << f.present << " " << mode << " " << f.uid << " " << f.gid << " " << f.path << "\n";
        for (const auto &[name, value] : f.xattrs) j << "xattr " << i << " " << Hex(name) << " " << Hex(value) << "\n";
    }
    return ReplaceFile(kJournalFile, j.str(), 0600, geteuid(), getegid(), &none);
}

// What a journal may ask to be put back: only the transaction's own files
// (each once), owned by root or this user, without set-id or sticky bits and
// not writable by others; only the transaction's own services.
bool SaneFileLine(size_t n, const FileState &f, const std::set<size_t> &seen, std::string *pWhy) {
    const auto &files = TransactionFiles();
    if (n >= files.size() || f.path != files[n] || seen.count(n)) {
        *pWhy = "names a file that is not the transaction's own: " + f.path;
        return false;
    }
    if (!f.present) return true;
    if ((f.mode & ~static_cast<mode_t>(0777)) != 0 || (f.mode & S_IWOTH) != 0) {
        *pWhy = "gives " + f.path + " a mode no transaction file has";
        return false;
    }
    if (f.uid != 0 && f.uid != geteuid()) {
        *pWhy = "gives " + f.path + " to another user";
        return false;
    }
    if ((f.mode & S_IWGRP) != 0 && f.gid != 0 && f.gid != getegid()) {
        *pWhy = "lets another group write " + f.path;
        return false;
    }
    return true;
}

// Reads a journal back. 1 read, 0 none, 2 a journal whose drop was cut
// short (the copy of the bind secret, the first thing a drop removes, is
// gone), -1 unreadable or not to be trusted (the reason in *pWhy).
int ReadJournal(pid_t *pPid, std::vector<FileState> *pFiles, std::vector<ServiceState> *pServices, std::string *pWhy) {
    std::string text;
    struct stat st {};
    int rc = ReadWholeFile(kJournalFile, &text, &st);
    if (rc == 0) return 0;
    if (rc < 0) {
        *pWhy = "cannot be read";
        return -1;
    }
    // Only this user's (or root's) own journal, writable by nobody else.
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
        *pWhy = "is not a private file of this user or root";
        return -1;
    }
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "vexoldap-journal 1") {
        *pWhy = "is not a journal";
        return -1;
    }
    std::set<size_t> seen;
    std::vector<size_t> indexes;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "pid") {
            l >> *pPid;
        } else if (word == "service") {
            ServiceState s;
            l >> s.unit >> s.enabled >> s.active;
            if (!l ||
                std::none_of(std::begin(kServices), std::end(kServices), [&](const char *u) { return s.unit == u; })) {
                *pWhy = "names a service that is not the transaction's own";
                return -1;
            }
            pServices->push_back(s);
        } else if (word == "file") {
            FileState f;
            size_t n = 0;
            std::string mode;
            l >> n >> f.present >> mode >> f.uid >> f.gid >> f.path;
            char *end = nullptr;
            unsigned long m = std::strtoul(mode.c_str(), &end, 8);
            if (!l || mode.empty() || *end != '\0' || m > 07777) {
                *pWhy = "holds a damaged file line";
                return -1;
            }
            f.mode = static_cast<mode_t>(m);
            if (!SaneFileLine(n, f, seen, pWhy)) return -1;
            seen.insert(n);
            if (f.present) {
                struct stat cst {};
                const int copy = ReadWholeFile(CopyPath(n), &f.content, &cst);
                if (copy == 0 && n == SecretIndex()) return 2;
                if (copy != 1 || cst.st_uid != geteuid()) {
                    *pWhy = "names a copy that cannot be read: " + CopyPath(n);
                    return -1;
                }
            }
            pFiles->push_back(std::move(f));
            indexes.push_back(n);
        } else if (word == "xattr") {
            size_t n = 0;
            std::string name, value, hexName, hexValue;
            l >> n >> hexName >> hexValue;
            auto it = std::find(indexes.begin(), indexes.end(), n);
            if (!l || it == indexes.end() || !Unhex(hexName, &name) || !Unhex(hexValue, &value) || name.empty()) {
                *pWhy = "holds a damaged attribute line";
                return -1;
            }
            (*pFiles)[static_cast<size_t>(it - indexes.begin())].xattrs.emplace_back(name, value);
        }
    }
    return 1;
}

// The transaction's record goes. The copy of the bind secret goes first: its
// absence marks the journal as being dropped (a journal that recorded a
// secret always has its copy until then), so a call killed here leaves
// either a whole journal, which the next call undoes, or no copy of the
// secret at all. Then the journal, then the other copies.
void DropJournal() {
    vexo::sys::Unlink(CopyPath(SecretIndex()).c_str());
    vexo::sys::Unlink(kJournalFile);
    RemoveCopies();
}

}  // namespace

const std::vector<std::string> &TransactionFiles() {
    static const std::vector<std::string> files = {
        VEXO_PATH_SSSD_CONF,
        VEXO_PATH_SSSD_PROFILE,
        VEXO_PATH_NSSWITCH,
        VEXO_PATH_SMB_CONF,
        VEXO_PATH_SECRET_FILE,
        VEXO_PATH_LDAP_USER_FILE,
        VEXO_PATH_LDAP_GROUP_FILE,
        VEXO_PATH_LDAP_USER_DB,
        VEXO_PATH_LDAP_GROUP_DB,
        SDK_USER_DB,
        SDK_GROUP_DB,
    };
    return files;
}

int ReadWholeFile(const std::string &path, std::string *pContent, struct stat *pSt, Xattrs *pXattrs) {
    return vexo::store::ReadWhole(path, pContent, pSt, pXattrs);
}

int CopyXattrs(const char *szFrom, int fd) {
    Xattrs attrs;
    int rc = vexo::store::ReadXattrsOf(szFrom, &attrs);
    if (rc == 0) return 0;
    if (rc < 0 || vexo::store::SetXattrsFd(fd, attrs) < 0) {
        VEXO_LOG_ERR("%s:%d Cannot keep the extended attributes of %s. (%m)", szFrom);
        KELBC_ERR_SET(KELBC_ERR_ATTR);
        return -1;
    }
    return 0;
}

int ReplaceFile(const std::string &path, const std::string &content, mode_t mode, uid_t uid, gid_t gid,
                const Xattrs *pXattrs) {
    vexo::store::FileAttrs attrs;
    attrs.mode = mode;
    attrs.setOwner = true;
    attrs.uid = uid;
    attrs.gid = gid;
    attrs.xattr = pXattrs ? vexo::store::FileAttrs::Xattr::kExact : vexo::store::FileAttrs::Xattr::kKeep;
    attrs.exact = pXattrs;
    vexo::store::Failure failed;
    if (vexo::store::Replace(path, content, attrs, &failed) == 0) return 0;
    if (failed.step == vexo::store::Step::kXattrs) {
        if (pXattrs)
            VEXO_LOG_ERR("%s:%d Cannot set the extended attributes of %s. (%m)", path.c_str());
        else
            VEXO_LOG_ERR("%s:%d Cannot keep the extended attributes of %s. (%m)", path.c_str());
    } else if (failed.step == vexo::store::Step::kRename) {
        VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", failed.staging.c_str(), path.c_str());
    }
    return -1;
}

int ApplyStates(const std::vector<FileState> &files, const std::vector<ServiceState> &services) {
    int rc = 0;
    for (const FileState &f : files) {
        if (f.present) {
            std::string now;
            struct stat st {};
            Xattrs attrs;
            struct stat lst {};
            bool regular = lstat(f.path.c_str(), &lst) != 0 || S_ISREG(lst.st_mode);
            int r = regular ? ReadWholeFile(f.path, &now, &st, &attrs) : -1;
            bool same = r == 1 && now == f.content && (st.st_mode & 07777) == f.mode && st.st_uid == f.uid &&
                        st.st_gid == f.gid && attrs == f.xattrs;
            if (!same && ReplaceFile(f.path, f.content, f.mode, f.uid, f.gid, &f.xattrs) < 0) {
                VEXO_LOG_ERR("%s:%d Cannot put back %s. [0x%04X %s:%d]", f.path.c_str(), VEXO_CORE_ERR_ARGS);
                rc = -1;
            }
        } else if (vexo::sys::Unlink(f.path.c_str()) < 0 && errno != ENOENT) {
            VEXO_LOG_ERR("%s:%d Cannot remove %s. (%m)", f.path.c_str());
            KELBC_ERR_SET(KELBC_ERR_UNLINK);
            rc = -1;
        }
    }
    for (const ServiceState &s : services) {
        const char *u = s.unit.c_str();
        bool ok = s.enabled ? VEXOCSystemdEnable(u) : VEXOCSystemdDisable(u);
        // A running service reads its restored configuration again.
        ok = (s.active ? VEXOCSystemdRestart(u) : VEXOCSystemdStop(u)) && ok;
        if (!ok) {
            VEXO_LOG_ERR("%s:%d Cannot put back the service %s. [0x%04X %s:%d]", u, VEXO_CORE_ERR_ARGS);
            rc = -1;
        }
    }
    // Samba's services read its configuration again after it is put back.
    for (const char *u : vexo::join::kSambaUnits) VEXOCSystemdTryRestart(u);
    return rc;
}

void BoundServiceCalls() { VEXOCSystemdTimeoutSet(std::min(vexo::RunTimeoutSeconds(), VEXOC_SYSTEMD_TIMEOUT_DEFAULT)); }

int RecoverJournal() {
    pid_t pid = 0;
    std::vector<FileState> files;
    std::vector<ServiceState> services;
    std::string why;
    int rc = ReadJournal(&pid, &files, &services, &why);
    if (rc == 0) return 0;
    if (rc == 2) {
        // Its transaction had ended (kept or put back): nothing to undo.
        DropJournal();
        return 0;
    }
    if (rc < 0) {
        // Nothing of it is undone and nothing of it is thrown away: the
        // journal and its copies stay until a later call can undo it or an
        // operator removes them. No transaction starts over it.
        VEXO_LOG_ERR(
            "%s:%d The journal %s of an unfinished join, leave or reset %s; it and its copies in %s are "
            "kept until it is undone or an operator removes them.",
            kJournalFile, why.c_str(), kJournalDir);
        KELBC_ERR_SET(KELBC_ERR_READ);
        return -1;
    }
    // The lock is ours, so the process that wrote the journal is not inside
    // a join, a leave or a reset any more (its lock went with it).
    VEXO_LOG_ERR("%s:%d Undoing the unfinished transaction of process %d.", static_cast<int>(pid));
    if (ApplyStates(files, services) < 0) return -1;
    DropJournal();
    return 0;
}

Transaction::Transaction(const char *szOperation) {
    BoundServiceCalls();
    lockFd_ = TakeLock();
    if (lockFd_ < 0) return;
    bool recording = false;
    try {
        if (EnsureJournalDir() < 0) return;
        RemoveStagingLeftovers();
        if (RecoverJournal() < 0) return;
        std::vector<FileState> files;
        std::vector<ServiceState> services;
        if (Snapshot(&files, &services) < 0) return;
        recording = true;
        if (WriteJournal(szOperation, files, services) < 0) {
            DropJournal();
            return;
        }
        ok_ = true;
    } catch (...) {
        // Only a journal this call began is dropped, never one it was undoing.
        if (recording) DropJournal();
        ok_ = false;
    }
}

void Transaction::Commit() {
    if (done_) return;
    done_ = true;
    if (ok_) DropJournal();
}

int Transaction::Restore() {
    if (done_ || !ok_) return 0;
    pid_t pid = 0;
    std::vector<FileState> files;
    std::vector<ServiceState> services;
    std::string why;
    done_ = true;
    // On failure the journal stays: the next join, leave or reset tries again.
    if (ReadJournal(&pid, &files, &services, &why) != 1) return -1;
    if (ApplyStates(files, services) < 0) return -1;
    DropJournal();
    return 0;
}

Transaction::~Transaction() {
    if (!done_ && ok_) DropJournal();             // kept changes: the journal goes
    if (lockFd_ >= 0) vexo::sys::Close(lockFd_);  // releases the lock
}

StepLock::StepLock(const Transaction *pHeld) {
    if (pHeld) {
        ok_ = true;  // the caller's transaction holds the lock
        return;
    }
    lock_.reset(TakeLock());
    ok_ = static_cast<bool>(lock_);
}

}  // namespace vexo::join
