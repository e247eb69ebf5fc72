// Passwords are never taken from the command line. They come, in the order a
// subcommand asks for them, from one source:
//   - the terminal ("/dev/tty"), asked without echo (the default);
//   - --password-stdin: one line of standard input each;
//   - --password-file FILE: one line of FILE each; the file must be a regular
//     file owned by the user running the tool and accessible to nobody else
//     (mode & 077 == 0), checked on the opened file, without following a link.
// Empty passwords are refused. Buffers are wiped when they are released.
#pragma once

#include <cstddef>
#include <string>

#include "cli.h"

namespace vexocli {

// A password in a fixed buffer that is wiped on destruction; never copied.
class Secret {
public:
    static constexpr size_t kMax = 1023;
    Secret() = default;
    ~Secret() { Wipe(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    const char *c_str() const { return buf_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    void Wipe();
    // Appends one byte; false when the buffer is full.
    bool Append(char c);
    void PopBack();
    bool Equals(const Secret &other) const;

private:
    char buf_[kMax + 1] = {};
    size_t len_ = 0;
};

class PasswordSource {
public:
    // Reads --password-stdin and --password-file of inv (both together are a usage error).
    explicit PasswordSource(const Invocation &inv);
    ~PasswordSource();
    PasswordSource(const PasswordSource &) = delete;
    PasswordSource &operator=(const PasswordSource &) = delete;

    // The next password into out. On the terminal the prompt is shown, and
    // with confirm the password is asked twice and must match.
    void Next(const std::string &prompt, Secret *out, bool confirm = false);

private:
    enum Kind { kPrompt, kStdin, kFile };
    void NextLine(int fd, const std::string &what, Secret *out);
    void Prompt(const std::string &prompt, Secret *out);
    void OpenFile();

    Kind kind_ = kPrompt;
    std::string path_;
    int fd_ = -1;
};

// One line typed on the terminal after prompt (with echo); a usage error
// with noTerminal as its message when there is no terminal.
std::string AskLine(const std::string &prompt, const std::string &noTerminal);

// The options every password-taking subcommand accepts.
inline const OptionSpec kPasswordStdinOption{"password-stdin", nullptr,
                                             "read the password(s) from standard input, one per line", false};
inline const OptionSpec kPasswordFileOption{"password-file", "FILE",
                                            "read the password(s) from FILE, one per line (owner-only file)", false};

}  // namespace vexocli
