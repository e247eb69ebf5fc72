// A hostile world: a server that refuses StartTLS (a bind after it would send
// the password in clear), a server that accepts and never answers, a caller
// killed while a tool runs, values that look like options, tools that die in
// the middle of their output or print more than any entry can be, and the
// errors that tell those cases apart. Small loopback servers stand in where
// slapd cannot show the case; everything else is the real slapd and tools.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "integration/hardening/loopback_ldap.h"
#include "support/fake_tool.h"
#include "support/process.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

using browsertest::Host;
using hardeningtest::LoopbackLdap;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// Every regular file in /tmp whose content holds `secret` (the library
// writes its files there; the fixture's own directories are left out).
std::vector<std::string> FilesHolding(const std::string &secret) {
    std::vector<std::string> found;
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string path = std::string("/tmp/") + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) continue;
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find(secret) != std::string::npos) found.push_back(path);
    }
    if (d) closedir(d);
    return found;
}

// One modify of the entry at dn (a description), 0 or -1.
int ModifyDescription(const VEXOLDAP_HOST &host, const std::string &dn) {
    VEXOLDAP_LDIF ldif;
    if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return -1;
    VEXOLDAPLdifTargetDN(&ldif, dn.c_str());
    VEXOLDAPLdifChangeType(&ldif, "modify");
    VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", "hostile");
    return VEXOLDAPModify(&host, &ldif, 0);
}

// A bound search read to its end: the last result of VEXOLDAPSearchGetNext
// (or -1 when the search did not start).
int SearchToEnd(const VEXOLDAP_HOST &host, const char *filter = "(uid=alice)") {
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.szFilter = filter;
    VEXOLDAP_RESULT r{};
    int rc = VEXOLDAPSearchInit(&host, &req, &r);
    if (rc == 0) {
        while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
        }
    }
    VEXOLDAPSearchFree(&req, &r);
    return rc;
}

// The three tools as the library runs them, against one host.
struct ToolCall {
    const char *name;
    std::function<int(const VEXOLDAP_HOST &)> run;
};
const ToolCall kToolCalls[] = {
    {"search", [](const VEXOLDAP_HOST &h) { return SearchToEnd(h); }},
    {"modify", [](const VEXOLDAP_HOST &h) { return ModifyDescription(h, "uid=alice,ou=people,dc=example,dc=com"); }},
    {"password change",
     [](const VEXOLDAP_HOST &h) { return VEXOLDAPPasswd(&h, "uid=alice,ou=people,dc=example,dc=com", "N3w-secret"); }},
};

class HostileWorld : public ::testing::Test {
protected:
    void SetUp() override { Ldap(); }
    void TearDown() override { VEXOLDAPTimeoutSet(0, 0); }
};

// ---- StartTLS refused ---------------------------------------------------------

TEST_F(HostileWorld, RefusedStartTlsNeverLetsTheBindGoInClear) {
    LoopbackLdap server(LoopbackLdap::kRefuseStartTls);
    // What a single -Z does: the tool goes on without TLS and binds in clear.
    auto plain = vexotest::RunProcess({"/usr/bin/ldapsearch", "-LLL", "-x", "-H", "ldap://" + server.HostPort(), "-Z",
                                       "-D", "cn=admin,dc=example,dc=com", "-w", "visible-pw", "-b", "dc=x"});
    ASSERT_EQ(server.Binds(), 1) << "the loopback server sees a bind that follows a refused StartTLS";

    Host host(server.HostPort(), "dc=example,dc=com", vexotest::kAdminDN, "hostile-tls-pw", LDAP_SSL_START_TLS);
    for (const ToolCall &call : kToolCalls) {
        SCOPED_TRACE(call.name);
        const int before = server.StartTlsRequests();
        VEXOLDAPErrReset();
        EXPECT_NE(0, call.run(host.h));
        EXPECT_EQ(server.StartTlsRequests(), before + 1) << "StartTLS was asked for";
        EXPECT_EQ(server.Binds(), 1) << "no bind followed the refusal";
        EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_START_TLS_REFUSED);
        EXPECT_STREQ(VEXOLDAPErrGetString(VEXOLDAPErrGet(), nullptr), "ldap_start_tls_refused");
    }
}

// ---- A server that never answers -------------------------------------------------

