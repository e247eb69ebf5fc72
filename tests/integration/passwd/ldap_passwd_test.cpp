// VEXOLDAPPasswd: /usr/bin/ldappasswd against the real slapd with the ppolicy
// overlay, and against fakes where only a fake can show the case.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/passwd/passwd_test_util.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/process.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using passwdtest::Host;
using vexotest::Syslog;

// Drives VEXOLDAPPasswd in three set-ups: the real tool against a slapd the suite starts, a
// wrapper that records the call and then runs the real tool, and fakes with a scripted answer or a
// broken start. With the real server a return value is not taken on trust: a bind with the old or
// new password shows what the directory now holds. The tests that talk to the server each use a
// user of their own, because a changed password stays changed until the suite ends. Syslog and the
// error code are process-wide, so they are cleared before whatever counts or reads them.
constexpr char kTool[] = "/usr/bin/ldappasswd";

class Passwd : public ::testing::Test {
protected:
    // PasswdVector inherits this pair, so gtest runs it once more for that suite and each suite
    // gets a fresh server with the initial passwords.
    static void SetUpTestSuite() { server_ = new vexotest::Slapd(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        Syslog::Clear();
        // Taken before the test body runs, because TearDown reports just the names that were not
        // there at this point.
        before_ = passwdtest::TmpNames();
    }
    void TearDown() override {
        EXPECT_EQ(passwdtest::NewTmpNames(before_), std::vector<std::string>{}) << "left behind in /tmp";
    }
    static vexotest::Slapd &S() { return *server_; }
    static std::string Dn(const std::string &uid) { return S().UserDN(uid); }

    std::set<std::string> before_;
    static vexotest::Slapd *server_;
};
vexotest::Slapd *Passwd::server_ = nullptr;

TEST_F(Passwd, UserChangesOwnPasswordWithTheOldOne) {
    const std::string dn = Dn("user0001");
    Host host(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    EXPECT_EQ(VEXOLDAPPasswd(&host.h, dn.c_str(), "N3w-Passw0rd"), 0);
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, "N3w-Passw0rd"));
    // userPassword can hold several values, so a successful bind with the new password alone would
    // not prove that the old one is gone.
    EXPECT_FALSE(passwdtest::CanBind(S().Uri(), dn, vexotest::kUserPassword));
    EXPECT_FALSE(Syslog::Contains("Failed to set password")) << Syslog::Dump();
}

TEST_F(Passwd, OverStartTlsAndLdaps) {
    const std::string dn = Dn("user0002");
    // The steps form a chain: the second host binds with the password the first call has set, so a
    // failure over StartTLS makes the LDAPS step fail too.
    Host tls(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword, LDAP_SSL_START_TLS);
    EXPECT_EQ(VEXOLDAPPasswd(&tls.h, dn.c_str(), "Tls-Passw0rd"), 0);
    Host ldaps(S().LdapsHostPort(), S().BaseDN(), dn.c_str(), "Tls-Passw0rd", LDAP_SSL_LDAPS);
    EXPECT_EQ(VEXOLDAPPasswd(&ldaps.h, dn.c_str(), "Ssl-Passw0rd"), 0);
    // This bind uses the plain URI, so it checks the stored password apart from either kind of
    // TLS.
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, "Ssl-Passw0rd"));
}

TEST_F(Passwd, WrongOldPasswordGives49) {
    const std::string dn = Dn("user0003");
    Host host(S().HostPort(), S().BaseDN(), dn.c_str(), "not-the-password");
    // 49 is LDAP's invalidCredentials. The tool's result code is handed back as it is, while -1
    // stands for failures without such a code.
    EXPECT_EQ(VEXOLDAPPasswd(&host.h, dn.c_str(), "N3w-Passw0rd"), 49);
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, vexotest::kUserPassword));
    // The DN and the code are part of the searched text, and the count of one also rules out a
    // second report of the same failure.
    EXPECT_EQ(Syslog::Count("Failed to set password for " + dn + " (ret=49)"), 1u) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::LogFreeOf("not-the-password"));
}

