// vexoldap: the command-line front of libvexoldap.
//
//   vexoldap [--json] [--debug] [--timeout SECONDS] SUBCOMMAND [OPTIONS] [ARGUMENTS]
//   vexoldap --help | --version | SUBCOMMAND --help
//
// See docs/cli.md for every subcommand, its output and the exit statuses.
// The texts describing the command line (help, manual page, completion) are
// made from the registry in help.cpp.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "cleanup.h"
#include "cli.h"
#include "commands.h"
#include "debug.h"
#include "help.h"
#include "output.h"
#include "stderr.h"
#include "vexoldap.h"
#include "waiting.h"

#ifndef VEXOLDAP_CLI_VERSION
#define VEXOLDAP_CLI_VERSION "unknown"
#endif

namespace vexocli {
namespace {

// Global options, before or after the subcommand.
const OptionSpec kGlobalOptions[] = {
    {"json", nullptr, "print one JSON document (docs/cli.md) instead of text", false},
    {"debug", nullptr, "turn on the library's debug logging and show the log lines on standard error", false},
    {"timeout", "SECONDS",
     "give the directory SECONDS for each operation, each silence of a listing and each whole tool run (defaults: "
     "14 s for one read, bind or change, 20 s of silence in a listing, 300 s in all); then it fails as timed out",
     false},
    {"help", nullptr, "show this help (-h)", false},
};

// Global words only the overview names: packaging output made from the registry.
const OptionSpec kPackagingOptions[] = {
    {"version", nullptr, "show the tool's version", false},
    {"manpage", nullptr, "print the manual page vexoldap(1) (roff)", false},
    {"bash-completion", nullptr, "print the bash completion script", false},
};

std::vector<OptionSpec> Globals() {
    return std::vector<OptionSpec>(std::begin(kGlobalOptions), std::end(kGlobalOptions));
}

std::vector<OptionSpec> OverviewGlobals() {
    std::vector<OptionSpec> all = Globals();
    all.insert(all.end(), std::begin(kPackagingOptions), std::end(kPackagingOptions));
    return all;
}

// --timeout SECONDS: every limit of the directory tools' runs (one
// operation, a listing's silence, the whole run); connecting gets at most
// 10 s of it. A usage error for a value that is no number of seconds.
void SetTimeout(const std::string &value) {
    const int seconds = static_cast<int>(ParseUnsigned(value, "--timeout", 86400));
    if (seconds == 0) ThrowUsage("--timeout must be at least 1 second");
    VEXOLDAPTimeoutSet(seconds < VEXOLDAP_CONNECT_TIMEOUT_DEFAULT ? seconds : 0, seconds);
    VEXOLDAPTimeoutLimitSet(VEXOLDAP_TIMEOUT_OPERATION, seconds);
    VEXOLDAPTimeoutLimitSet(VEXOLDAP_TIMEOUT_SILENCE, seconds);
}

// The subcommands that change the appliance's configuration: a signal
// lets them finish (and undo) rather than stopping their tool runs.
bool ChangesConfiguration(const std::string &name) {
    if (name == "join" || name == "leave" || name == "profile set") return true;
    return name.rfind("samba ", 0) == 0 && name != "samba status";
}

// Why the subcommand, as invoked, needs root ("" when it does not): it
// changes the appliance's configuration, or reads the stored bind
// configuration and secret (root's owner-only files). Given a directory with
// --host or --uri, the listings, lookups, check and suggest-base run as anyone.
std::string RootNeed(const std::string &name, const Invocation &inv) {
    if (name == "join" || name == "leave" || name == "profile set" ||
        (name.rfind("samba ", 0) == 0 && name != "samba status"))
        return "it changes the appliance's directory configuration";
    if (name.rfind("idmap ", 0) == 0) return "it reads and records the nslcd ID map (root's stores)";
    if (name == "status" || name == "doctor" || name == "passwd" || name == "expiry" || name == "profile get")
        return "it reads the appliance's stored directory configuration";
    if (name == "samba status") return "";
    if (inv.Has("host") || inv.Has("uri")) return "";
    return "it reads the joined directory's stored configuration and bind secret (or name a directory with --host "
           "and --base)";
}

// The OpenLDAP tools' short options that vexoldap spells out.
struct ShortHint {
    const char *word;
    const char *hint;
};
const ShortHint kShortHints[] = {
    {"-D", "write --bind-dn DN"},
    {"-b", "write --base DN"},
    {"-w", "a password is never given on the command line: use --password-file FILE or --password-stdin"},
    {"-W", "the password is asked on the terminal when no --password-file or --password-stdin is given"},
    {"-y", "write --password-file FILE"},
    {"-Z", "write --start-tls (-ZZ): StartTLS is always required"},
    {"-x", "simple binds are the only kind; leave -x out"},
};

// The words of a subcommand's options, for the hint at an option given
// before the subcommand.
bool IsSubcommandOption(const std::vector<Command> &commands, const std::string &word) {
    if (word.rfind("--", 0) != 0) return false;
    std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    for (const Command &c : commands)
        for (const OptionSpec &o : c.options)
            if (name == o.name) return true;
    return false;
}

// Short forms as the OpenLDAP tools spell them.
struct ShortOption {
    const char *word;
    const char *name;
};
const ShortOption kShortOptions[] = {
    {"-h", "help"},
    {"-H", "uri"},
    {"-ZZ", "start-tls"},
};

bool IsGroup(const std::vector<Command> &commands, const std::string &word) {
    for (const Command &c : commands)
        if (std::string(c.name).rfind(word + " ", 0) == 0) return true;
    return false;
}

const OptionSpec *FindOption(const Command &c, const std::string &name) {
    for (const OptionSpec &o : c.options)
        if (name == o.name) return &o;
    for (const OptionSpec &o : kGlobalOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Parses the words after the subcommand's name into inv.
void ParseCommandArgs(const Command &c, const std::vector<std::string> &words, size_t start, Invocation &inv) {
    bool optionsEnded = false;
    for (size_t i = start; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (optionsEnded || w.size() < 2 || w[0] != '-') {
            inv.args.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name;
        std::string value;
        bool hasValue = false;
        if (w.rfind("--", 0) == 0) {
            name = w.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasValue = true;
            }
        } else {
            for (const ShortOption &s : kShortOptions)
                if (w == s.word) name = s.name;
            // "-Hldap://h" as ldapsearch takes it.
            if (name.empty() && w.rfind("-H", 0) == 0 && w.size() > 2) {
                name = "uri";
                value = w.substr(2);
                hasValue = true;
            }
            if (name.empty() || !FindOption(c, name)) {
                for (const ShortHint &h : kShortHints)
                    if (w == h.word)
                        ThrowUsage("unknown option " + w + ": " + h.hint + " (see vexoldap " + c.name + " --help)");
                ThrowUsage("unknown option " + w + " (see vexoldap " + c.name + " --help)");
            }
        }
        const OptionSpec *spec = FindOption(c, name);
        if (!spec) ThrowUsage("unknown option --" + name + " (see vexoldap " + c.name + " --help)");
        if (spec->value) {
            if (!hasValue) {
                if (i + 1 >= words.size()) ThrowUsage("--" + name + " needs " + spec->value);
                value = words[++i];
            }
        } else if (hasValue) {
            ThrowUsage("--" + name + " takes no value");
        }
        auto &slot = inv.opts[name];
        if (!slot.empty() && !spec->repeat && spec->value) ThrowUsage("--" + name + " is given twice");
        slot.push_back(value);
    }
    inv.json = inv.Has("json");
    inv.debug = inv.Has("debug");
}

int Fail(const std::string &command, const ErrorInfo &failed, Output *out) {
    // A reader that went away (vexoldap users | head) needs no message.
    if (StopSignal() == SIGPIPE) return failed.exitStatus;
    WaitNotice::Stop();
    ErrorInfo info = failed;
    if (StopSignal() != 0 && !info.quiet) {
        // What failed after a signal failed because of it (the library
        // stopped its tool run): the signal is the news.
        const int sig = StopSignal();
        const char *name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGQUIT";
        info = ErrorInfo();
        info.exitStatus = 128 + sig;
        info.message = std::string("stopped by ") + name + "; the directory tool was ended and its files removed";
    }
    std::fflush(stdout);
    if (out) out->EndProgress();
    if (!info.quiet)
        std::fprintf(Err(), "vexoldap%s%s: %s\n", command.empty() ? "" : " ", command.c_str(), info.message.c_str());
    if (out) out->Fail(info);
    return info.exitStatus;
}

int UsageFailure(const std::string &command, const std::string &message, bool json) {
    ErrorInfo info;
    info.exitStatus = kExitUsage;
    info.message = message;
    Output out(json, false);
    return Fail(command, info, &out);
}

// True when --json stands anywhere before "--": every run with it prints one
// JSON document, usage errors and help included.
bool WantsJson(const std::vector<std::string> &words) {
    for (const std::string &w : words) {
        if (w == "--") return false;
        if (w == "--json") return true;
    }
    return false;
}

int Main(int argc, char **argv) {
    CleanupOnSignals();
    std::vector<Command> commands = AllCommands();
    std::vector<std::string> words(argv + 1, argv + argc);
    const bool anyJson = WantsJson(words);
    Output plain(anyJson, false);

    // Global options before the subcommand.
    bool debug = false, help = false, timeoutGiven = false;
    size_t i = 0;
    for (; i < words.size() && words[i].rfind("-", 0) == 0; ++i) {
        const std::string &w = words[i];
        if (w == "--json") {
            // anyJson has it
        } else if (w == "--debug") {
            debug = true;
        } else if (w == "--timeout" || w.rfind("--timeout=", 0) == 0) {
            try {
                if (timeoutGiven) ThrowUsage("--timeout is given twice");
                if (w == "--timeout" && i + 1 >= words.size()) ThrowUsage("--timeout needs SECONDS");
                SetTimeout(w == "--timeout" ? words[++i] : w.substr(10));
                timeoutGiven = true;
            } catch (const Failure &f) {
                return UsageFailure("", f.Info().message, anyJson);
            }
        } else if (w == "--help" || w == "-h") {
            help = true;
        } else if (w == "--version") {
            Json doc = Json::Object();
            doc.Set("version", Json::String(VEXOLDAP_CLI_VERSION));
            doc.Set("library", Json::String("libvexoldap.so.7"));
            plain.Result(doc, std::string("vexoldap ") + VEXOLDAP_CLI_VERSION + " (libvexoldap.so.7)\n");
            return kExitOk;
        } else if (w == "--manpage" || w == "--bash-completion") {
            // Text for packaging; with --json it is wrapped in the one document.
            bool man = w == "--manpage";
            std::string text =
                man ? ManPage(commands, OverviewGlobals(), VEXOLDAP_CLI_VERSION) : BashCompletion(commands, Globals());
            plain.Result(Json::Object().Set(man ? "manpage" : "bashCompletion", Json::String(text)), text);
            return kExitOk;
        } else if (IsSubcommandOption(commands, w)) {
            // The subcommand named later, to show where the option goes.
            std::string sub = "SUBCOMMAND", value;
            const size_t eq = w.find('=');
            const std::string name = w.substr(0, eq);
            size_t j = i + 1;
            if (eq == std::string::npos && j < words.size() && words[j].rfind("-", 0) != 0) value = " " + words[j++];
            for (; j < words.size(); ++j)
                if (words[j].rfind("-", 0) != 0) {
                    sub = words[j];
                    break;
                }
            return UsageFailure(
                "", "the option " + name + " belongs after the subcommand: vexoldap " + sub + " " + w + value + " ...",
                anyJson);
        } else {
            return UsageFailure("", "unknown option " + w + " (see vexoldap --help)", anyJson);
        }
    }
    if (help) {
        plain.Result(OverviewJson(commands, OverviewGlobals(), ""), Overview(commands, OverviewGlobals(), ""));
        return kExitOk;
    }
    if (i >= words.size()) {
        if (anyJson) return UsageFailure("", "no subcommand given (see vexoldap --help)", true);
        std::fputs(Overview(commands, OverviewGlobals(), "").c_str(), Err());
        return kExitUsage;
    }

    // The subcommand: one word, or two for the groups (profile, samba, idmap).
    const Command *cmd = nullptr;
    size_t argStart = i + 1;
    if (i + 1 < words.size()) {
        std::string two = words[i] + " " + words[i + 1];
        for (const Command &c : commands)
            if (two == c.name) cmd = &c, argStart = i + 2;
    }
    if (!cmd) {
        for (const Command &c : commands)
            if (words[i] == c.name) cmd = &c;
    }
    if (!cmd) {
        if (IsGroup(commands, words[i])) {
            bool groupHelp = i + 1 < words.size() && (words[i + 1] == "--help" || words[i + 1] == "-h");
            if (groupHelp) {
                plain.Result(OverviewJson(commands, OverviewGlobals(), words[i]),
                             Overview(commands, OverviewGlobals(), words[i]));
                return kExitOk;
            }
            bool named = i + 1 < words.size() && words[i + 1].rfind("-", 0) != 0;
            std::string msg = named ? "unknown subcommand \"" + words[i + 1] + "\"" : "needs a subcommand";
            if (!anyJson) {
                std::fprintf(Err(), "vexoldap %s: %s\n", words[i].c_str(), msg.c_str());
                std::fputs(Overview(commands, OverviewGlobals(), words[i]).c_str(), Err());
                return kExitUsage;
            }
            return UsageFailure(words[i], msg + " (see vexoldap " + words[i] + " --help)", true);
        }
        return UsageFailure("", "unknown subcommand \"" + words[i] + "\" (see vexoldap --help)", anyJson);
    }

    Invocation inv;
    inv.command = cmd->name;
    try {
        ParseCommandArgs(*cmd, words, argStart, inv);
        inv.json = inv.json || anyJson;
        inv.debug = inv.debug || debug;
        if (inv.Has("timeout")) {
            if (timeoutGiven) ThrowUsage("--timeout is given twice");
            SetTimeout(inv.Get("timeout"));
        }
        if (inv.Has("help")) {
            Output out(inv.json, false);
            out.Result(CommandHelpJson(*cmd, Globals()), CommandHelp(*cmd, Globals()));
            return kExitOk;
        }
        // Numbers are checked before anything looks at the appliance: a
        // slip in --limit is a usage error whether joined or not.
        for (const auto &[name, values] : inv.opts) {
            const OptionSpec *spec = FindOption(*cmd, name);
            if (spec && spec->value && std::string(spec->value) == "N")
                for (const std::string &v : values) ParseUnsigned(v, "--" + name, 0xFFFFFFFFul);
        }
        if (::geteuid() != 0) {
            const std::string why = RootNeed(cmd->name, inv);
            if (!why.empty())
                ThrowPlain(std::string("needs root: ") + why + "; run it as root (e.g. sudo vexoldap " + cmd->name +
                           " ...)");
        }
        if (static_cast<int>(inv.args.size()) < cmd->minArgs ||
            (cmd->maxArgs >= 0 && static_cast<int>(inv.args.size()) > cmd->maxArgs))
            ThrowUsage(std::string("usage: vexoldap ") + cmd->name + (*cmd->synopsis ? " " : "") + cmd->synopsis +
                       " (see --help)");
    } catch (const Failure &f) {
        Output out(inv.json || anyJson, false);
        return Fail(cmd->name, f.Info(), &out);
    }

    // The debug switch must exist before the library's first look at it.
    DebugSession session(inv.debug);
    QuietChildren quiet(!inv.debug);
    CancelRunsOnSignal(!ChangesConfiguration(cmd->name));
    Output out(inv.json, !inv.debug);
    out.SetNoHeader(inv.Has("no-header"));
    inv.out = &out;
    int rc;
    WaitNotice::Start();
    try {
        rc = cmd->run(inv);
        WaitNotice::Stop();
        ThrowIfStopped();
    } catch (const Failure &f) {
        rc = Fail(cmd->name, f.Info(), &out);
    } catch (const std::bad_alloc &) {
        ErrorInfo info;
        info.message = "out of memory";
        rc = Fail(cmd->name, info, &out);
    } catch (const std::exception &e) {
        ErrorInfo info;
        info.message = e.what();
        rc = Fail(cmd->name, info, &out);
    }
    return rc;
}

}  // namespace

std::string Invocation::Get(const std::string &name, const std::string &def) const {
    auto it = opts.find(name);
    return it == opts.end() || it->second.empty() ? def : it->second.back();
}

const std::vector<std::string> &Invocation::All(const std::string &name) const {
    static const std::vector<std::string> none;
    auto it = opts.find(name);
    return it == opts.end() ? none : it->second;
}

}  // namespace vexocli

int main(int argc, char **argv) {
    int rc = vexocli::Main(argc, argv);
    std::fflush(stdout);
    vexocli::DieOfStopSignal();
    return rc;
}