TEST_F(HostileWorld, SilentServerEndsEveryCallAtTheDeadline) {
    LoopbackLdap server(LoopbackLdap::kSilent);
    ASSERT_EQ(0, VEXOLDAPTimeoutSet(2, 3));
    int connect = 0, run = 0;
    VEXOLDAPTimeoutGet(&connect, &run);
    EXPECT_EQ(connect, 2);
    EXPECT_EQ(run, 3);
    struct SslCase {
        const char *name;
        int ssl;
    };
    for (const SslCase &ssl :
         {SslCase{"plain", LDAP_SSL_NONE}, SslCase{"StartTLS", LDAP_SSL_START_TLS}, SslCase{"ldaps", LDAP_SSL_LDAPS}}) {
        Host host(server.HostPort(), "dc=example,dc=com", vexotest::kAdminDN, "silent-pw-1729", ssl.ssl);
        for (const ToolCall &call : kToolCalls) {
            SCOPED_TRACE(std::string(ssl.name) + " " + call.name);
            VEXOLDAPErrReset();
            auto start = Clock::now();
            EXPECT_NE(0, call.run(host.h));
            EXPECT_LT(SecondsSince(start), 6.0) << "the call returned within its bound";
            EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_TIMED_OUT);
        }
        SCOPED_TRACE(std::string(ssl.name) + " bind check");
        auto start = Clock::now();
        EXPECT_EQ(-1, VEXOLDAPClientCheckBindInfo(&host.h));
        EXPECT_LT(SecondsSince(start), 9.0);
    }
    EXPECT_STREQ(VEXOLDAPErrGetString(LDAP_ERR_TIMED_OUT, nullptr), "ldap_timed_out");
    EXPECT_TRUE(FilesHolding("silent-pw-1729").empty());
    EXPECT_GE(server.Connections(), 9);
    EXPECT_EQ(-1, VEXOLDAPTimeoutSet(-1, 3));
    EXPECT_EQ(-1, VEXOLDAPTimeoutSet(3, -1));
}

TEST_F(HostileWorld, CliTimeoutBoundsTheRun) {
    LoopbackLdap server(LoopbackLdap::kSilent);
    auto start = Clock::now();
    auto r = vexotest::RunProcess({VEXO_BINARY_DIR "/tools/vexoldap/vexoldap", "--timeout", "2", "users", "--host",
                                   server.HostPort(), "--base", "dc=example,dc=com"});
    EXPECT_LT(SecondsSince(start), 6.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ldap_timed_out"), std::string::npos) << r.err;
    auto bad = vexotest::RunProcess({VEXO_BINARY_DIR "/tools/vexoldap/vexoldap", "--timeout", "soon", "users"});
    EXPECT_EQ(bad.status, 2) << bad.err;
}

// ---- The caller killed while a tool runs ------------------------------------------

TEST_F(HostileWorld, KilledCallerLeavesNoPasswordOnDisk) {
    LoopbackLdap server(LoopbackLdap::kSilent);
    for (const ToolCall &call : kToolCalls) {
        SCOPED_TRACE(call.name);
        const int connections = server.Connections();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            Host host(server.HostPort(), "dc=example,dc=com", vexotest::kAdminDN, "killed-caller-pw-4669");
            call.run(host.h);
            _exit(0);
        }
        setpgid(pid, pid);
        // Wait until the tool is talking to the server, then kill the caller only.
        for (int i = 0; i < 200 && server.Connections() == connections; ++i) usleep(20000);
        EXPECT_GT(server.Connections(), connections) << "the tool reached the server";
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(FilesHolding("killed-caller-pw-4669"), std::vector<std::string>{}) << "a password left on disk";
        kill(-pid, SIGKILL);  // the orphaned tool
    }
}

// ---- Values that look like options ---------------------------------------------------

TEST_F(HostileWorld, ValuesBeginningWithADashAreNeverOptions) {
    Host admin = browsertest::Admin(Ldap());
    // A DN beginning with "-" reaches the server as a DN (and is refused as one).
    EXPECT_EQ(21, VEXOLDAPPasswd(&admin.h, "-ZZinvalid", "N3w-secret")) << "the server's answer to that DN";
    // An attribute name beginning with "-" is asked for, not parsed.
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 1);
    req.szFilter = "(uid=alice)";
    KELBCSzListPush(&req.plistAttrs, "-D");
    KELBCSzListPush(&req.plistAttrs, "uid");
    VEXOLDAP_RESULT r{};
    ASSERT_EQ(0, VEXOLDAPSearchInit(&admin.h, &req, &r));
    EXPECT_EQ(1, VEXOLDAPSearchGetNext(&req, &r));
    EXPECT_STREQ(VEXOLDAPResultGetFirst(&r, "uid"), "alice");
    EXPECT_EQ(0, VEXOLDAPSearchGetNext(&req, &r));
    VEXOLDAPSearchFree(&req, &r);
}

// ---- Tools that die or print too much ---------------------------------------------------

