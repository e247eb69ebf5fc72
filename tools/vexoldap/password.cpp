// Password input: terminal without echo, standard input, or an owner-only file.
#include "password.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cleanup.h"
#include "waiting.h"

namespace vexocli {
namespace {

// The mask drops the file type bits: 0100644 gives "0644".
std::string Octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Unlike a read at the prompt, a signal does not end the writing: an interrupted call is repeated.
// Other errors drop the rest silently.
void WriteAll(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Waits until fd has input, noticing a signal recorded at any moment: one
// that came before the wait (between the prompt and the read) would not
// interrupt a blocking read, so the wait looks at the record between short polls.
void WaitReadable(int fd) {
    for (;;) {
        ThrowIfStopped();
        struct pollfd p {
            fd, POLLIN, 0
        };
        // The 200 ms limit bounds how long a signal that arrived just before poll goes unnoticed.
        // On errors other than EINTR the function returns, and the caller's read reports the
        // problem.
        int rc = ::poll(&p, 1, 200);
        if (rc > 0 || (rc < 0 && errno != EINTR)) return;
    }
}

// Ctrl-C at a prompt ends the run without a message: the terminal only
// moves to a new line, as the shell's own prompts do.
[[noreturn]] void QuietInterruption() {
    ErrorInfo info;
    // 128 plus the signal number is the shell convention, 130 for SIGINT.
    info.exitStatus = 128 + SIGINT;
    info.message = "interrupted at the prompt";
    info.quiet = true;
    throw Failure(info);
}

}  // namespace

void Secret::Wipe() {
    // The whole buffer is cleared, not just len_ bytes. Unlike a plain memset, explicit_bzero is
    // not optimized away when the buffer is not read afterwards.
    explicit_bzero(buf_, sizeof buf_);
    len_ = 0;
}

// The terminator may land at index kMax, so buf_ needs room for kMax + 1 bytes. When full, the
// content stays as it was and the caller must handle the false.
bool Secret::Append(char c) {
    if (len_ >= kMax) return false;
    buf_[len_++] = c;
    buf_[len_] = '\0';
    return true;
}

void Secret::PopBack() {
    if (len_ > 0) buf_[--len_] = '\0';
}

bool Secret::Equals(const Secret &other) const {
    return len_ == other.len_ && std::memcmp(buf_, other.buf_, len_) == 0;
}

// Only the choice is recorded here. The file is opened and checked at the first Next, so its
// errors appear there.
PasswordSource::PasswordSource(const Invocation &inv) {
    bool fromStdin = inv.Has("password-stdin");
    bool fromFile = inv.Has("password-file");
    if (fromStdin && fromFile) ThrowUsage("--password-stdin and --password-file exclude each other");
    if (fromStdin) kind_ = kStdin;
    if (fromFile) {
        kind_ = kFile;
        path_ = inv.Get("password-file");
        if (path_.empty()) ThrowUsage("--password-file needs a file name");
    }
}

PasswordSource::~PasswordSource() {
    // fd_ is only ever the password file; standard input is not stored in it and stays open.
    if (fd_ >= 0) ::close(fd_);
}

void PasswordSource::OpenFile() {
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP. O_NONBLOCK
    // keeps the open from hanging on a FIFO without a writer, which the file type test then
    // refuses.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP) ThrowUsage("refusing --password-file " + path_ + ": it is a symbolic link");
        ThrowUsage("cannot open --password-file " + path_ + ": " + std::strerror(e));
    }
    // The checks look at the open descriptor, not at the path, so the file examined is the one
    // read even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        ThrowUsage("cannot examine --password-file " + path_ + ": " + std::strerror(e));
    }
    std::string why;
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & 077) != 0) {
        why = "others may access it (mode " + Octal(st.st_mode) + "); make it owner-only, e.g. chmod 600";
    }
    if (!why.empty()) {
        ::close(fd);
        ThrowUsage("refusing --password-file " + path_ + ": " + why);
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was needed for the open alone; the reads in NextLine expect ordinary
    // blocking behaviour.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
}

// Reads one byte at a time so that nothing after the newline is consumed: the next call on the
// same descriptor then starts at the next password.
void PasswordSource::NextLine(int fd, const std::string &what, Secret *out) {
    out->Wipe();
    bool any = false;
    for (;;) {
        WaitReadable(fd);
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            ThrowIfStopped();
            continue;
        }
        if (n < 0) ThrowUsage("cannot read the password from " + what + ": " + std::strerror(errno));
        if (n == 0) break;
        // Tells an empty line from the end of the input. A lone newline sets it and leaves out
        // empty, which Next refuses with another message; a last line without a newline is
        // accepted.
        any = true;
        if (c == '\n') break;
        if (c == '\0') {
            // The tools read a password up to its first NUL: the rest would
            // be dropped without a word, and another password used.
            out->Wipe();
            ThrowUsage("the password from " + what + " holds a NUL byte; refused");
        }
        if (!out->Append(c)) {
            out->Wipe();
            ThrowUsage("the password from " + what + " is longer than " + std::to_string(Secret::kMax) + " characters");
        }
    }
    if (!any) {
        if (fd == STDIN_FILENO)
            ThrowUsage(
                "standard input holds no further password line: this subcommand reads one password per "
                "line, in the order its --help gives");
        ThrowUsage("no password left in " + what +
                   ": this subcommand reads one password per line, in the order "
                   "its --help gives");
    }
    // A line ending in "\r\n": the carriage return is not part of the password.
    if (out->size() > 0 && out->c_str()[out->size() - 1] == '\r') out->PopBack();
}

