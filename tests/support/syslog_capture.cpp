// Interposed syslog entry points. <syslog.h> is not included on purpose: the
// definitions below replace glibc's, whatever attributes its header carries.
#include "support/syslog_capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vexotest {
namespace {

std::mutex &Mutex() {
    static std::mutex mu;
    return mu;
}

// Callers hold Mutex() for as long as they use the returned reference, because a concurrent
// push_back may move the elements.
std::vector<SyslogLine> &Store() {
    static auto *lines = new std::vector<SyslogLine>;  // never destroyed: logging may outlive statics
    return *lines;
}

// Format with "%m" replaced by the text of `saved_errno` ("%%" kept as it is).
std::string ExpandErrno(const char *fmt, int saved_errno) {
    std::string out;
    for (const char *p = fmt; *p != '\0'; ++p) {
        // The pair is consumed together so that its second "%" cannot start a "%m": "%%m" stays
        // "%%m" here and is finally printed as "%m".
        if (p[0] == '%' && p[1] == '%') {
            out += "%%";
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            char buf[256];
            // This is the GNU strerror_r, which may return a static string and leave buf
            // untouched, so only the returned pointer is read.
            const char *text = strerror_r(saved_errno, buf, sizeof buf);
            for (const char *t = text; *t != '\0'; ++t) {
                // The result is used as a format again, so a "%" inside the error text has to be
                // doubled.
                if (*t == '%') out += '%';
                out += *t;
            }
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

void Record(int priority, const char *fmt, va_list ap) {
    // Taken first, since the allocations and stdio calls below may change errno. It supplies the
    // text for "%m" and is put back at the end, so logging leaves the caller's errno as it was.
    int saved_errno = errno;
    std::string format = fmt != nullptr ? ExpandErrno(fmt, saved_errno) : "";
    // A va_list can be walked only once: the copy serves the measuring pass, ap the writing pass.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        // vsnprintf also writes a terminating NUL, which is cut off again: "abc" gives n = 3, a
        // buffer of 4 and a text of 3. With n of 0 or less the line is still stored, with empty
        // text.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format.c_str(), ap);
        text.resize(static_cast<size_t>(n));
    }
    const char *echo = std::getenv("VEXOTEST_SYSLOG_ECHO");
    if (echo != nullptr && std::strcmp(echo, "1") == 0) std::fprintf(stderr, "syslog<%d> %s\n", priority, text.c_str());
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back({priority, std::move(text)});
    }
    errno = saved_errno;
}

}  // namespace

std::vector<SyslogLine> Syslog::Lines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Store();
}

void Syslog::Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
}

bool Syslog::Contains(std::string_view part) { return Count(part) > 0; }

// Counts lines, not occurrences: a line holding the part twice adds 1. An empty part matches every
// line.
size_t Syslog::Count(std::string_view part) {
    std::lock_guard<std::mutex> lock(Mutex());
    size_t n = 0;
    for (const auto &line : Store()) n += line.text.find(part) != std::string::npos;
    return n;
}

std::string Syslog::Dump() {
    std::string out;
    // Lines() returns a copy, so the mutex is not held while the text is built.
    for (const auto &line : Lines()) out += "<" + std::to_string(line.priority) + "> " + line.text + "\n";
    return out;
}

}  // namespace vexotest

extern "C" {

__attribute__((visibility("default"))) void openlog(const char *, int, int) {}

__attribute__((visibility("default"))) void closelog(void) {}

__attribute__((visibility("default"))) void vsyslog(int priority, const char *fmt, va_list ap) {
    vexotest::Record(priority, fmt, ap);
}

__attribute__((visibility("default"))) void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vexotest::Record(priority, fmt, ap);
    va_end(ap);
}

// The unnamed int is glibc's fortify flag; it is ignored, so checked calls are recorded like plain
// ones.
__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char *fmt, va_list ap) {
    vexotest::Record(priority, fmt, ap);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vexotest::Record(priority, fmt, ap);
    va_end(ap);
}

}  // extern "C"