TEST_F(Passwd, PolicyRefusalsComeBackAsTheirResultCode) {
    const std::string dn = Dn("user0004");
    // Too short for pwdMinLength 8.
    Host host(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // The refusal leaves the old password in force, so the same host can still bind for the next
    // change.
    EXPECT_EQ(VEXOLDAPPasswd(&host.h, dn.c_str(), "Sh0rt"), 19);  // constraintViolation
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, vexotest::kUserPassword));

    // Back to a password still in the history (pwdInHistory 5).
    ASSERT_EQ(VEXOLDAPPasswd(&host.h, dn.c_str(), "Second-Passw0rd"), 0);
    // The first host still carries the replaced password. Using it here would fail at the bind
    // with 49 and never reach the history check.
    Host again(S().HostPort(), S().BaseDN(), dn.c_str(), "Second-Passw0rd");
    EXPECT_EQ(VEXOLDAPPasswd(&again.h, dn.c_str(), vexotest::kUserPassword), 19);
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, "Second-Passw0rd"));
    // One line for the short password and one for the reused one. The successful change between
    // them must add none.
    EXPECT_EQ(Syslog::Count("Failed to set password for " + dn + " (ret=19)"), 2u) << Syslog::Dump();
}

// The argument vector and the private files, recorded by a wrapper that then
// runs the real tool.
class PasswdVector : public Passwd {
protected:
    // The order matters: RealPath() can be asked only once the fake exists, and the wrapper then
    // takes the place of the fake's empty script. Mode 0755 is needed for the wrapper to be
    // started at all.
    void SetUp() override {
        Passwd::SetUp();
        dir_ = "/run/passwd-record";
        vexotest::MakeDirs(dir_);
        fake_ = std::make_unique<vexotest::FakeTool>(kTool, "");
        vexotest::WriteFile(kTool, passwdtest::RecordingWrapper(dir_, fake_->RealPath()), 0755);
    }
    // Undoes SetUp backwards. The wrapper goes while its record directory still exists, and the
    // base class's check of /tmp comes last.
    void TearDown() override {
        fake_.reset();
        vexotest::RemoveTree(dir_);
        Passwd::TearDown();
    }
    // Holds the arguments of the latest run, one per line. SslModesAndBindIdentities depends on
    // each run replacing the record, since it compares the whole vector after every call.
    std::vector<std::string> Args() const { return passwdtest::Lines(vexotest::ReadFile(dir_ + "/args")); }
    std::vector<std::string> Files() const { return passwdtest::Lines(vexotest::ReadFile(dir_ + "/files")); }
    std::string Env() const { return vexotest::ReadFile(dir_ + "/env"); }

    std::string dir_;
    std::unique_ptr<vexotest::FakeTool> fake_;
};

TEST_F(PasswdVector, BoundHostPassesBothPasswordsAsPrivateFiles) {
    const std::string dn = Dn("user0005");
    Host host(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // "Vect0r-Passw0rd" has 15 bytes, the size expected of the second file below. The tool takes
    // the whole file as the password, so a trailing newline would make it 16 bytes and a different
    // password.
    ASSERT_EQ(VEXOLDAPPasswd(&host.h, dn.c_str(), "Vect0r-Passw0rd"), 0);
    const std::vector<std::string> a = Args();
    // -x and -- count one each, the five options with a value (-H, -D, -y, -T, -o) two each, and
    // the user's DN one: 2 + 10 + 1 = 13. It is an ASSERT because the fixed indexes below would
    // otherwise run past the end.
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(a[0], "-x");
    EXPECT_EQ(a[1], "-H");
    EXPECT_EQ(a[2], "ldap://" + S().HostPort());
    EXPECT_EQ(a[3], "-D");
    EXPECT_EQ(a[4], dn);
    EXPECT_EQ(a[5], "-y");
    // 3 is the first number after the standard streams, so this also pins the order: old password
    // first, new password second.
    EXPECT_EQ(a[6], "/dev/fd/3");  // inherited anonymous files, no name on disk
    EXPECT_EQ(a[7], "-T");
    EXPECT_EQ(a[8], "/dev/fd/4");
    EXPECT_EQ(a[9], "-o");
    EXPECT_EQ(a[10], "nettimeout=10");
    EXPECT_EQ(a[11], "--");  // the DN can never be taken for an option
    EXPECT_EQ(a[12], dn);
    // Owner-only regular files holding exactly the passwords' bytes.
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"600 " + std::to_string(sizeof vexotest::kUserPassword - 1) + " regular file",
                                        "600 15 regular file"}));
    // Command lines can be read by other local users through the process list, so a password may
    // not appear even as a part of an argument.
    for (const std::string &arg : a) {
        EXPECT_EQ(arg.find(vexotest::kUserPassword), std::string::npos);
        EXPECT_EQ(arg.find("Vect0r-Passw0rd"), std::string::npos);
    }
    // The environment is the other place where a password could be passed along by mistake.
    EXPECT_EQ(Env().find(vexotest::kUserPassword), std::string::npos);
    EXPECT_EQ(Env().find("Vect0r-Passw0rd"), std::string::npos);
}

