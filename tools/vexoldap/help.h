// Every text that describes the command line is made from one registry: the
// subcommands (commands.h) and the global options. --help, the JSON form of
// --help, the manual page and the bash completion cannot disagree.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "json.h"

namespace vexocli {

// The examples of the manual page: a command line and what it prints
// (standard output and error together; "[exit status N]" after a failure),
// against the sample directory at ldap.example.com:389 (base
// dc=example,dc=com, a reader's password in the owner-only file reader.pw).
// The documentation test runs each and compares.
struct Example {
    const char *what;
    const char *command;
    const char *output;
};
const std::vector<Example> &Examples();

// "--name VALUE".
std::string OptionLabel(const OptionSpec &o);
// The "Usage:" paragraph, the help text and the options of one subcommand.
std::string CommandHelp(const Command &c, const std::vector<OptionSpec> &globals);
// The list of subcommands (of one group when group is not empty).
std::string Overview(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals,
                     const std::string &group);
// The same as JSON documents.
Json CommandHelpJson(const Command &c, const std::vector<OptionSpec> &globals);
Json OverviewJson(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals,
                  const std::string &group);
// The manual page vexoldap(1) in roff.
std::string ManPage(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals,
                    const std::string &version);
// A bash completion script for subcommands, options and file arguments.
std::string BashCompletion(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals);

}  // namespace vexocli
