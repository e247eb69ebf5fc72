#include "internal/cancel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/sys_calls.h"

namespace vexo {
namespace {

std::atomic<int> g_requested{0};
// Made by the first wait (never by a handler), then open for the process's
// life (close-on-exec: no child sees them). A request made before it exists
// only raises the flag, which every wait checks after making the pipe.
std::atomic<int> g_readEnd{-1}, g_writeEnd{-1};
std::once_flag g_made;

int ReadEnd() {
    std::call_once(g_made, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_readEnd.store(fds[0]);
        g_writeEnd.store(fds[1]);
    });
    return g_readEnd.load();
}

}  // namespace

void RequestCancel() noexcept {
    const int saved = errno;
    g_requested.store(1);
    // One byte is enough; the pipe is only drained by ClearCancel, so it
    // stays readable for every wait until then.
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void ClearCancel() noexcept {
    g_requested.store(0);
    const int fd = g_readEnd.load();
    if (fd >= 0) {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }
}

bool CancelRequested() noexcept { return g_requested.load() != 0; }

int PollOrCancel(struct pollfd *p, int ms) {
    const int cancelFd = ReadEnd();
    if (CancelRequested()) return kPollCancelled;
    struct pollfd fds[2] = {*p, {cancelFd, POLLIN, 0}};
    const nfds_t n = cancelFd >= 0 ? 2 : 1;
    int rc = sys::Poll(fds, n, ms);
    p->revents = fds[0].revents;
    if (CancelRequested()) return kPollCancelled;
    if (rc > 0 && fds[0].revents == 0) {
        // Only the cancel pipe woke us, and the request is gone already
        // (cleared in between): go on waiting as if interrupted.
        errno = EINTR;
        return -1;
    }
    return rc;
}

}  // namespace vexo