TEST_F(PasswdVector, SslModesAndBindIdentities) {
    const std::string dn = Dn("user0006");
    // A null bindDN or bindPW means that the host is made without it, and the matching -D or -y
    // must then be missing from the vector.
    struct Case {
        const char *name;
        std::string uri;
        int ssl;
        const char *bindDN;
        const char *bindPW;
        std::vector<std::string> expected;  // with "FILE" for a private file name
    };
    const Case cases[] = {
        {"start tls",
         S().HostPort(),
         LDAP_SSL_START_TLS,
         "cn=x",
         "pw",
         {"-x", "-H", "ldap://" + S().HostPort(), "-ZZ", "-D", "cn=x", "-y", "FILE", "-T", "FILE", "-o",
          "nettimeout=10", "--", dn}},
        {"ldaps",
         S().LdapsHostPort(),
         LDAP_SSL_LDAPS,
         "cn=x",
         "pw",
         {"-x", "-H", "ldaps://" + S().LdapsHostPort(), "-D", "cn=x", "-y", "FILE", "-T", "FILE", "-o", "nettimeout=10",
          "--", dn}},
        {"anonymous",
         S().HostPort(),
         LDAP_SSL_NONE,
         nullptr,
         nullptr,
         {"-x", "-H", "ldap://" + S().HostPort(), "-T", "FILE", "-o", "nettimeout=10", "--", dn}},
        {"bind DN without password",
         S().HostPort(),
         LDAP_SSL_NONE,
         "cn=x",
         nullptr,
         {"-x", "-H", "ldap://" + S().HostPort(), "-D", "cn=x", "-T", "FILE", "-o", "nettimeout=10", "--", dn}},
    };
    for (const Case &c : cases) {
        Host host(c.uri, S().BaseDN(), c.bindDN, c.bindPW, c.ssl);
        // The bind as "cn=x" fails on the real server: only the vector matters here.
        EXPECT_NE(VEXOLDAPPasswd(&host.h, dn.c_str(), "Whatever-1"), 0) << c.name;
        std::vector<std::string> a = Args();
        // Puts "FILE" in place of the value after -y and -T, so the table need not know descriptor
        // numbers. A value that does not start with /dev/fd/ is kept and shows up in the
        // comparison. Starting at 1 keeps a[i - 1] valid, also for an empty record.
        for (size_t i = 1; i < a.size(); ++i)
            if (a[i - 1] == "-y" || a[i - 1] == "-T") a[i] = a[i].rfind("/dev/fd/", 0) == 0 ? "FILE" : a[i];
        EXPECT_EQ(a, c.expected) << c.name;
    }
    // None of the four failed calls may have touched the user's password.
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, vexotest::kUserPassword));
}

TEST_F(PasswdVector, EmptyNewPasswordIsAnEmptyFile) {
    const std::string dn = Dn("user0007");
    Host host(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // The return value is left unchecked, because whether an empty password is accepted is the
    // server's decision. What counts is that the tool still gets a file for it.
    VEXOLDAPPasswd(&host.h, dn.c_str(), "");
    const std::vector<std::string> f = Files();
    ASSERT_EQ(f.size(), 2u);
    // Index 1 is the new password's file, after the old one's. "regular empty file" is how stat
    // describes a regular file of size zero.
    EXPECT_EQ(f[1], "600 0 regular empty file");
}

TEST_F(PasswdVector, DebugShowsTheCommandLineButNoPassword) {
    const std::string dn = Dn("user0008");
    // Neither success nor the -1 of a failed call, so a lambda that was never run would be
    // noticed.
    int ret = -2;
    passwdtest::WithDebug([&] {
        Host host(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
        ret = VEXOLDAPPasswd(&host.h, dn.c_str(), "Debug-Passw0rd");
    });
    EXPECT_EQ(ret, 0);
    const std::vector<std::string> a = Args();
    ASSERT_EQ(a.size(), 13u);
    // Option values and the DN are logged in single quotes, the options themselves and -- without.
    // The two file names come from the recorded vector, which ties the logged line to the call
    // that was really made.
    const std::string expected = std::string("cmd: ") + kTool + " -x -H 'ldap://" + S().HostPort() + "' -D '" + dn +
                                 "' -y '" + a[6] + "' -T '" + a[8] + "' -o 'nettimeout=10' -- '" + dn + "'";
    EXPECT_EQ(Syslog::Count(expected), 1u) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::LogFreeOf(vexotest::kUserPassword)) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::LogFreeOf("Debug-Passw0rd")) << Syslog::Dump();
}

