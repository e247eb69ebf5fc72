// The debug switch file and the system log's copy on standard error.
#include "debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cleanup.h"

namespace vexocli {

DebugSession::DebugSession(bool on) : on_(on) {
    if (!on_) return;
    // Exclusive and without following a link: /tmp is shared. A switch that
    // is already there stays as it is (and stays after the run).
    int fd = ::open(kDebugSwitchFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        created_ = true;
        RemoveDebugFileOnSignal(true);
        ::fchmod(fd, 0644);
        ::close(fd);
    } else if (errno != EEXIST) {
        std::fprintf(stderr, "vexoldap: cannot create %s: %s (debug logging stays off)\n", kDebugSwitchFile,
                     std::strerror(errno));
    }
    ::openlog("vexoldap", LOG_PID | LOG_PERROR, LOG_USER);
}

DebugSession::~DebugSession() {
    if (!on_) return;
    if (created_) {
        ::unlink(kDebugSwitchFile);
        RemoveDebugFileOnSignal(false);
    }
    ::closelog();
}

}  // namespace vexocli
