// vexoldap: the command-line front of libvexoldap.
//
//   vexoldap [--json] [--debug] SUBCOMMAND [OPTIONS] [ARGUMENTS]
//   vexoldap --help | --version | SUBCOMMAND --help
//
// See docs/cli.md for every subcommand, its output and the exit statuses.
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cleanup.h"
#include "cli.h"
#include "commands.h"
#include "debug.h"
#include "output.h"
#include "stderr.h"
#include "vexoldap.h"

#ifndef VEXOLDAP_CLI_VERSION
#define VEXOLDAP_CLI_VERSION "unknown"
#endif

namespace vexocli {
namespace {

const OptionSpec kGlobalOptions[] = {
    {"json", nullptr, "print one JSON document (docs/cli.md) instead of text", false},
    {"debug", nullptr, "turn on the library's debug logging and show the log lines on standard error", false},
    {"help", nullptr, "show this help", false},
};

std::string OptionLabel(const OptionSpec &o) {
    std::string s = std::string("--") + o.name;
    if (o.value) s += std::string(" ") + o.value;
    return s;
}

std::string OptionLines(const std::vector<OptionSpec> &options) {
    std::vector<OptionSpec> all = options;
    for (const OptionSpec &g : kGlobalOptions) all.push_back(g);
    size_t width = 0;
    for (const OptionSpec &o : all) width = std::max(width, OptionLabel(o).size());
    std::string out;
    for (const OptionSpec &o : all) {
        std::string label = OptionLabel(o);
        out += "  " + label + std::string(width - label.size() + 2, ' ') + o.help + "\n";
    }
    return out;
}

void PrintCommandHelp(const Command &c) {
    std::printf("Usage: vexoldap %s %s\n\n%s\n\nOptions:\n%s", c.name, c.synopsis, c.help,
                OptionLines(c.options).c_str());
}

void PrintOverview(const std::vector<Command> &commands, const std::string &group) {
    if (group.empty()) {
        std::printf("Usage: vexoldap [--json] [--debug] [--timeout SECONDS] SUBCOMMAND [OPTIONS] [ARGUMENTS]\n"
                    "       vexoldap --version\n"
                    "       vexoldap SUBCOMMAND --help\n\n"
                    "The command-line front of libvexoldap, the appliance's LDAP directory client.\n"
                    "Passwords are never taken from the command line: they are asked on the terminal,\n"
                    "or read with --password-stdin or --password-file (an owner-only file).\n\n"
                    "Subcommands:\n");
    } else {
        std::printf("Usage: vexoldap %s SUBCOMMAND ...\n\nSubcommands:\n", group.c_str());
    }
    size_t width = 0;
    for (const Command &c : commands) width = std::max(width, std::strlen(c.name));
    for (const Command &c : commands) {
        if (!group.empty() && std::string(c.name).rfind(group + " ", 0) != 0) continue;
        std::printf("  %-*s  %s\n", static_cast<int>(width), c.name, c.summary);
    }
    std::printf("\nExit status: 0 success, 1 failure, 2 usage error, 3 not found, 4 not joined.\n");
}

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
        if (w == "-h") {
            inv.opts["help"].push_back("");
            continue;
        }
        if (w.rfind("--", 0) != 0) ThrowUsage("unknown option " + w + " (see vexoldap " + c.name + " --help)");
        std::string name = w.substr(2);
        std::string value;
        bool hasValue = false;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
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
        if (!slot.empty() && !spec->repeat && spec->value)
            ThrowUsage("--" + name + " is given twice");
        slot.push_back(value);
    }
    inv.json = inv.Has("json");
    inv.debug = inv.Has("debug");
}

int Fail(const std::string &command, const ErrorInfo &info, Output *out) {
    // A reader that went away (vexoldap users | head) needs no message.
    if (StopSignal() == SIGPIPE) return info.exitStatus;
    std::fflush(stdout);
    std::fprintf(Err(), "vexoldap%s%s: %s\n", command.empty() ? "" : " ", command.c_str(), info.message.c_str());
    if (out) out->Fail(info);
    return info.exitStatus;
}

int Main(int argc, char **argv) {
    CleanupOnSignals();
    std::vector<Command> commands = AllCommands();
    std::vector<std::string> words(argv + 1, argv + argc);

    // Global options before the subcommand.
    bool json = false, debug = false;
    size_t i = 0;
    for (; i < words.size() && words[i].rfind("-", 0) == 0; ++i) {
        const std::string &w = words[i];
        if (w == "--json") {
            json = true;
        } else if (w == "--debug") {
            debug = true;
        } else if (w == "--timeout") {
            // The whole run of each directory tool; connecting gets at most 10 s of it.
            try {
                if (i + 1 >= words.size()) ThrowUsage("--timeout needs SECONDS");
                const int seconds = static_cast<int>(ParseUnsigned(words[++i], "--timeout", 86400));
                if (seconds == 0) ThrowUsage("--timeout must be at least 1 second");
                VEXOLDAPTimeoutSet(seconds < VEXOLDAP_CONNECT_TIMEOUT_DEFAULT ? seconds : 0, seconds);
            } catch (const Failure &f) {
                return Fail("", f.Info(), nullptr);
            }
        } else if (w == "--help" || w == "-h") {
            PrintOverview(commands, "");
            return kExitOk;
        } else if (w == "--version") {
            std::printf("vexoldap %s (libvexoldap.so.7)\n", VEXOLDAP_CLI_VERSION);
            return kExitOk;
        } else {
            ErrorInfo info;
            info.exitStatus = kExitUsage;
            info.message = "unknown option " + w + " (see vexoldap --help)";
            return Fail("", info, nullptr);
        }
    }
    if (i >= words.size()) {
        PrintOverview(commands, "");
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
            bool help = i + 1 < words.size() && (words[i + 1] == "--help" || words[i + 1] == "-h");
            if (!help && i + 1 < words.size())
                std::fprintf(Err(), "vexoldap %s: unknown subcommand \"%s\"\n", words[i].c_str(), words[i + 1].c_str());
            PrintOverview(commands, words[i]);
            return help ? kExitOk : kExitUsage;
        }
        ErrorInfo info;
        info.exitStatus = kExitUsage;
        info.message = "unknown subcommand \"" + words[i] + "\" (see vexoldap --help)";
        return Fail("", info, nullptr);
    }

    Invocation inv;
    inv.command = cmd->name;
    try {
        ParseCommandArgs(*cmd, words, argStart, inv);
        inv.json = inv.json || json;
        inv.debug = inv.debug || debug;
        if (inv.Has("help")) {
            PrintCommandHelp(*cmd);
            return kExitOk;
        }
        if (static_cast<int>(inv.args.size()) < cmd->minArgs ||
            (cmd->maxArgs >= 0 && static_cast<int>(inv.args.size()) > cmd->maxArgs))
            ThrowUsage(std::string("usage: vexoldap ") + cmd->name + " " + cmd->synopsis + " (see --help)");
    } catch (const Failure &f) {
        Output out(inv.json, false);
        return Fail(cmd->name, f.Info(), &out);
    }

    // The debug switch must exist before the library's first look at it.
    DebugSession session(inv.debug);
    QuietChildren quiet(!inv.debug);
    Output out(inv.json, !inv.debug);
    inv.out = &out;
    int rc;
    try {
        rc = cmd->run(inv);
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