// The tool's answer: the first "(number)" of its output, else its exit status.
TEST_F(Passwd, ResultFromTheOutputOrTheExitStatus) {
    struct Case {
        const char *name;
        std::string output;
        int status;
        // 0 means that the fake exits normally with status.
        int signal;
        int result;
    };
    // The first parenthesis of each line is tried for a number. "x (y) z" has none, so the next
    // line supplies 53, with the blanks before it skipped. In "(a) (19)" the second one is not
    // looked at, and exit status 0 decides. Death by a signal outranks a printed code: "(19)"
    // followed by signal 9 gives -1.
    const Case cases[] = {
        {"zero then success", "Result: Success (0)\n", 0, 0, 0},
        {"printed code wins over exit 0", "Result: Constraint violation (19)\n", 0, 0, 19},
        {"printed code wins over another exit status", "Result: Busy (51)\n", 3, 0, 51},
        {"first paren without number, later code", "x (y) z\nResult: (  53)\n", 0, 0, 53},
        {"only the first paren of a line counts", "(a) (19)\n", 0, 0, 0},
        {"signed number", "(-7)\n", 0, 0, -7},
        {"no paren, exit 1", "Old password incorrect\n", 1, 0, 1},
        {"no output, exit 32", "", 32, 0, 32},
        {"code printed, then killed", "Result: (19)\n", 0, 9, -1},
        {"killed without output", "", 0, 9, -1},
    };
    const std::string dn = Dn("alice");
    for (const Case &c : cases) {
        // The cases share one DN, so lines left from an earlier case would spoil the count below.
        Syslog::Clear();
        vexotest::FakeRecorder fake(kTool);
        fake.SetOutput(c.output);
        fake.SetStatus(c.status);
        if (c.signal) fake.SetSignal(c.signal);
        Host host(S().HostPort(), S().BaseDN(), dn.c_str(), "old");
        EXPECT_EQ(VEXOLDAPPasswd(&host.h, dn.c_str(), "new"), c.result) << c.name;
        // For a result of 0 the searched text ends in "(ret=0)" and must not occur, so success is
        // checked to be silent as well.
        EXPECT_EQ(Syslog::Count("Failed to set password for " + dn + " (ret=" + std::to_string(c.result) + ")"),
                  c.result == 0 ? 0u : 1u)
            << c.name << Syslog::Dump();
    }
}

