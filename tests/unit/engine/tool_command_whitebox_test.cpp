// The one builder and runner of the OpenLDAP tools' runs: the options every
// tool shares (servers of the host's SSL mode, StartTLS required, the bind
// DN, the connect limit) in each tool's own vector, passwords only as
// inherited anonymous files, the library's environment, standard error kept
// off the disk, and what a failed run means.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/ldap_modify.h"
#include "engine/run_limits.h"
#include "engine/search_argv.h"
#include "engine/tool_command.h"
#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "internal/cancel.h"
#include "passwd/passwd_calls.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/host_record.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using V = std::vector<std::string>;
using vexotest::HostRecord;

// Records what the tool was given: its arguments, its environment, its
// working directory and the bytes of each descriptor it inherited (3, 4);
// then writes /tmp/fake.stderr (if any) on its standard error and exits
// with the status in /tmp/fake.status (0 without).
const char kRecorder[] = R"(#!/bin/sh
out=/tmp/fake.$(basename "$0")
: > $out.args
for a in "$@"; do printf '%s\n' "$a" >> $out.args; done
env > $out.env
pwd > $out.pwd
for n in 3 4; do
  if [ -e /dev/fd/$n ]; then cat /dev/fd/$n > $out.fd$n; else rm -f $out.fd$n; fi
done
[ -f /tmp/fake.stderr ] && cat /tmp/fake.stderr >&2
[ -f /tmp/fake.status ] && exit $(cat /tmp/fake.status)
exit 0
)";

V Recorded(const char *tool) {
    V lines;
    const std::string text = vexotest::ReadFile(std::string("/tmp/fake.") + tool + ".args");
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::set<std::string> TmpNames() {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("/tmp")) names.insert(e.path().filename());
    return names;
}

std::string Fd(const char *tool, int n) {
    return vexotest::ReadFile(std::string("/tmp/fake.") + tool + ".fd" + std::to_string(n));
}

// A request with every positional part, so the whole vector shows.
struct Request {
    VEXOLDAP_SEARCH_REQUEST r{};
    Request() {
        r.szFilter = "(uid=a)";
        r.blAbsoluteBase = 1;
        r.szBase = "dc=x";
    }
};

struct ModeCase {
    const char *name;
    const char *servers;  // the host's list
    int ssl;
    const char *uris;  // the "-H" value every tool gets
};

const ModeCase kModes[] = {
    {"plain", "srv", LDAP_SSL_NONE, "ldap://srv"},
    {"ldaps", "srv:636", LDAP_SSL_LDAPS, "ldaps://srv:636"},
    {"start_tls", "srv", LDAP_SSL_START_TLS, "ldap://srv"},
    {"several_plain", "a.example, b.example:3389", LDAP_SSL_NONE, "ldap://a.example ldap://b.example:3389"},
    {"several_ldaps", "a.example,b.example", LDAP_SSL_LDAPS, "ldaps://a.example ldaps://b.example"},
    {"several_start_tls", "a.example b.example", LDAP_SSL_START_TLS, "ldap://a.example ldap://b.example"},
};

class EachTool : public ::testing::TestWithParam<ModeCase> {
protected:
    void SetUp() override {
        ::unlink("/tmp/fake.stderr");
        ::unlink("/tmp/fake.status");
    }
};

