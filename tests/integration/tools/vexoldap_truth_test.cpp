// The vexoldap tool tells the administrator the truth, and fast, when the
// appliance or the server is not in the state it expects:
//   - a joined appliance whose SSSD stopped, or whose name-service switch
//     lost sss, is "joined to example.com, but ..." with the hint; listings
//     keep working from the stored configuration and doctor fails the step;
//   - a user without root is told so first, in one line, where root is
//     needed, and runs what needs none;
//   - a stored secret that does not decrypt says so and what to do;
//   - a server that went silent (a real slapd stopped with SIGSTOP) costs a
//     single read or status the operation limit (14 s by default), not the
//     300 s of a whole run; a signal stops the tool at once, its child and
//     files gone;
//   - a NUL byte in a password line is refused; command-line slips get a
//     pointer to what was meant.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/hardening/loopback_ldap.h"
#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace join = vexotest::join;

namespace {

using clitest::At;
using clitest::Cat;
using clitest::kTool;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;
using Clock = std::chrono::steady_clock;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The pids of the processes whose command line holds every one of words.
std::vector<pid_t> ProcessesWith(const std::vector<std::string> &words) {
    std::vector<pid_t> out;
    DIR *d = ::opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = ::readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bool all = !cmd.empty();
        for (const std::string &w : words) all = all && Has(cmd, w);
        if (all) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Names in /tmp that a search leaves while it runs.
std::vector<std::string> SearchFilesInTmp() {
    std::vector<std::string> out;
    DIR *d = ::opendir("/tmp");
    if (!d) return out;
    while (struct dirent *e = ::readdir(d))
        if (std::string(e->d_name).rfind("ldapsearch.err.", 0) == 0) out.push_back(e->d_name);
    ::closedir(d);
    return out;
}

std::vector<std::string> JoinArgs(const vexotest::Slapd &ldap) {
    return Cat(
        Cat({"join", "--json", "--ssl", "start_tls"}, At(ldap)),
        {"--bind-dn", vexotest::kReaderDN, "--password-file", PasswordFile("reader.pw", vexotest::kReaderPassword)});
}

// ---- A joined appliance with a broken part ---------------------------------

class BrokenJoin : public ::testing::Test {
protected:
    void SetUp() override {
        appliance_ = std::make_unique<join::Appliance>();
        auto join = Tool(JoinArgs(Ldap()));
        ASSERT_EQ(join.status, 0) << join.err;
    }
    void TearDown() override {
        Tool({"leave"});
        appliance_.reset();
    }
    std::unique_ptr<join::Appliance> appliance_;
};

TEST_F(BrokenJoin, EachBrokenPartIsNamedAndListingsKeepWorking) {
    struct Case {
        const char *name;
        void (*breakIt)(join::Appliance &);
        const char *said;        // in status's "joined" line
        const char *failedStep;  // doctor's step that fails
    };
    const Case cases[] = {
        {"SSSD stopped", [](join::Appliance &a) { a.systemctl.SetActive("sssd", false); },
         "joined to example.com, but SSSD is not running (hint: systemctl start sssd)", "sssd"},
        {"sss removed from the name-service switch",
         [](join::Appliance &) { vexotest::WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n", 0644); },
         "joined to example.com, but the name-service switch does not list sss for passwd", "nsswitch"},
    };
    const std::string nsswitch = vexotest::ReadFile("/etc/nsswitch.conf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt(*appliance_);

        auto status = Tool({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_TRUE(Has(status.out, std::string("joined:         ") + c.said)) << status.out;
        EXPECT_TRUE(Has(status.out, "server:         " + Ldap().HostPort() + " (StartTLS)")) << status.out;
        auto doc = ParseJson(Tool({"status", "--json"}).out);
        EXPECT_FALSE(doc["joined"].Bool());  // the SDK's test
        EXPECT_TRUE(doc["configured"].Bool());
        EXPECT_EQ(doc["broken"].Strings().size(), 1u);

        // Listings read the stored configuration; SSSD is not needed.
        auto users = Tool({"users", "--json"});
        EXPECT_EQ(users.status, 0) << users.err;

        auto doctor = Tool({"doctor", "--json"});
        EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
        auto steps = ParseJson(doctor.out)["steps"];
        bool found = false;
        for (const auto &s : steps.items) {
            if (s["step"].Str() == c.failedStep) {
                found = true;
                EXPECT_EQ(s["status"].Str(), "fail") << doctor.out;
            }
            if (s["step"].Str() == "config") {
                EXPECT_EQ(s["status"].Str(), "ok") << doctor.out;
            }
        }
        EXPECT_TRUE(found) << doctor.out;

        appliance_->systemctl.SetActive("sssd", true);
        vexotest::WriteFile("/etc/nsswitch.conf", nsswitch, 0644);
    }
    auto healed = ParseJson(Tool({"status", "--json"}).out);
    EXPECT_TRUE(healed["joined"].Bool());
    // A password change needs two lines (current, new): one is not enough.
    auto one = Tool({"passwd", "--password-stdin", "alice"}, "only\n");
    EXPECT_EQ(one.status, 2) << one.err;
    EXPECT_TRUE(Has(one.err, "no further password line")) << one.err;
    // After a leave the template (which names a domain and a server) is no join.
    ASSERT_EQ(Tool({"leave"}).status, 0);
    auto left = Tool({"status"});
    EXPECT_TRUE(Has(left.out, "joined:         no\n")) << left.out;
    EXPECT_EQ(Tool({"users"}).status, 4);
}

TEST_F(BrokenJoin, AStoredSecretThatDoesNotDecryptSaysWhatToDo) {
    // The secret file keeps its form, but the text is no longer the key's.
    vexotest::WriteFile(join::kSecret, std::string(SDK_LDAP_SECRET_VERSION_LINE) + "\nAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
                        0600);
    auto r = Tool({"users"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.err, "the stored bind secret")) << r.err;
    EXPECT_TRUE(Has(r.err, "join again")) << r.err;
    EXPECT_FALSE(Has(r.err, "result 53")) << r.err;
}

// ---- Without root ----------------------------------------------------------

TEST(NotRoot, SaysSoFirstAndRunsWhatNeedsNone) {
    join::Appliance appliance;
    ASSERT_EQ(Tool(JoinArgs(Ldap())).status, 0);
    auto asNobody = [](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return vexotest::RunProcess(argv);
    };
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"status"},
                                               {"join", "--host", "h", "--base", "dc=x"},
                                               {"leave"},
                                               {"users"},
                                               {"samba", "pam"},
                                               {"profile", "set", "--map", "x=y"},
                                               {"doctor"}}) {
        auto r = asNobody(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, ": needs root: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    auto listing = asNobody(Cat({"users", "--json"}, At(Ldap())));
    EXPECT_EQ(listing.status, 0) << listing.err;
    auto check = asNobody(Cat({"check"}, At(Ldap())));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(asNobody({"suggest-base", "--host", Ldap().HostPort()}).status, 0);
    Tool({"leave"});
}

// ---- A server gone silent ----------------------------------------------------

// A slapd of its own, stopped with SIGSTOP: connections are still accepted
// by the kernel, nothing is answered.
class SilentServer : public ::testing::Test {
protected:
    void SetUp() override {
        ldap_ = std::make_unique<vexotest::Slapd>();
        pids_ = ProcessesWith({"slapd", ldap_->Dir()});
        ASSERT_FALSE(pids_.empty());
    }
    void TearDown() override {
        Wake();
        ldap_.reset();
    }
    void Silence() {
        for (pid_t p : pids_) ::kill(p, SIGSTOP);
    }
    void Wake() {
        for (pid_t p : pids_) ::kill(p, SIGCONT);
    }
    std::unique_ptr<vexotest::Slapd> ldap_;
    std::vector<pid_t> pids_;
};

TEST_F(SilentServer, SingleReadsAndStatusEndAtTheOperationLimit) {
    join::Appliance appliance;
    ASSERT_EQ(Tool(JoinArgs(*ldap_)).status, 0);
    Silence();
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<std::string> at = At(*ldap_);
    const Case cases[] = {
        {"user", Cat({"user", "alice"}, at)}, {"group", Cat({"group", "staff"}, at)},
        {"check", Cat({"check"}, at)},        {"user of the joined directory", {"user", "alice"}},
        {"status", {"status", "--json"}},     {"a listing's first answer", Cat({"users"}, at)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        auto r = Tool(c.args);
        const double seconds = SecondsSince(start);
        // The default operation limit is 14 s (10 s to connect, plus 4): the
        // tool waited for the server, and gave up long before the run's 300 s.
        EXPECT_GE(seconds, 10.0) << r.err;
        EXPECT_LT(seconds, 60.0) << r.err;
        if (c.args[0] == "status") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(Has(ParseJson(r.out)["serverError"].Str(), "ldap_timed_out")) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(Has(r.err, "timed out")) << r.err;
        }
    }
    Wake();
    Tool({"leave"});
}

TEST_F(SilentServer, ASignalStopsTheToolAtOnceAndLeavesNothing) {
    Silence();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string log = vexotest::MakeTempDir("vexotest-signal.") + "/out";
        pid_t pid = vexotest::SpawnProcess(Cat({kTool, "user", "alice"}, At(*ldap_)), log);
        // Wait until its ldapsearch runs, then signal the tool.
        for (int i = 0; i < 500 && ProcessesWith({"ldapsearch", ldap_->HostPort()}).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(ProcessesWith({"ldapsearch", ldap_->HostPort()}).empty());
        const auto start = Clock::now();
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // At once: well before the 14 s the server would be given.
        EXPECT_LT(SecondsSince(start), 5.0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(ProcessesWith({"ldapsearch", ldap_->HostPort()}).empty());
        EXPECT_TRUE(SearchFilesInTmp().empty());
        EXPECT_TRUE(Has(vexotest::ReadFile(log), "stopped by SIG")) << vexotest::ReadFile(log);
    }
}

// ---- Progress while waiting, doctor's hints ---------------------------------------

TEST(Waiting, OnATerminalTheWaitIsSaidAndNothingWithoutOne) {
    hardeningtest::LoopbackLdap server(hardeningtest::LoopbackLdap::kSilent);
    const std::string cmd = kTool + " --timeout 4 user alice --host " + server.HostPort() + " --base dc=example,dc=com";
    // script(1) gives the tool a terminal for its standard error.
    auto tty = vexotest::RunProcess({"script", "-qfec", cmd, "/dev/null"});
    EXPECT_TRUE(Has(tty.out, "waiting for " + server.HostPort() + " (2 s of 4) ...")) << tty.out;
    EXPECT_TRUE(Has(tty.out, "timed out")) << tty.out;
    auto plain = Tool({"--timeout", "4", "user", "alice", "--host", server.HostPort(), "--base", "dc=example,dc=com"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_FALSE(Has(plain.err, "waiting for")) << plain.err;
}

TEST(DoctorHints, AServerDownSkipsWhatNeedsItAndNamesTheConfiguredPort) {
    join::Appliance appliance;
    join::Joined joined({.hostPort = "127.0.0.1:41029",
                         .baseDN = "dc=example,dc=com",
                         .bindDN = vexotest::kReaderDN,
                         .bindPW = vexotest::kReaderPassword,
                         .ssl = "start_tls"});
    auto r = Tool({"doctor", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto steps = ParseJson(r.out)["steps"];
    for (const auto &s : steps.items) {
        const std::string id = s["step"].Str();
        SCOPED_TRACE(id);
        if (id == "servers") {
            EXPECT_EQ(s["status"].Str(), "fail");
            EXPECT_TRUE(Has(s["detail"].Str(), "Connection refused")) << s["detail"].Str();
            EXPECT_TRUE(Has(s["hint"].Str(), "port 41029")) << s["hint"].Str();
            EXPECT_FALSE(Has(s["hint"].Str(), "389")) << s["hint"].Str();
        }
        if (id == "tls" || id == "bind") {
            EXPECT_EQ(s["status"].Str(), "skip");
            EXPECT_EQ(s["detail"].Str(), "no server answers");
        }
    }
}

// ---- Passwords and command-line slips ------------------------------------------

TEST(CommandLine, SlipsGetAPointerToWhatWasMeant) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *said;
    };
    const std::string nul = PasswordFile("nul.pw", std::string("Passw0rd1\0tail\n", 15));
    const std::vector<std::string> at = At(Ldap());
    const Case cases[] = {
        {"a NUL inside a password file's line",
         Cat(Cat({"check"}, at), {"--bind-dn", vexotest::kReaderDN, "--password-file", nul}), "", 2,
         "holds a NUL byte"},
        {"a NUL inside a standard input line",
         Cat(Cat({"check"}, at), {"--bind-dn", vexotest::kReaderDN, "--password-stdin"}), std::string("ab\0cd\n", 6), 2,
         "holds a NUL byte"},
        {"a password file without --bind-dn", Cat(Cat({"join"}, at), {"--password-file", nul}), "", 2,
         "--password-file needs --bind-dn"},
        {"an option before the subcommand", Cat({"--host", "h"}, {"users"}), "", 2, "belongs after the subcommand"},
        {"-D", {"users", "-D", "cn=x"}, "", 2, "--bind-dn"},
        {"-b", {"users", "-b", "dc=x"}, "", 2, "--base"},
        {"-w", {"users", "-w", "secret"}, "", 2, "--password-file"},
        {"--timeout twice before the subcommand",
         {"--timeout", "2", "--timeout", "3", "users"},
         "",
         2,
         "--timeout is given twice"},
        {"--json --limit abc, not joined", {"--json", "users", "--limit", "abc"}, "", 2, "--limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Tool(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(Has(r.err + r.out, c.said)) << r.err << r.out;
    }
}

}  // namespace
