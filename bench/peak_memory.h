// Peak resident memory of one reading, measured in a fresh process so that
// nothing read before counts: a forked child does the reading and reports
// its high-water mark (VmHWM of /proc/self/status).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace benchtool {

// This process's peak resident memory so far in KiB, -1 when unknown.
inline long HighWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// The peak of a child that runs `read`, which returns how many entries it
// delivered; -1 unless that is `expected`.
inline long PeakKiBOf(const std::function<long()> &read, long expected) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const long kib = read() == expected ? HighWaterKiB() : -1;
        if (::write(fds[1], &kib, sizeof kib) != sizeof kib) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    long kib = -1;
    if (::read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return kib;
}

}  // namespace benchtool