// ldapsearch, ldapmodify and ldappasswd get the same servers, StartTLS
// required and the same connect limit, each in its own vector; the
// passwords are only ever the bytes of an inherited descriptor.
TEST_P(EachTool, SharesTheServersTlsAndLimitsAndNeverAPassword) {
    const ModeCase &c = GetParam();
    const bool startTls = c.ssl == LDAP_SSL_START_TLS;
    const std::string net = vexo::NetTimeoutOption();
    HostRecord host(c.servers, "", "cn=admin,dc=x", "Bind-Secret-1", c.ssl);

    // ldapsearch: the command the search starts, with its secret.
    {
        Request request;
        vexo::ToolCommand cmd(vexo::kLdapSearchPath);
        ASSERT_TRUE(vexo::SearchCommand(host.h, request.r, 0, &cmd));
        V expected = {vexo::kLdapSearchPath, "-LLL", "-x", "-H", c.uris};
        if (startTls) expected.push_back("-ZZ");
        for (const char *a : {"-D", "cn=admin,dc=x", "-y", "/dev/fd/3", "-b", "dc=x", "-o"}) expected.push_back(a);
        for (const std::string &a : {net, std::string("--"), std::string("(uid=a)")}) expected.push_back(a);
        EXPECT_EQ(cmd.argv(), expected);
        EXPECT_EQ(cmd.uris(), c.uris);
        ASSERT_EQ(cmd.passFds().size(), 1u);
        // The same vector as the one rendered for a caller's password file.
        EXPECT_EQ(vexo::SearchArgv(&host.h, request.r, "/dev/fd/3"), expected);

        vexotest::FakeTool fake(vexo::kLdapSearchPath, kRecorder);
        vexo::ToolRun run;
        ASSERT_TRUE(cmd.Run(10, &run));
        EXPECT_EQ(Recorded("ldapsearch"), V(expected.begin() + 1, expected.end()));
        EXPECT_EQ(Fd("ldapsearch", 3), "Bind-Secret-1");
    }
    // ldapmodify: StartTLS joined to -H, the bind DN and password always.
    {
        vexotest::FakeTool fake(vexo::kLdapModifyPath, kRecorder);
        VEXOLDAP_LDIF ldif;
        ASSERT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
        VEXOLDAPLdifTargetDN(&ldif, "uid=a,dc=x");
        VEXOLDAPLdifChangeType(&ldif, "modify");
        VEXOLDAPLdifAttrReplace(&ldif, "mail", "m");
        const std::string name = ldif.szFileName;
        ASSERT_EQ(vexo::Modify(&host.h, &ldif, 0), 0);
        EXPECT_EQ(Recorded("ldapmodify"), (V{"-x", startTls ? "-ZZH" : "-H", c.uris, "-D", "cn=admin,dc=x", "-f", name,
                                             "-y", "/dev/fd/3", "-o", net}));
        EXPECT_EQ(Fd("ldapmodify", 3), "Bind-Secret-1");
    }
    // ldappasswd: both passwords inherited, the DN after "--".
    {
        vexotest::FakeTool fake(vexo::kLdapPasswdPath, kRecorder);
        bool unsent = false;
        ASSERT_EQ(vexo::PasswdExtendedOperation(&host.h, "uid=a,dc=x", "New-Secret-2", &unsent), 0);
        V expected = {"-x", "-H", c.uris};
        if (startTls) expected.push_back("-ZZ");
        for (const char *a : {"-D", "cn=admin,dc=x", "-y", "/dev/fd/3", "-T", "/dev/fd/4", "-o"}) expected.push_back(a);
        for (const std::string &a : {net, std::string("--"), std::string("uid=a,dc=x")}) expected.push_back(a);
        EXPECT_EQ(Recorded("ldappasswd"), expected);
        EXPECT_EQ(Fd("ldappasswd", 3), "Bind-Secret-1");
        EXPECT_EQ(Fd("ldappasswd", 4), "New-Secret-2");
    }
    for (const char *tool : {"ldapsearch", "ldapmodify", "ldappasswd"}) {
        for (const std::string &arg : Recorded(tool)) {
            EXPECT_EQ(arg.find("Secret"), std::string::npos) << tool << ": " << arg;
        }
        EXPECT_EQ(vexotest::ReadFile(std::string("/tmp/fake.") + tool + ".env").find("Secret"), std::string::npos)
            << tool;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EachTool, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// The pieces alone: an anonymous host gets no -D/-y from the search, the
// probe's list is taken as it is, descriptors are numbered in the order
// they are handed over.
TEST(ToolCommand, PiecesInTheirOrder) {
    vexo::ToolCommand cmd(vexo::kLdapSearchPath);
    cmd.ServerUris("ldaps://a ldaps://b");
    std::string first;
    ASSERT_TRUE(cmd.Secret("one", &first));
    EXPECT_EQ(first, "/dev/fd/3");
    EXPECT_EQ(cmd.PassFd(0), "/dev/fd/4");
    ASSERT_TRUE(cmd.SecretOption("-T", nullptr));  // NULL: an empty secret
    cmd.BindDN(nullptr);
    cmd.EndOfOptions();
    EXPECT_EQ(cmd.argv(), (V{vexo::kLdapSearchPath, "-H", "ldaps://a ldaps://b", "-T", "/dev/fd/5", "-D", "", "--"}));
    EXPECT_EQ(cmd.passFds().size(), 3u);
    EXPECT_EQ(cmd.uris(), "ldaps://a ldaps://b");

    HostRecord anonymous("srv", "dc=x", nullptr, nullptr, LDAP_SSL_START_TLS);
    Request request;
    vexo::ToolCommand search(vexo::kLdapSearchPath);
    ASSERT_TRUE(vexo::SearchCommand(anonymous.h, request.r, 0, &search));
    EXPECT_EQ(search.argv(), (V{vexo::kLdapSearchPath, "-LLL", "-x", "-H", "ldap://srv", "-ZZ", "-b", "dc=x", "-o",
                                vexo::NetTimeoutOption(), "--", "(uid=a)"}));
    EXPECT_TRUE(search.passFds().empty());
}

TEST(ToolCommand, RenderedForTheLogWithinItsBound) {
    const V argv = {"/usr/bin/ldappasswd", "-x", "-H", "ldap://srv", "-y", "/dev/fd/3", "--", "uid=a"};
    EXPECT_EQ(vexo::RenderArgv(argv, 1023), "/usr/bin/ldappasswd -x -H 'ldap://srv' -y '/dev/fd/3' -- 'uid=a'");
    EXPECT_EQ(vexo::RenderArgv(argv, 30), "/usr/bin/ldappasswd -x -H 'lda");
}

// The tools never see the caller's OpenLDAP settings: certificate checks
// demanded, no HOME (no ldaprc), the root directory; what they say on
// standard error comes back without a file in /tmp.
TEST(ToolCommand, RunsWithTheLibrarysEnvironmentAndAnAnonymousStandardError) {
    const char *szHome = std::getenv("HOME");
    const std::string home = szHome ? szHome : "";
    vexotest::WriteFile("/tmp/fake.stderr", "ldap_tool: something to say\n");
    for (const char *path : {vexo::kLdapSearchPath, vexo::kLdapModifyPath, vexo::kLdapPasswdPath}) {
        SCOPED_TRACE(path);
        const std::string tool = std::string(path).substr(std::string(path).rfind('/') + 1);
        vexotest::FakeTool fake(path, kRecorder);
        const std::set<std::string> before = TmpNames();
        ::setenv("LDAPTLS_REQCERT", "never", 1);
        ::setenv("LDAPRC", "/tmp/evil-ldaprc", 1);
        ::setenv("HOME", "/tmp", 1);
        vexo::ToolCommand cmd(path);
        cmd.Add("-x");
        vexo::ToolRun run;
        const bool ran = cmd.Run(10, &run);
        ::unsetenv("LDAPTLS_REQCERT");
        ::unsetenv("LDAPRC");
        szHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
        ASSERT_TRUE(ran);
        EXPECT_EQ(run.errors, "ldap_tool: something to say\n");
        const std::string env = "\n" + vexotest::ReadFile("/tmp/fake." + tool + ".env");
        EXPECT_NE(env.find("\nLDAPTLS_REQCERT=demand\n"), std::string::npos) << env;
        EXPECT_EQ(env.find("\nLDAPTLS_REQCERT=never"), std::string::npos) << env;
        EXPECT_EQ(env.find("\nLDAPRC="), std::string::npos) << env;
        EXPECT_EQ(env.find("\nHOME="), std::string::npos) << env;
        EXPECT_EQ(vexotest::ReadFile("/tmp/fake." + tool + ".pwd"), "/\n");
        // The recorder's own files are the only new names: no standard error file.
        for (const std::string &name : TmpNames()) {
            if (!before.count(name)) {
                EXPECT_EQ(name.rfind("fake." + tool + ".", 0), 0u) << name;
            }
        }
    }
    ::unlink("/tmp/fake.stderr");
}

// What the end of a failed run records: the library error and the
// diagnostic, from the exit status and the tool's text; an ldaps:// list
// the tool could not reach is probed once for a certificate that does not
// verify.
struct OutcomeCase {
    const char *name;
    int exitStatus;  // -1: killed at its deadline
    const char *text;
    const char *uris;
    const char *probeSays;  // the probe's standard error; nullptr: no probe expected
    int error;
    const char *diagnostic;
};

const OutcomeCase kOutcomes[] = {
    {"server_result_and_text", 1,
     "Result: Constraint violation (19)\nAdditional info: Password fails quality checking policy\n", "ldap://srv",
     nullptr, 19, "Password fails quality checking policy"},
    {"ldapmodify_result", 65, "ldap_modify: Object class violation (65)\n\tadditional info: no such class\n",
     "ldap://srv", nullptr, 65, "no such class"},
    {"unreachable_plain", 255, "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n", "ldap://srv", nullptr,
     LDAP_ERR_SERVER_UNREACHABLE, ""},
    {"unreachable_ldaps_certificate", 255, "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n",
     "ldaps://a ldaps://b", "TLS: peer cert untrusted or revoked (0x42).\n", LDAP_ERR_CERTIFICATE_NOT_VERIFIED,
     "TLS: peer cert untrusted or revoked (0x42)"},
    {"unreachable_ldaps_down", 255, "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n", "ldaps://srv",
     "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n", LDAP_ERR_SERVER_UNREACHABLE, ""},
    {"start_tls_refused", 1, "ldap_start_tls: Protocol error (2)\n", "ldap://srv", nullptr, LDAP_ERR_START_TLS_REFUSED,
     "ldap_start_tls: Protocol error (2)"},
    {"connect_timeout", 251, "", "ldap://srv", nullptr, LDAP_ERR_TIMED_OUT, ""},
    {"local_failure", 1, "ldapmodify: cannot read file\n", "ldap://srv", nullptr, LDAP_ERR_TOOL_FAILED,
     "ldapmodify: cannot read file"},
    {"deadline", -1, "", "ldap://srv", nullptr, LDAP_ERR_TIMED_OUT,
     "no answer from the server before the run's deadline"},
};

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, RecordsTheLibraryErrorAndTheDiagnostic) {
    const OutcomeCase &c = GetParam();
    // The probe is ldapsearch: the fake records whether it ran.
    vexotest::FakeTool probe(vexo::kLdapSearchPath, kRecorder);
    ::unlink("/tmp/fake.ldapsearch.args");
    if (c.probeSays)
        vexotest::WriteFile("/tmp/fake.stderr", c.probeSays);
    else
        ::unlink("/tmp/fake.stderr");
    vexo::ErrSet(0);
    vexo::SetDiagnostic("left over");
    vexotest::Syslog::Clear();
    if (c.exitStatus < 0)
        vexo::RecordToolTimeout("ldapmodify", 7, c.text);
    else
        vexo::RecordToolExit(c.exitStatus, c.text, c.uris);
    ::unlink("/tmp/fake.stderr");
    EXPECT_EQ(vexo::ErrGet(), c.error);
    EXPECT_EQ(vexo::Diagnostic(), c.diagnostic);
    const bool probed = access("/tmp/fake.ldapsearch.args", F_OK) == 0;
    EXPECT_EQ(probed, c.probeSays != nullptr);
    if (probed) {
        EXPECT_EQ(Recorded("ldapsearch"),
                  (V{"-x", "-d", "1", "-H", c.uris, "-b", "", "-s", "base", "-o", vexo::NetTimeoutOption()}));
        EXPECT_FALSE(access("/tmp/fake.ldapsearch.fd3", F_OK) == 0) << "the probe is anonymous";
    }
    if (c.exitStatus < 0) {
        EXPECT_EQ(vexotest::Syslog::Count("ldapmodify timed out after 7 s and was killed"), 1u)
            << vexotest::Syslog::Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, Outcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Outcome, ACancelledRunIsTheCancelNotATimeout) {
    vexo::RequestCancel();
    vexo::RecordToolTimeout("ldappasswd", 7, "");
    vexo::ClearCancel();
    EXPECT_EQ(vexo::ErrGet(), LDAP_ERR_CANCELLED);
    EXPECT_EQ(vexo::Diagnostic(), "the run was cancelled");
}

}  // namespace
