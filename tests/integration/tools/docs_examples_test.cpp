// The documents stay true: every example of docs/cli.md (its ```console
// blocks) and of the manual page (vexoldap --manpage, section EXAMPLES) is
// run against the sample directory and must print exactly what the
// document shows.
//
// An example is a line "$ COMMAND" followed by what it prints, standard
// output and error together, and "[exit status N]" after a failure. The
// documents write the directory as ldap.example.com:389 (ldap.example.com:636
// for LDAPS); the reader's password is in the owner-only file reader.pw of
// the working directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace {

using clitest::Lines;
using clitest::PasswordFile;
using clitest::Tool;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

struct Example {
    std::string where;    // "docs/cli.md:123"
    std::string command;  // after "$ "
    std::string output;
};

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The examples of a text whose example blocks lie between the lines open
// and close (markdown fences, or roff's .nf/.RS ... .RE/.fi).
std::vector<Example> ExamplesIn(const std::string &name, const std::string &text, const std::string &open,
                                const std::string &close) {
    std::vector<Example> out;
    bool inside = false;
    int lineNo = 0;
    for (const std::string &line : Lines(text)) {
        ++lineNo;
        if (!inside) {
            inside = line == open;
            continue;
        }
        if (line == close) {
            inside = false;
            continue;
        }
        if (line.rfind("$ ", 0) == 0) {
            out.push_back({name + ":" + std::to_string(lineNo), line.substr(2), ""});
        } else if (!out.empty()) {
            out.back().output += line + "\n";
        }
    }
    return out;
}

// roff back to text: the escapes vexoldap --manpage writes.
std::string Unroff(std::string text) {
    text = Replace(text, "\\-", "-");
    text = Replace(text, "\\e", "\\");
    text = Replace(text, "\\&", "");
    return text;
}

std::string Run(const Example &e, const std::string &dir) {
    std::string cmd = Replace(e.command, "ldap.example.com:389", Ldap().HostPort());
    cmd = Replace(cmd, "ldap.example.com:636", Ldap().LdapsHostPort());
    const std::string path = std::string(VEXO_BINARY_DIR) + "/tools/vexoldap:/usr/bin:/bin:/usr/sbin:/sbin";
    auto r = vexotest::RunProcess({"env", "PATH=" + path, "sh", "-c", "cd '" + dir + "' && " + cmd + " 2>&1"});
    std::string out = Replace(r.out, Ldap().LdapsHostPort(), "ldap.example.com:636");
    out = Replace(out, Ldap().HostPort(), "ldap.example.com:389");
    if (r.status != 0) out += "[exit status " + std::to_string(r.status) + "]\n";
    return out;
}

void RunAll(const std::vector<Example> &examples) {
    const std::string pw = PasswordFile("reader.pw", vexotest::kReaderPassword);
    const std::string dir = pw.substr(0, pw.rfind('/'));
    for (const Example &e : examples) {
        SCOPED_TRACE(e.where + ": $ " + e.command);
        EXPECT_EQ(Run(e, dir), e.output);
    }
}

TEST(DocsExamples, EveryExampleOfTheCliDocumentPrintsWhatItShows) {
    const std::string doc = vexotest::ReadFile(std::string(VEXO_SOURCE_DIR) + "/docs/cli.md");
    const std::vector<Example> examples = ExamplesIn("docs/cli.md", doc, "```console", "```");
    ASSERT_GE(examples.size(), 8u) << "the document's examples were not found";
    RunAll(examples);
}

TEST(DocsExamples, EveryExampleOfTheManualPagePrintsWhatItShows) {
    auto man = Tool({"--manpage"});
    ASSERT_EQ(man.status, 0);
    const size_t at = man.out.find(".SH EXAMPLES\n");
    ASSERT_NE(at, std::string::npos) << "the manual page has no EXAMPLES section";
    std::string section = man.out.substr(at);
    const size_t next = section.find("\n.SH ", 1);
    if (next != std::string::npos) section = section.substr(0, next + 1);
    // Each example: .nf / .RS, the lines, .RE / .fi.
    section = Replace(section, ".nf\n.RS\n", ".EXAMPLE\n");
    section = Replace(section, ".RE\n.fi\n", ".END\n");
    const std::vector<Example> examples = ExamplesIn("vexoldap.1", Unroff(section), ".EXAMPLE", ".END");
    ASSERT_GE(examples.size(), 4u);
    RunAll(examples);
}

}  // namespace
