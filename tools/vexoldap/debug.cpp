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
    } else if (errno == EEXIST) {
        // One already there is used only when the library would count it
        // too: a regular file of ours or root's. Somebody else's file (or a
        // link) is left alone and debug stays off.
        struct stat st {};
        if (::lstat(kDebugSwitchFile, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0))
            std::fprintf(
                stderr,
                "vexoldap: %s exists but is not a regular file of this user or root (debug logging stays off)\n",
                kDebugSwitchFile);
    } else {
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
