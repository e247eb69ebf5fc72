// Help texts, the manual page and the bash completion, from the registry.
#include "help.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace vexocli {
namespace {

// Renders the tool's documentation from one list of commands and one list of global options:
// terminal help, its JSON forms, a roff manual page and a bash completion script. Nothing is
// printed here; the public functions return text or a Json value. A nested subcommand is a command
// whose name holds a blank, and its first word is the group, which the overviews filter by and the
// completion script resolves in two steps. Text from the registry is wrapped, escaped or quoted
// for each format by the helpers, while fixed markup is written out directly.
const char *kDescription =
    "The command-line front of libvexoldap, the appliance's LDAP directory client.\n"
    "Passwords are never taken from the command line: they are asked on the terminal,\n"
    "or read with --password-stdin or --password-file (an owner-only file).";

const char *kExitStatus = "Exit status: 0 success, 1 failure, 2 usage error, 3 not found, 4 not joined.";

// The outputs are stored text, not produced by a run, so they need changing by hand when the
// tool's output changes. Each must end in a newline, because ManPage puts the .RE request straight
// after it and a request has to start a line.
const std::vector<Example> kExamples = {
    {"The base DNs a server offers, read without a bind", "vexoldap suggest-base --host ldap.example.com:389",
     "dc=example,dc=com\n"
     "cn=shell\n"},
    {"The first two users of a directory named on the command line (the count goes to standard error)",
     "vexoldap users --host ldap.example.com:389 --base dc=example,dc=com --limit 2",
     "USER   UID   GID  NAME          MAIL             DN\n"
     "alice  1001  100  Alice Anders  -                uid=alice,ou=people,dc=example,dc=com\n"
     "bob    1002  100  Bob Brown     bob@example.com  uid=bob,ou=people,dc=example,dc=com\n"
     "2 users\n"},
    {"A group and its members", "vexoldap group staff --host ldap.example.com:389 --base dc=example,dc=com",
     "dn:          cn=staff,ou=groups,dc=example,dc=com\n"
     "name:        staff\n"
     "gid:         100\n"
     "description: Staff members\n"
     "members:     alice bob\n"},
    {"The bind check before a join, bound as the reader: over plain LDAP the password crosses the network in "
     "clear, which is warned about",
     "vexoldap check --host ldap.example.com:389 --base dc=example,dc=com --bind-dn cn=reader,dc=example,dc=com "
     "--password-file reader.pw",
     "bind information check passed: ldap.example.com:389 (plain LDAP), base dc=example,dc=com, bound as "
     "cn=reader,dc=example,dc=com\n"
     "TLS negotiated: no (plain LDAP)\n"
     "CA:             not used\n"
     "users:          found\n"
     "vexoldap check: warning: the bind password crosses the network in clear (plain LDAP); use StartTLS (--ssl "
     "start_tls) or LDAPS (ldaps://)\n"},
    {"An option of the subcommand given before it", "vexoldap --host ldap.example.com:389 users",
     "vexoldap: the option --host belongs after the subcommand: vexoldap users --host ldap.example.com:389 ...\n"
     "[exit status 2]\n"},
};

std::string Usage(const Command &c) {
    std::string s = std::string("vexoldap ") + c.name;
    // An empty synopsis adds no trailing blank. The pointer is dereferenced, so a command without
    // arguments needs "" rather than null.
    if (*c.synopsis) s += std::string(" ") + c.synopsis;
    return s;
}

// Drops blanks at line ends, so that no help line ends in one.
std::string TrimLines(const std::string &text) {
    std::string out, line;
    for (char ch : text) {
        if (ch == '\n') {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
            line.clear();
        } else {
            line += ch;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // A last line without a newline is trimmed too, and none is added to it.
    return out + line;
}

// Help lines stay within this many columns; longer option texts wrap under
// their own column.
constexpr size_t kHelpColumns = 100;

std::string Wrap(const std::string &text, size_t indent) {
    // Comparing before subtracting keeps the unsigned difference from wrapping. An indent of 24
    // leaves 76 columns, and one of 80 still gets 30, so a very wide label column lets lines run
    // past the limit instead of squeezing the text.
    size_t room = kHelpColumns > indent + 30 ? kHelpColumns - indent : 30;
    std::string out, line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(pos, end - pos);
        // The extra 1 is the blank before the word. A word longer than the room gets a line of its
        // own and is not broken. The first line carries no indent, because the caller has already
        // written the label in front of it.
        if (!line.empty() && line.size() + 1 + word.size() > room) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        pos = end + 1;
    }
    return out + line;
}

std::string OptionLines(const std::vector<OptionSpec> &all) {
    // A first pass finds the widest label, so that the help texts line up and the padding below
    // cannot go negative.
    size_t width = 0;
    for (const OptionSpec &o : all) width = std::max(width, OptionLabel(o).size());
    std::string out;
    for (const OptionSpec &o : all) {
        std::string label = OptionLabel(o);
        // The help starts after two blanks, the padded label and two more blanks, hence width + 4.
        // With a widest label of 11 characters, text and wrapped lines start after 15.
        out += "  " + label + std::string(width - label.size() + 2, ' ') + Wrap(o.help, width + 4) + "\n";
    }
    return out;
}

bool InGroup(const Command &c, const std::string &group) {
    // An empty group matches every command. The blank in the prefix keeps group "id" from matching
    // "idmap name", and a command named exactly like the group is not listed under it.
    return group.empty() || std::string(c.name).rfind(group + " ", 0) == 0;
}

Json OptionsJson(const std::vector<OptionSpec> &options) {
    Json a = Json::Array();
    for (const OptionSpec &o : options) {
        Json j = Json::Object();
        j.Set("name", Json::String(std::string("--") + o.name));
        // Null marks a switch that takes no value.
        j.Set("value", o.value ? Json::String(o.value) : Json::Null());
        j.Set("help", Json::String(o.help));
        j.Set("repeatable", Json::Bool(o.repeat));
        a.Push(j);
    }
    return a;
}

// roff text: backslashes escaped, a leading '.' or '\'' made literal, '-' as a minus.
std::string Roff(const std::string &text) {
    std::string out;
    // The text is taken to start a line, so a leading ".profile" becomes "\&.profile" and is not
    // read as a request. The \& has no width, so it does no harm when the text lands in the middle
    // of a line.
    bool lineStart = true;
    for (char ch : text) {
        if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out += ch;
        lineStart = ch == '\n';
    }
    return out;
}

std::string RoffOptions(const std::vector<OptionSpec> &options) {
    std::string out;
    for (const OptionSpec &o : options) {
        // .TP takes the next line as the tag and what follows as its indented body, so the option
        // and its help must stay on separate lines.
        out += ".TP\n.B " + Roff(std::string("--") + o.name);
        if (o.value) out += " \\fI" + Roff(o.value) + "\\fR";
        out += "\n" + Roff(o.help) + "\n";
    }
    return out;
}

// The words of a shell case pattern, quoted.
std::string Quoted(const std::string &s) { return "'" + s + "'"; }

}  // namespace

std::string OptionLabel(const OptionSpec &o) {
    std::string s = std::string("--") + o.name;
    if (o.value) s += std::string(" ") + o.value;
    return s;
}

std::string CommandHelp(const Command &c, const std::vector<OptionSpec> &globals) {
    // Works on a copy, the command's own options first. Laying both lists out together gives them
    // one common column.
    std::vector<OptionSpec> all = c.options;
    all.insert(all.end(), globals.begin(), globals.end());
    return TrimLines("Usage: " + Usage(c) + "\n\n" + c.help + "\n\nOptions:\n" + OptionLines(all));
}

std::string Overview(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals,
                     const std::string &group) {
    std::string out;
    // An empty group gives the page of the whole tool; a named one gives a shorter page without
    // the description and the global options.
    if (group.empty()) {
        out =
            "Usage: vexoldap [GLOBAL OPTIONS] SUBCOMMAND [OPTIONS] [ARGUMENTS]\n"
            "       vexoldap --version\n"
            "       vexoldap SUBCOMMAND --help\n\n" +
            std::string(kDescription) + "\n\nSubcommands:\n";
    } else {
        out = "Usage: vexoldap " + group + " SUBCOMMAND ...\n\nSubcommands:\n";
    }
    size_t width = 0;
    // Measures just the commands that will be listed. The loop below must use the same filter, or
    // a longer name would make the padding wrap around.
    for (const Command &c : commands)
        if (InGroup(c, group)) width = std::max(width, std::strlen(c.name));
    for (const Command &c : commands) {
        if (!InGroup(c, group)) continue;
        std::string name = c.name;
        out += "  " + name + std::string(width - name.size() + 2, ' ') + c.summary + "\n";
    }
    if (group.empty()) out += "\nGlobal options (before or after the subcommand):\n" + OptionLines(globals);
    out += "\n" + std::string(kExitStatus) + "\n";
    return TrimLines(out);
}

Json CommandHelpJson(const Command &c, const std::vector<OptionSpec> &globals) {
    Json doc = Json::Object();
    doc.Set("command", Json::String(c.name));
    doc.Set("usage", Json::String(Usage(c)));
    doc.Set("summary", Json::String(c.summary));
    doc.Set("help", Json::String(c.help));
    // Own and global options stay apart here, while the text help merges them. The help text is
    // passed on without wrapping or trimming.
    doc.Set("options", OptionsJson(c.options));
    doc.Set("globalOptions", OptionsJson(globals));
    return doc;
}

Json OverviewJson(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals,
                  const std::string &group) {
    Json list = Json::Array();
    for (const Command &c : commands) {
        if (!InGroup(c, group)) continue;
        Json j = Json::Object();
        j.Set("name", Json::String(c.name));
        j.Set("usage", Json::String(Usage(c)));
        j.Set("summary", Json::String(c.summary));
        list.Push(j);
    }
    Json doc = Json::Object();
    doc.Set("commands", list);
    // Included for a group as well, unlike in the text form.
    doc.Set("globalOptions", OptionsJson(globals));
    return doc;
}

const std::vector<Example> &Examples() { return kExamples; }

std::string ManPage(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals,
                    const std::string &version) {
    std::string out;
    out += ".\\\" Generated by vexoldap --manpage from the tool's command registry.\n";
    out += ".TH VEXOLDAP 1 \"\" \"vexoldap " + Roff(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\nvexoldap \\- the command-line front of the appliance's LDAP directory client\n";
    // These literals hold font changes and requests, so they must not pass through Roff, which
    // would print them as text; their minus signs are escaped by hand.
    out +=
        ".SH SYNOPSIS\n.B vexoldap\n[\\fIGLOBAL OPTIONS\\fR] \\fISUBCOMMAND\\fR [\\fIOPTIONS\\fR] "
        "[\\fIARGUMENTS\\fR]\n.br\n.B vexoldap \\-\\-version\n.br\n.B vexoldap\n\\fISUBCOMMAND\\fR "
        "\\fB\\-\\-help\\fR\n";
    out += ".SH DESCRIPTION\n" + Roff(kDescription) + "\n";
    out += ".SH GLOBAL OPTIONS\n" + RoffOptions(globals);
    out += ".SH SUBCOMMANDS\n";
    for (const Command &c : commands) {
        out += ".SS \"" + Roff(Usage(c)) + "\"\n";
        // The period is added here, so a summary must not end in one.
        out += Roff(c.summary) + ".\n.PP\n" + Roff(c.help) + "\n";
        // .RS and .RE have to stay paired, or the sections after it would remain indented; a
        // command without options writes neither.
        if (!c.options.empty()) out += ".PP\nOptions:\n.RS\n" + RoffOptions(c.options) + ".RE\n";
    }
    out +=
        ".SH EXIT STATUS\n.TP\n0\nsuccess\n.TP\n1\nthe library or the directory reported a failure\n"
        ".TP\n2\nusage error (also with \\fB\\-\\-json\\fR, as an \"error\" document)\n.TP\n3\nnot found\n"
        ".TP\n4\nthe subcommand needs a joined directory\n.TP\n128+N\ninterrupted by signal N\n";
    out +=
        ".SH ENVIRONMENT\n.TP\n.B LDAPTLS_CACERT\n.TQ\n.B LDAPTLS_CACERTDIR\nthe CA the directory tools of "
        "every subcommand trust, when set to an absolute path of root's (or the caller's) that nobody else may "
        "write; else the system's (TLS_CACERT of /etc/ldap/ldap.conf). \\fB\\-\\-ca\\-file\\fR replaces "
        "them for a run. No other LDAP* variable, ldaprc or working-directory file reaches the tools, and "
        "certificates are always verified.\n";
    out += ".SH EXAMPLES\n";
    for (const Example &e : Examples()) {
        // .nf turns filling off, so the columns of the sample output survive until .fi.
        out += ".PP\n" + Roff(e.what) + ":\n.PP\n.nf\n.RS\n" + Roff(std::string("$ ") + e.command) + "\n" +
               Roff(e.output) + ".RE\n.fi\n";
    }
    out += ".SH SEE ALSO\n.BR ldapsearch (1),\n.BR ldap.conf (5),\n.BR sssd.conf (5),\n.BR sssctl (8)\n";
    return out;
}

std::string BashCompletion(const std::vector<Command> &commands, const std::vector<OptionSpec> &globals) {
    std::set<std::string> groups, valueOptions, fileOptions;
    std::string top;
    for (const Command &c : commands) {
        std::string name = c.name;
        size_t sp = name.find(' ');
        std::string first = sp == std::string::npos ? name : name.substr(0, sp);
        if (sp != std::string::npos) groups.insert(first);
        // Adds each first word once. The first test finds it in the middle of the list, the second
        // at the start, where no blank precedes it. Matching the blanks too keeps "group" from
        // being taken for "groups".
        if (top.find(" " + first + " ") == std::string::npos && top.rfind(first + " ", 0) != 0) top += first + " ";
        for (const OptionSpec &o : c.options) {
            if (!o.value) continue;
            valueOptions.insert(std::string("--") + o.name);
            // A value named exactly FILE is what makes an option complete file names. Such an
            // option is in both sets.
            if (std::strcmp(o.value, "FILE") == 0) fileOptions.insert(std::string("--") + o.name);
        }
    }
    // A global option's value (--timeout 5) is skipped like a subcommand's.
    for (const OptionSpec &o : globals)
        if (o.value) valueOptions.insert(std::string("--") + o.name);
    std::string globalWords;
    for (const OptionSpec &o : globals) globalWords += std::string("--") + o.name + " ";
    globalWords += "--version";
    auto joinSet = [](const std::set<std::string> &s) {
        std::string out;
        for (const std::string &w : s) out += (out.empty() ? "" : "|") + w;
        // An empty set would leave a case arm without a pattern, which is a bash syntax error, so
        // a placeholder word stands in.
        return out.empty() ? std::string("--none-") : out;
    };

    std::string out;
    out += "# bash completion for vexoldap; generated by vexoldap --bash-completion from the tool's registry.\n";
    out += "_vexoldap() {\n";
    out += "    local cur prev cmd= i w opts\n";
    out += "    cur=${COMP_WORDS[COMP_CWORD]}\n";
    out += "    prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    out += "    case $prev in\n";
    // Bash runs the first arm that matches, so the arms for --ssl and for files must stay above
    // the general one, which offers nothing because the value is free text.
    out += "        --ssl) COMPREPLY=($(compgen -W 'no yes start_tls' -- \"$cur\")); return ;;\n";
    out += "        " + joinSet(fileOptions) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    // -H is added by hand, since the names from the registry are all written with two dashes.
    out += "        " + joinSet(valueOptions) + "|-H) COMPREPLY=(); return ;;\n";
    out += "    esac\n";
    // Finds the subcommand among the words before the cursor; the word being typed is not counted.
    out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    out += "        w=${COMP_WORDS[i]}\n";
    out += "        case $w in\n";
    // Steps over the option's value as well. In "vexoldap --timeout 5 users" the 5 would otherwise
    // be taken for the subcommand.
    out += "            " + joinSet(valueOptions) + "|-H) ((i++)); continue ;;\n";
    out += "            -*) continue ;;\n";
    out += "        esac\n";
    out += "        if [[ -z $cmd ]]; then cmd=$w\n";
    out += "        elif [[ $cmd != *' '* ]]; then\n";
    // A second word joins the first just when that is a group, so "idmap name" becomes one command
    // while the argument in "group staff" is ignored. The search ends there either way.
    out += "            case $cmd in " + joinSet(groups) + ") cmd=\"$cmd $w\" ;; esac\n";
    out += "            break\n";
    out += "        else break; fi\n";
    out += "    done\n";
    out += "    case $cmd in\n";
    out += "        '') opts=" + Quoted(top + globalWords) + " ;;\n";
    for (const std::string &g : groups) {
        std::string subs;
        for (const Command &c : commands) {
            std::string name = c.name;
            if (name.rfind(g + " ", 0) == 0) subs += name.substr(g.size() + 1) + " ";
        }
        // With the group alone typed, its second words are offered. The full names get their own
        // arms below.
        out += "        " + Quoted(g) + ") opts=" + Quoted(subs + "--help") + " ;;\n";
    }
    for (const Command &c : commands) {
        std::string words;
        // Fixed words of the synopsis ("uid|gid NUMBER" of idmap name).
        std::string synopsis = c.synopsis;
        if (synopsis.rfind("uid|gid", 0) == 0) words += "uid gid ";
        for (const OptionSpec &o : c.options) words += std::string("--") + o.name + " ";
        for (const OptionSpec &o : globals) words += std::string("--") + o.name + " ";
        // Drops the trailing blank. This relies on at least one option, own or global, because
        // pop_back needs a non-empty string.
        words.pop_back();
        out += "        " + Quoted(c.name) + ") opts=" + Quoted(words) + " ;;\n";
    }
    // An unknown subcommand offers nothing.
    out += "        *) opts= ;;\n";
    out += "    esac\n";
    out += "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
    out += "}\n";
    out += "complete -F _vexoldap vexoldap\n";
    return out;
}

}  // namespace vexocli
