#include "internal/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "foundation/ldap_debug.h"

#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "internal/unique_fd.h"

namespace vexo {

bool WriteAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = sys::Write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

UniqueFd SecretFd(const std::string &content) {
    UniqueFd fd(sys::MemfdCreate("vexoldap-secret", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return fd;
    if (sys::Fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd.get(), content.data(), content.size()) ||
        sys::Fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        sys::Lseek(fd.get(), 0, SEEK_SET) != 0) {
        fd.reset();
    }
    return fd;
}

std::string ChildFdPath(int n) { return "/dev/fd/" + std::to_string(n); }

namespace {

bool IsLdifName(const char *szName) {
    const size_t n = std::strlen(szName);
    return n > 5 && std::strcmp(szName + n - 5, ".ldif") == 0;
}

std::mutex g_sweepMutex;
struct timespec g_lastScan {};  // /tmp's change time at the last scan
bool g_keptLive = true;         // the last scan kept files of running processes (or none ran yet)

}  // namespace

bool LeftoverName(const char *szName, pid_t *pPid) {
    long pid = 0, n = 0;
    const char *p = szName;
    static constexpr char kErr[] = "ldapsearch.err.";
    if (std::strncmp(p, kErr, sizeof kErr - 1) == 0) {
        p += sizeof kErr - 1;
        if (!store::PidDigits(p, &pid, &p) || *p++ != '.' || !store::PidDigits(p, &n, &p) || *p != '\0') return false;
    } else {
        if (!store::PidDigits(p, &pid, &p) || *p++ != '_' || !store::PidDigits(p, &n, &p) ||
            std::strcmp(p, ".ldif") != 0)
            return false;
    }
    if (pid <= 0) return false;
    *pPid = static_cast<pid_t>(pid);
    return true;
}

namespace {

// A leftover name of /tmp; with debug on, LDIF files stay for inspection.
bool MatchTmpLeftover(const char *szName, const void *ctx, pid_t *pPid) {
    const bool keepLdif = *static_cast<const bool *>(ctx);
    return LeftoverName(szName, pPid) && !(keepLdif && IsLdifName(szName));
}

}  // namespace

void SweepDeadLeftovers() noexcept {
    std::unique_lock<std::mutex> lock(g_sweepMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is sweeping now
    struct stat dirSt {};
    if (::stat("/tmp", &dirSt) != 0) return;
    if (!g_keptLive && dirSt.st_mtim.tv_sec == g_lastScan.tv_sec && dirSt.st_mtim.tv_nsec == g_lastScan.tv_nsec) return;
    // Only looking (and removing what is found): not through the system-call table.
    const int dirFd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    const bool keepLdif = DebugEnabled() != 0;
    const bool keptLive = store::SweepDead(dirFd, MatchTmpLeftover, &keepLdif);
    ::close(dirFd);
    // The change time before the scan: whatever changed since, the removals
    // included, is looked at next time.
    g_lastScan = dirSt.st_mtim;
    g_keptLive = keptLive;
}

RemoveGuard::~RemoveGuard() {
    if (path_ && *path_) sys::Unlink(path_);
}

}  // namespace vexo
