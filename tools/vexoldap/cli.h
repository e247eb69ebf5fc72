// The vexoldap command-line tool: what every subcommand shares. A subcommand
// is a Command (name, help, options, run function); main.cpp parses the
// command line into an Invocation and runs it. Failures are thrown as
// Failure and turned into one line on standard error (and an "error" object
// with --json) by main.cpp.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

namespace vexocli {

class Output;

// Exit statuses (docs/cli.md).
enum ExitStatus {
    kExitOk = 0,
    kExitFailed = 1,     // the library or the directory reported a failure
    kExitUsage = 2,      // bad command line, password source refused
    kExitNotFound = 3,   // the user, group or number named does not exist
    kExitNotJoined = 4,  // the subcommand needs a joined directory
};

// One option of a subcommand: "--name" or "--name VALUE".
struct OptionSpec {
    const char *name;   // without the leading "--"
    const char *value;  // placeholder of the value, nullptr for a flag
    const char *help;
    bool repeat;  // may be given more than once
};

// The parsed command line of one subcommand.
struct Invocation {
    std::string command;                                   // "users", "profile get", ...
    std::map<std::string, std::vector<std::string>> opts;  // option -> values ("" for flags)
    std::vector<std::string> args;                         // positional arguments
    bool json = false;
    bool debug = false;
    Output *out = nullptr;

    bool Has(const std::string &name) const { return opts.count(name) != 0; }
    // The (last) value of an option, or def when it is not given.
    std::string Get(const std::string &name, const std::string &def = "") const;
    const std::vector<std::string> &All(const std::string &name) const;
};

struct Command {
    const char *name;      // "users", "profile get", "samba pam", ...
    const char *synopsis;  // arguments after the name, e.g. "[OPTIONS] NAME"
    const char *summary;   // one line for the command list
    const char *help;      // the paragraph of "--help"
    std::vector<OptionSpec> options;
    int minArgs;
    int maxArgs;  // -1: any number
    int (*run)(Invocation &);
};

// What went wrong, as the one-line message and the JSON "error" object show it.
struct ErrorInfo {
    std::string message;
    int exitStatus = kExitFailed;
    int libraryError = 0;      // the library error (0: none)
    std::string section, key;  // its string section and key ("" when it has none)
    int ldapResult = 0;        // LDAP result code of a failed tool run (0: none)
    std::string ldapText;      // its meaning
    std::string diagnostic;    // the server's own words about the failure ("" when none)
    int coreError = 0;         // core error code (0: none)
    std::string coreFile;
    int coreLine = 0;
    std::string coreText;
    bool quiet = false;  // no line on standard error (Ctrl-C at a prompt)
};

class Failure : public std::exception {
public:
    explicit Failure(ErrorInfo info) : info_(std::move(info)) {}
    const char *what() const noexcept override { return info_.message.c_str(); }
    const ErrorInfo &Info() const { return info_; }

private:
    ErrorInfo info_;
};

// Clears the library error and the core error before a call that is reported on.
void ResetErrors();
// What the library error or else the core error says about a failed call.
ErrorInfo LibraryErrorInfo(const std::string &what, int exitStatus = kExitFailed);
// A library call failed: the message names the library error's key and section,
// the LDAP result code of a tool failure, or else the core error.
[[noreturn]] void ThrowLibrary(const std::string &what, int exitStatus = kExitFailed);
// The same for a result code handed back by the call itself (a password change).
[[noreturn]] void ThrowCode(const std::string &what, int code, int exitStatus = kExitFailed);
[[noreturn]] void ThrowUsage(const std::string &message);
[[noreturn]] void ThrowNotFound(const std::string &message);
[[noreturn]] void ThrowNotJoined(const std::string &message);
[[noreturn]] void ThrowPlain(const std::string &message, int exitStatus = kExitFailed);

// Meaning of an LDAP result code or an OpenLDAP tool's exit status; "" when unknown.
std::string LdapResultText(int code);

// Strict decimal numbers of command-line arguments.
unsigned long ParseUnsigned(const std::string &text, const std::string &what, unsigned long max);

}  // namespace vexocli
