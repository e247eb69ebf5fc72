// The lock and the journal of joins, leaves and resets (join_txn.h).
#include "internal/sys_calls.h"
#include "join/join_txn.h"

#include "foundation/system_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/vexo_log.h"
#include "internal/temp_file.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexosdk_db.h"
#include "vexosystemd.h"

namespace vexo::join {
namespace {

// How long a join, leave or reset waits for another one to end.
constexpr auto kLockWait = std::chrono::seconds(120);

thread_local int t_depth = 0;
thread_local bool t_inJoin = false;
thread_local bool t_nssOffDeferred = false;

// The services a transaction may change, in the order they are put back.
const char *const kServices[] = {"sssd"};
// Samba's services read its configuration again after it is put back.
const char *const kSambaServices[] = {"pkg-vexosamba-smbd", "pkg-vexosamba-nmbd"};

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

// Removes every file of the journal directory but the journal itself.
void RemoveCopies() {
    DIR *d = opendir(kJournalDir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "journal") names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) vexo::sys::Unlink((std::string(kJournalDir) + "/" + n).c_str());
}

// Removes what a killed call left beside the files: a file being built
// (path + kStagingSuffix) and the core editor's copies of it.
void RemoveStagingLeftovers() {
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

int TakeLock() {
    int fd = vexo::sys::Open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        VEXO_LOG_ERR("%s:%d Cannot open the join lock %s. (%m)", kLockFile);
        KELBC_ERR_SET(KELBC_ERR_LOCKED);
        return -1;
    }
    struct stat st {};
    // Somebody else's file (or anything but a plain file) could be held by
    // them for as long as they like: refused.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        VEXO_LOG_ERR("%s:%d The join lock %s is not a file of this user or root; refused.", kLockFile);
        vexo::sys::Close(fd);
        KELBC_ERR_SET(KELBC_ERR_LOCKED);
        return -1;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0) vexo::sys::Fchmod(fd, 0600);
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            VEXO_LOG_ERR("%s:%d Another join, leave or reset holds %s; gave up waiting.", kLockFile);
            vexo::sys::Close(fd);
            KELBC_ERR_SET(KELBC_ERR_LOCKED);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fd;
}

int Snapshot(std::vector<FileState> *pFiles, std::vector<ServiceState> *pServices) {
    for (const std::string &path : TransactionFiles()) {
        FileState f;
        f.path = path;
        struct stat st {};
        // Something other than a plain file (a directory, a link) is not one
        // of the files a transaction writes: it is neither kept nor removed.
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
        int rc = ReadWholeFile(path, &f.content, &st);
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
// rename makes the record complete).
int WriteJournal(const char *szOperation, const std::vector<FileState> &files,
                 const std::vector<ServiceState> &services) {
    RemoveCopies();
    std::ostringstream j;
    j << "vexoldap-journal 1\n" << "pid " << getpid() << "\n" << "operation " << szOperation << "\n";
    for (const ServiceState &s : services) j << "service " << s.unit << " " << s.enabled << " " << s.active << "\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const FileState &f = files[i];
        if (f.present && ReplaceFile(CopyPath(i), f.content, 0600, geteuid(), getegid()) < 0) return -1;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
        j << "file " << i << " " << f.present << " " << mode << " " << f.uid << " " << f.gid << " " << f.path << "\n";
    }
    return ReplaceFile(kJournalFile, j.str(), 0600, geteuid(), getegid());
}

// Reads a journal back. 1 read, 0 none, -1 unreadable.
int ReadJournal(pid_t *pPid, std::vector<FileState> *pFiles, std::vector<ServiceState> *pServices) {
    std::string text;
    int rc = ReadWholeFile(kJournalFile, &text);
    if (rc <= 0) return rc;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "vexoldap-journal 1") return -1;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "pid") {
            l >> *pPid;
        } else if (word == "service") {
            ServiceState s;
            l >> s.unit >> s.enabled >> s.active;
            if (!l) return -1;
            pServices->push_back(s);
        } else if (word == "file") {
            FileState f;
            size_t n = 0;
            std::string mode;
            l >> n >> f.present >> mode >> f.uid >> f.gid >> f.path;
            if (!l) return -1;
            f.mode = static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8));
            if (f.present) {
                struct stat st {};
                if (ReadWholeFile(CopyPath(n), &f.content, &st) != 1) return -1;
            }
            pFiles->push_back(std::move(f));
        }
    }
    return 1;
}

void DropJournal() {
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

int ReadWholeFile(const std::string &path, std::string *pContent, struct stat *pSt) {
    pContent->clear();
    int fd = vexo::sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        vexo::sys::Close(fd);
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    if (pSt) *pSt = st;
    char buf[8192];
    for (;;) {
        ssize_t n = vexo::sys::Read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            vexo::sys::Close(fd);
            KELBC_ERR_SET(KELBC_ERR_READ);
            return -1;
        }
        if (n == 0) break;
        try {
            pContent->append(buf, static_cast<size_t>(n));
        } catch (...) {
            vexo::sys::Close(fd);
            throw;
        }
    }
    vexo::sys::Close(fd);
    return 1;
}