void PasswordSource::Prompt(const std::string &prompt, Secret *out) {
    WaitNotice::Pause quiet;
    // Opening /dev/tty instead of using standard input lets the prompt work while standard input
    // is redirected.
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) ThrowUsage("no terminal to ask for the password on; give it with --password-stdin or --password-file");
    struct termios saved {};
    bool haveSaved = ::tcgetattr(tty, &saved) == 0;
    if (haveSaved) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, ECHONL still shows the newline the user types, so the cursor moves to the
        // next line.
        quiet.c_lflag |= ECHONL;
        // Registered before echo is switched off, so there is no moment at which a signal would
        // find the terminal changed and nothing to restore. Both ways out withdraw it before tty
        // is closed.
        RestoreTerminalOnSignal(tty, &saved);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    WriteAll(tty, prompt);
    try {
        NextLine(tty, "the terminal", out);
    } catch (...) {
        if (haveSaved) ::tcsetattr(tty, TCSAFLUSH, &saved);
        RestoreTerminalOnSignal(-1, nullptr);
        // The line typed ends here (Ctrl-D, Ctrl-C, a read error): what
        // follows starts on a line of its own. Ctrl-C adds nothing more.
        WriteAll(tty, "\n");
        ::close(tty);
        // Ctrl-C replaces the pending exception with the quiet one; other failures travel on
        // unchanged once the terminal is restored.
        if (StopSignal() == SIGINT) QuietInterruption();
        throw;
    }
    if (haveSaved) ::tcsetattr(tty, TCSAFLUSH, &saved);
    RestoreTerminalOnSignal(-1, nullptr);
    ::close(tty);
}

// The answer is echoed, so this is not for passwords. End of input or a read error returns what
// was typed so far, which the caller cannot tell from a short answer.
std::string AskLine(const std::string &prompt, const std::string &noTerminal) {
    WaitNotice::Pause quiet;
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) ThrowUsage(noTerminal);
    WriteAll(tty, prompt);
    std::string line;
    for (;;) {
        char c;
        if (StopSignal() == 0) {
            struct pollfd p {
                tty, POLLIN, 0
            };
            if (::poll(&p, 1, 200) == 0) continue;
        }
        ssize_t n = StopSignal() != 0 ? -1 : ::read(tty, &c, 1);
        // A recorded signal is turned into an interrupted read, so both cases share the branch
        // below, which closes tty before throwing.
        if (n < 0 && StopSignal() != 0) errno = EINTR;
        if (n < 0 && errno == EINTR) {
            if (StopSignal() == SIGINT) {
                WriteAll(tty, "\n");
                ::close(tty);
                QuietInterruption();
            }
            if (StopSignal() != 0) {
                ::close(tty);
                ThrowIfStopped();
            }
            continue;
        }
        if (n <= 0) {
            WriteAll(tty, "\n");
            break;
        }
        if (c == '\n') break;
        line += c;
        // Bounds the answer: reading stops once the line holds 1025 bytes.
        if (line.size() > 1024) break;
    }
    ::close(tty);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

void PasswordSource::Next(const std::string &prompt, Secret *out, bool confirm) {
    switch (kind_) {
    case kStdin:
        NextLine(STDIN_FILENO, "standard input", out);
        break;
    case kFile:
        // The descriptor stays open between calls, so successive calls return successive lines of
        // the file.
        if (fd_ < 0) OpenFile();
        NextLine(fd_, "--password-file " + path_, out);
        break;
    case kPrompt: {
        // Two different passwords typed: asked again, up to three times.
        for (int attempt = 1;; ++attempt) {
            Prompt(prompt, out);
            // confirm matters only here; standard input and the file give a password once. An
            // empty first entry is not asked for again but refused at the end.
            if (!confirm || out->empty()) break;
            Secret again;
            Prompt("Again: ", &again);
            if (again.Equals(*out)) break;
            out->Wipe();
            // The first two mismatches print the notice and ask for both entries again; the third
            // ends the run.
            if (attempt == 3) ThrowUsage("the two passwords typed differ (three times)");
            int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (tty >= 0) {
                WriteAll(tty, "The two passwords differ; type them again.\n");
                ::close(tty);
            }
        }
        break;
    }
    }
    // One check covers the three sources, so callers do not get an empty password back.
    if (out->empty()) ThrowUsage("an empty password is refused");
}

}  // namespace vexocli
