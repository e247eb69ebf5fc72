// Descriptor 2 for the children, the saved standard error for the tool.
#include "stderr.h"

#include <fcntl.h>
#include <unistd.h>

namespace vexocli {
namespace {

FILE *g_err = nullptr;
int g_errFd = STDERR_FILENO;

}  // namespace

FILE *Err() { return g_err ? g_err : stderr; }
int ErrFd() { return g_errFd; }

QuietChildren::QuietChildren(bool quiet) {
    if (!quiet) return;
    std::fflush(stderr);
    // Duplicated to 3 or above to stay clear of the standard descriptors, and close-on-exec so
    // that children cannot inherit the real standard error.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE *f = null >= 0 ? ::fdopen(saved, "w") : nullptr;
    if (!f) {
        if (null >= 0) ::close(null);
        ::close(saved);
        return;
    }
    // Unbuffered, so text written through Err() keeps its order with direct writes to ErrFd().
    std::setvbuf(f, nullptr, _IONBF, 0);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    saved_ = saved;
    g_err = f;
    g_errFd = saved;
}

QuietChildren::~QuietChildren() {
    if (saved_ < 0) return;
    // Descriptor 2 must be restored before fclose, which also closes saved_.
    std::fflush(g_err);
    ::dup2(saved_, STDERR_FILENO);
    std::fclose(g_err);
    g_err = nullptr;
    g_errFd = STDERR_FILENO;
}

}  // namespace vexocli