int ReplaceFile(const std::string &path, const std::string &content, mode_t mode, uid_t uid, gid_t gid) {
    std::string staging = path + kStagingSuffix;
    vexo::sys::Unlink(staging.c_str());  // a leftover of a killed call
    // Owner-only from its first byte; the final mode is set once it is complete.
    int fd = vexo::sys::Open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    auto abandon = [&](int code) {
        vexo::sys::Close(fd);
        vexo::sys::Unlink(staging.c_str());
        KELBC_ERR_SET(code);
        return -1;
    };
    if (!vexo::WriteAll(fd, content.data(), content.size()) || vexo::sys::Fsync(fd) < 0) return abandon(KELBC_ERR_OPEN);
    struct stat st {};
    if (fstat(fd, &st) < 0) return abandon(KELBC_ERR_OPEN);
    if ((st.st_uid != uid || st.st_gid != gid) && vexo::sys::Fchown(fd, uid, gid) < 0) return abandon(KELBC_ERR_ATTR);
    if (vexo::sys::Fchmod(fd, mode & 07777) < 0) return abandon(KELBC_ERR_ATTR);
    if (vexo::sys::Close(fd) < 0) {
        vexo::sys::Unlink(staging.c_str());
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    if (vexo::sys::Rename(staging.c_str(), path.c_str()) < 0) {
        VEXO_LOG_ERR("%s:%d rename %s -> %s failed. %m", staging.c_str(), path.c_str());
        vexo::sys::Unlink(staging.c_str());
        KELBC_ERR_SET(KELBC_ERR_RENAME);
        return -1;
    }
    return 0;
}

int ApplyStates(const std::vector<FileState> &files, const std::vector<ServiceState> &services) {
    int rc = 0;
    for (const FileState &f : files) {
        if (f.present) {
            std::string now;
            struct stat st {};
            int r = ReadWholeFile(f.path, &now, &st);
            bool same = r == 1 && now == f.content && (st.st_mode & 07777) == f.mode && st.st_uid == f.uid &&
                        st.st_gid == f.gid;
            if (!same && ReplaceFile(f.path, f.content, f.mode, f.uid, f.gid) < 0) {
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
    for (const char *u : kSambaServices) VEXOCSystemdTryRestart(u);
    return rc;
}

bool InJoin() { return t_depth > 0 && t_inJoin; }
void DeferNssOff() { t_nssOffDeferred = true; }
bool TakeDeferredNssOff() { return std::exchange(t_nssOffDeferred, false); }

int RecoverJournal() {
    pid_t pid = 0;
    std::vector<FileState> files;
    std::vector<ServiceState> services;
    int rc = ReadJournal(&pid, &files, &services);
    if (rc == 0) return 0;
    if (rc < 0) {
        // A journal that cannot be read back names nothing to undo; it is
        // kept aside for inspection instead of blocking every later call.
        VEXO_LOG_ERR("%s:%d Unreadable journal %s; moved aside.", kJournalFile);
        std::string aside = std::string(kJournalFile) + ".unreadable";
        vexo::sys::Rename(kJournalFile, aside.c_str());
        return 0;
    }
    // The lock is ours, so the process that wrote the journal is not inside
    // a join, a leave or a reset any more (its lock went with it).
    VEXO_LOG_ERR("%s:%d Undoing the unfinished transaction of process %d.", static_cast<int>(pid));
    if (ApplyStates(files, services) < 0) return -1;
    DropJournal();
    return 0;
}

Transaction::Transaction(const char *szOperation) {
    if (t_depth++ > 0) {
        ok_ = true;  // inside an outer transaction, which records and restores
        return;
    }
    outer_ = true;
    t_inJoin = std::strcmp(szOperation, "join") == 0;
    t_nssOffDeferred = false;
    lockFd_ = TakeLock();
    if (lockFd_ < 0) return;
    try {
        if (EnsureJournalDir() < 0) return;
        RemoveStagingLeftovers();
        if (RecoverJournal() < 0) return;
        std::vector<FileState> files;
        std::vector<ServiceState> services;
        if (Snapshot(&files, &services) < 0) return;
        if (WriteJournal(szOperation, files, services) < 0) {
            DropJournal();
            return;
        }
        ok_ = true;
    } catch (...) {
        DropJournal();
        ok_ = false;
    }
}

void Transaction::Commit() {
    if (!outer_ || done_) return;
    done_ = true;
    if (ok_) DropJournal();
}

int Transaction::Restore() {
    if (!outer_ || done_ || !ok_) return 0;
    pid_t pid = 0;
    std::vector<FileState> files;
    std::vector<ServiceState> services;
    done_ = true;
    // On failure the journal stays: the next join, leave or reset tries again.
    if (ReadJournal(&pid, &files, &services) != 1) return -1;
    if (ApplyStates(files, services) < 0) return -1;
    DropJournal();
    return 0;
}

Transaction::~Transaction() {
    --t_depth;
    if (!outer_) return;
    t_inJoin = false;
    t_nssOffDeferred = false;
    if (!done_ && ok_) DropJournal();  // kept changes: the journal goes
    if (lockFd_ >= 0) vexo::sys::Close(lockFd_);  // releases the lock
}

}  // namespace vexo::join