TEST_F(Passwd, DebugLogsEveryResponseLine) {
    vexotest::FakeRecorder fake(kTool);
    // Two lines, to show that the answer is logged line by line and not as one block. Each logged
    // text keeps its newline inside the brackets.
    fake.SetOutput("first line\nResult: Success (0)\n");
    const std::string dn = Dn("alice");
    int ret = -2;
    passwdtest::WithDebug([&] {
        Host host(S().HostPort(), S().BaseDN(), dn.c_str(), "old");
        ret = VEXOLDAPPasswd(&host.h, dn.c_str(), "new");
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(Syslog::Count("Response: [first line\n]"), 1u) << Syslog::Dump();
    EXPECT_EQ(Syslog::Count("Response: [Result: Success (0)\n]"), 1u) << Syslog::Dump();
}

// Reads interrupted by a signal are retried; the fifth interruption gives up.
namespace interrupt {
std::atomic<int> g_delivered{0};
// A handler has to be there: the default action of SIGUSR1 ends the process, and an ignored signal
// interrupts no read.
void OnSignal(int) { g_delivered++; }
}  // namespace interrupt

// Returns what VEXOLDAPPasswd gives when the calling thread is hit by the given number of signals
// while it waits for the tool. The fake stays silent for 2 s. The signals start after 400 ms and
// come 100 ms apart, so five of them fall at about 400 to 800 ms, all inside the wait.
int RunInterrupted(int signals) {
    struct sigaction sa {};
    sa.sa_handler = interrupt::OnSignal;  // no SA_RESTART: a blocked read returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    vexotest::FakeRecorder fake(kTool);
    fake.SetSleep(2.0);
    fake.SetOutput("Result: Success (0)\n");
    // Has to be taken here, since inside the lambda it would name the sender thread. The signal
    // must reach the thread that is blocked in the read.
    const pthread_t self = pthread_self();
    std::thread sender([&] {
        // Gives the call time to start the tool and block. A signal that came earlier would
        // interrupt no read and the count would be short.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (int i = 0; i < signals; ++i) {
            pthread_kill(self, SIGUSR1);
            // Pending signals of the same number are merged into one, so without the pause several
            // could count as a single interruption.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const std::string dn = "uid=alice,ou=people,dc=example,dc=com";
    Host host("127.0.0.1:1", "dc=example,dc=com", dn.c_str(), "old");
    const int ret = VEXOLDAPPasswd(&host.h, dn.c_str(), "new");
    // Joined before the old action is put back, because a signal sent after that could end the
    // test process. The lambda also refers to locals of this function.
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
    return ret;
}

// The result must be 0 and not merely different from -1: after four retries the success line is
// still read and used.
TEST_F(Passwd, FourInterruptedReadsAreRetried) { EXPECT_EQ(RunInterrupted(4), 0) << Syslog::Dump(); }

TEST_F(Passwd, FifthInterruptedReadGivesUp) {
    EXPECT_EQ(RunInterrupted(5), -1);
    EXPECT_EQ(Syslog::Count("(ret=-1)"), 1u) << Syslog::Dump();
}

TEST_F(Passwd, ToolThatCannotStart) {
    vexotest::FakeTool fake(kTool, "");
    // Without any execute bit the file cannot be started even by root, so the failure does not
    // depend on who runs the test.
    ASSERT_EQ(::chmod(kTool, 0644), 0);
    Host host(S().HostPort(), S().BaseDN(), "cn=x", "old");
    // Clears an error left by earlier calls, so KELBC_ERR_OPEN below must come from this one.
    KELBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOLDAPPasswd(&host.h, "cn=x", "new"), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_OPEN);
}

// The passwords need no file on disk (a read-only or full /tmp does not
// matter); when their anonymous files cannot be made (no descriptor left),
// no tool runs.
TEST_F(Passwd, SecretFileThatCannotBeMade) {
    // The fake and the host are set up before the limit is lowered, while files can still be
    // opened.
    vexotest::FakeRecorder fake(kTool);
    Host host(S().HostPort(), S().BaseDN(), "cn=x", "old");
    KELBCErrSetEx(0, "", 0);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so all below it are in use. If that is 7, a limit of 7
    // allows only 0 to 6 and nothing more can be opened.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);  // no further descriptor can be opened
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // Result and error are kept in variables and checked after the limit is restored, because
    // reading the fake's record needs a descriptor again.
    const int ret = VEXOLDAPPasswd(&host.h, "cn=x", "new");
    const int err = KELBCErrGet();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, KELBC_ERR_OPEN);
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(Passwd, ArgumentChecks) {
    Host host(S().HostPort(), S().BaseDN());
    VEXOLDAP_HOST noUri{};
    // The record is initialised but never given a server, which is the state the szUri check has
    // to catch.
    VEXOLDAPHostInit(&noUri);
    struct Case {
        const VEXOLDAP_HOST *host;
        const char *dn;
        const char *pass;
        const char *condition;
    };
    // Each row breaks one argument and keeps the others valid, so the logged condition shows which
    // check fired. The texts are compared letter for letter, including the two ways null is
    // written.
    const Case cases[] = {
        {nullptr, "cn=x", "p", "((void *)0) != pHost"},
        {&noUri, "cn=x", "p", "NULL != pHost->szUri"},
        {&host.h, nullptr, "p", "((void *)0) != szUserDN"},
        {&host.h, "cn=x", nullptr, "NULL != szClearPass"},
    };
    for (const Case &c : cases) {
        Syslog::Clear();
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOLDAPPasswd(c.host, c.dn, c.pass), -1) << c.condition;
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_EQ(Syslog::Count(std::string("Invaild Argument (") + c.condition + ")=[0]\n"), 1u) << Syslog::Dump();
    }
    // This record has no Host around it, so it is released by hand.
    VEXOLDAPHostFree(&noUri);
}

}  // namespace
