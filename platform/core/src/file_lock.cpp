// Process locks: flock on one lock file per lock id.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "file_text.h"
#include "kelbc_error.h"
#include "kelbc_file.h"

namespace {

constexpr const char *kLockDir = "/run/vexocore";

std::mutex g_mutex;
std::map<int, int> g_held;  // lock id -> descriptor holding the flock

int OpenLockFile(int id) {
    if (mkdir(kLockDir, 0700) < 0 && errno != EEXIST) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "%s/lock.%02X", kLockDir, static_cast<unsigned>(id));
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

extern "C" int KELBCFileLock(int nLock, int nTimeout) {
    int id = nLock & KELBC_LOCK_ID_MASK;
    if (id <= 0 || nTimeout < 0) return KELBC_FAIL(KELBC_ERR_ARG);
    int op = (nLock & KELBC_LOCK_EXCLUSIVE) ? LOCK_EX : LOCK_SH;
    int fd = OpenLockFile(id);
    if (fd < 0) return KELBC_FAIL(KELBC_ERR_OPEN);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds((nLock & KELBC_LOCK_WAIT) ? nTimeout : 0);
    // Each call opens its own description, so threads of one process exclude each other too.
    while (flock(fd, op | LOCK_NB) < 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return KELBC_FAIL(KELBC_ERR_LOCKED);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    try {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto [it, fresh] = g_held.emplace(id, fd);
        if (!fresh) {  // a shared lock taken again: the new descriptor holds it
            close(it->second);
            it->second = fd;
        }
    } catch (...) {
        close(fd);
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
    return 0;
}

extern "C" int KELBCFileUnlock(int nLock) {
    int id = nLock & KELBC_LOCK_ID_MASK;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto it = g_held.find(id);
        if (it == g_held.end()) return KELBC_FAIL(KELBC_ERR_ARG);
        fd = it->second;
        g_held.erase(it);
    }
    close(fd);
    return 0;
}