TEST_F(HostileWorld, SingleReadFailsWhenTheToolDiesAfterTheEntry) {
    vexotest::FakeTool fake("/usr/bin/ldapsearch",
                            "#!/bin/sh\nprintf 'dn: uid=bob,ou=people,dc=example,dc=com\\nobjectClass: posixAccount\\n"
                            "uid: bob\\nuidNumber: 1001\\ngidNumber: 100\\nhomeDirectory: /home/bob\\n"
                            "loginShell: /bin/sh\\n\\n'\nkill -9 $$\n");
    Host host("srv", "dc=example,dc=com");
    VEXO_USER *user = nullptr;
    VEXOLDAPErrReset();
    EXPECT_EQ(-1,
              VEXOLDAPBrowserUserGet(&host.h, "uid=bob,ou=people,dc=example,dc=com", &user, nullptr, nullptr, nullptr));
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_OUTPUT_CUT);
    if (user) VEXOUserFree(user);
}

TEST_F(HostileWorld, OutputPastTheEntryBoundFailsTheSearch) {
    vexotest::FakeTool fake("/usr/bin/ldapsearch",
                            "#!/bin/sh\nprintf 'dn: cn=big\\ndescription: '\n"
                            "head -c 17000000 /dev/zero | tr '\\000' x\nprintf '\\n\\n'\n");
    Host host("srv", "dc=example,dc=com");
    VEXOLDAPErrReset();
    auto start = Clock::now();
    EXPECT_EQ(-1, SearchToEnd(host.h, nullptr));
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_ENTRY_TOO_LARGE);
    EXPECT_LT(SecondsSince(start), 10.0);
}

// ---- Errors that say what happened ------------------------------------------------------

TEST_F(HostileWorld, ErrorsTellTheCausesApart) {
    const std::string alice = Ldap().UserDN("alice");
    struct Case {
        const char *name;
        std::function<int()> call;
        int error;
    };
    const std::string untrusted = vexotest::MakeTempDir("untrusted.") + "/ca.pem";
    {
        // A CA that did not sign the server's certificate.
        auto made = vexotest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                          untrusted + ".key", "-out", untrusted, "-days", "1", "-subj", "/CN=other"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const Case cases[] = {
        {"unreachable server",
         [] {
             Host h(browsertest::kUnreachable, "dc=example,dc=com");
             return SearchToEnd(h.h);
         },
         LDAP_ERR_SERVER_UNREACHABLE},
        {"bind refused",
         [] {
             Host h(Ldap().HostPort(), Ldap().BaseDN(), vexotest::kReaderDN, "wrong-pw");
             return SearchToEnd(h.h);
         },
         49},
        {"certificate not verified (StartTLS)",
         [&] {
             Host h(Ldap().HostPort(), Ldap().BaseDN(), nullptr, nullptr, LDAP_SSL_START_TLS);
             setenv("LDAPTLS_CACERT", untrusted.c_str(), 1);
             int rc = SearchToEnd(h.h);
             setenv("LDAPTLS_CACERT", Ldap().CaFile().c_str(), 1);
             return rc;
         },
         LDAP_ERR_CERTIFICATE_NOT_VERIFIED},
        {"a local failure of the tool",
         [] {
             vexotest::FakeTool fake("/usr/bin/ldapsearch", "#!/bin/sh\necho 'ldapsearch: out of luck' >&2\nexit 1\n");
             Host h("srv", "dc=example,dc=com");
             return SearchToEnd(h.h);
         },
         LDAP_ERR_TOOL_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VEXOLDAPErrReset();
        EXPECT_EQ(-1, c.call());
        EXPECT_EQ(VEXOLDAPErrGet(), c.error);
        EXPECT_STRNE(VEXOLDAPErrGetString(c.error, nullptr), "");
    }
    EXPECT_STREQ(VEXOLDAPErrGetDiagnostic(), "ldapsearch: out of luck");

    // A server's refusal keeps its own words.
    Host admin = browsertest::Admin(Ldap());
    VEXOLDAP_LDIF ldif;
    ASSERT_EQ(0, VEXOLDAPLdifInit(&ldif, nullptr));
    VEXOLDAPLdifTargetDN(&ldif, alice.c_str());
    VEXOLDAPLdifChangeType(&ldif, "modify");
    VEXOLDAPLdifAttrReplace(&ldif, "ipHostNumber", "%s", "10.0.0.1");  // not allowed by the entry's classes
    EXPECT_EQ(-1, VEXOLDAPModify(&admin.h, &ldif, 0));
    EXPECT_EQ(VEXOLDAPErrGet(), 65);
    EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find("not allowed"), std::string::npos)
        << VEXOLDAPErrGetDiagnostic();
    VEXOLDAPErrReset();
    EXPECT_STREQ(VEXOLDAPErrGetDiagnostic(), "");
}

}  // namespace
