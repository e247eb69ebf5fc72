#include "internal/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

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

TempFile::TempFile(TempFile &&o) noexcept : path_(o.Release()) {}

TempFile &TempFile::operator=(TempFile &&o) noexcept {
    if (this != &o) {
        Remove();
        path_ = o.Release();
    }
    return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Remove() {
    if (!path_.empty()) {
        sys::Unlink(path_.c_str());
        path_.clear();
    }
}

std::string TempFile::Release() {
    std::string p;
    p.swap(path_);
    return p;
}

bool TempFile::CreateAt(const std::string &path, const std::string &content) {
    Remove();
    std::string owned = path;  // copied before the file exists, so no throw can orphan it
    UniqueFd fd(sys::Open(owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) return false;
    path_ = std::move(owned);
    // The mode may be narrowed by the umask, never widened; make it exact.
    if (sys::Fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd.get(), content.data(), content.size())) {
        Remove();
        return false;
    }
    if (sys::Close(fd.release()) != 0) {
        Remove();
        return false;
    }
    return true;
}

bool TempFile::Create(const std::string &dir, const std::string &prefix, const std::string &content) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%d.%u.%016llx", static_cast<int>(::getpid()), counter++,
                      static_cast<unsigned long long>(rng()));
        std::string path = dir + "/" + prefix + name;
        if (CreateAt(path, content)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

RemoveGuard::~RemoveGuard() {
    if (path_ && *path_) sys::Unlink(path_);
}

}  // namespace vexo
