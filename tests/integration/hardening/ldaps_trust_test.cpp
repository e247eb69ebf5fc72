// A server certificate that does not verify over ldaps://: the OpenLDAP tools
// report it as "Can't contact LDAP server (-1)", the same as a server that is
// down. The library tells the two apart by one anonymous probe, for search,
// modify and password change alike, and the CLI says which it was. Real
// slapd over LDAPS; the trust is changed through LDAPTLS_CACERT and the name
// through the sandbox's own /etc/hosts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "integration/tools/cli_test_util.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/process.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// A name of 127.0.0.1 that the server's certificate does not hold.
constexpr char kOtherName[] = "tls-name-mismatch.example";

// One self-signed CA that signed nothing the server presents.
const std::string &UntrustedCa() {
    // The static is filled by the lambda on the first call, so openssl runs once and later calls
    // get the same path. If the lambda throws, the static stays unset and the next call tries
    // again.
    static const std::string path = [] {
        std::string p = vexotest::MakeTempDir("untrusted-ca.") + "/ca.pem";
        // -nodes leaves the key without a passphrase, so openssl has nothing to ask for and the
        // test cannot hang on a prompt.
        auto made = vexotest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                          p + ".key", "-out", p, "-days", "1", "-subj", "/CN=not-the-server-ca"});
        if (made.status != 0) throw std::runtime_error(made.err);
        return p;
    }();
    return path;
}

// Returns the code of a failed init, or else the first value from the fetch loop that is not 1. A
// complete listing ends in 0, which the control case relies on; a failure during the fetch comes
// back as another value.
int SearchToEnd(const VEXOLDAP_HOST &host) {
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.szFilter = "(uid=alice)";
    VEXOLDAP_RESULT r{};
    int rc = VEXOLDAPSearchInit(&host, &req, &r);
    if (rc == 0) {
        while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
        }
    }
    // Reached after a failed init too, which is why r is zeroed at its declaration.
    VEXOLDAPSearchFree(&req, &r);
    return rc;
}

// Only the init and the final modify decide the result; what the calls that build the change
// return is not looked at.
int ModifyDescription(const VEXOLDAP_HOST &host) {
    VEXOLDAP_LDIF ldif;
    if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return -1;
    VEXOLDAPLdifTargetDN(&ldif, Ldap().UserDN("alice").c_str());
    VEXOLDAPLdifChangeType(&ldif, "modify");
    VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", "ldaps trust");
    return VEXOLDAPModify(&host, &ldif, 0);
}

// Gives the three operations one signature so the same loop can drive them. Callers may test the
// result only against 0: a failed password change gives a positive tool status, not a fixed -1.
struct ToolCall {
    const char *name;
    std::function<int(const VEXOLDAP_HOST &)> run;
};
const ToolCall kCalls[] = {
    {"search", SearchToEnd},
    {"modify", ModifyDescription},
    {"password change",
     [](const VEXOLDAP_HOST &h) { return VEXOLDAPPasswd(&h, Ldap().UserDN("alice").c_str(), "N3w-secret"); }},
};

// One combination of server address and client trust, with the outcome it must give. An error of 0
// marks the control, which is handled apart from the failing worlds.
struct World {
    const char *name;
    std::string hostPort;    // the server as the host record names it
    bool untrustedCa;        // LDAPTLS_CACERT names a CA that did not sign the server's certificate
    int error;               // the library error every call must give
    const char *diagnostic;  // part of the diagnostic text, nullptr: not checked
};

// LDAPTLS_CACERT belongs to the whole process and is inherited by the tools it starts, so a value
// left by one test would reach the next. TearDown puts the server's own CA back, also after a
// failed assertion.
class LdapsTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Ldap();
        // A failed assertion returns from this function, so the hosts file is not touched outside
        // the sandbox. An unset variable fails as well, since a null pointer does not equal "1".
        ASSERT_STREQ(getenv("VEXO_SANDBOX"), "1") << "the test writes /etc/hosts";
        // Append mode keeps the existing entries, and the temporary stream is closed at the end of
        // the statement, so the name is in the file before a test looks it up.
        std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << kOtherName << "\n";
    }
    void TearDown() override { setenv("LDAPTLS_CACERT", Ldap().CaFile().c_str(), 1); }

    std::vector<World> Worlds() {
        // The suffix keeps its colon: from "localhost:6360" it would be ":6360", ready to be
        // joined to kOtherName.
        const std::string port = Ldap().LdapsHostPort().substr(Ldap().LdapsHostPort().rfind(':'));
        // The last row pairs a dead server with a wrong CA: a bad trust setting alone must not
        // turn an unreachable server into a certificate error.
        return {
            {"trusted (control)", Ldap().LdapsHostPort(), false, 0, nullptr},
            {"certificate from an untrusted CA", Ldap().LdapsHostPort(), true, LDAP_ERR_CERTIFICATE_NOT_VERIFIED,
             "peer cert untrusted"},
            {"host name not in the certificate", kOtherName + port, false, LDAP_ERR_CERTIFICATE_NOT_VERIFIED,
             "does not match"},
            {"server down", browsertest::kUnreachable, false, LDAP_ERR_SERVER_UNREACHABLE, nullptr},
            {"server down, untrusted CA", browsertest::kUnreachable, true, LDAP_ERR_SERVER_UNREACHABLE, nullptr},
        };
    }
};

// Four failing worlds times three calls make twelve runs that must fail; the control adds one
// search that must succeed.
TEST_F(LdapsTrust, EveryToolCallTellsAnUnverifiedCertificateFromAServerThatIsDown) {
    for (const World &w : Worlds()) {
        for (const ToolCall &call : kCalls) {
            SCOPED_TRACE(std::string(w.name) + " / " + call.name);
            setenv("LDAPTLS_CACERT", w.untrustedCa ? UntrustedCa().c_str() : Ldap().CaFile().c_str(), 1);
            Host host(w.hostPort, Ldap().BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword, LDAP_SSL_LDAPS);
            // Clears what the previous round left, so the code and text read below come from this
            // call.
            VEXOLDAPErrReset();
            const int rc = call.run(host.h);
            if (w.error == 0) {
                // The password change would change alice's password: the
                // control only shows that this server is reachable over TLS.
                if (std::string(call.name) != "search") continue;
                EXPECT_EQ(0, rc);
                continue;
            }
            EXPECT_NE(0, rc);
            EXPECT_EQ(VEXOLDAPErrGet(), w.error) << VEXOLDAPErrGetDiagnostic();
            if (w.diagnostic) {
                EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find(w.diagnostic), std::string::npos)
                    << VEXOLDAPErrGetDiagnostic();
            }
            const char *key = VEXOLDAPErrGetString(VEXOLDAPErrGet(), nullptr);
            EXPECT_STREQ(key, w.error == LDAP_ERR_CERTIFICATE_NOT_VERIFIED ? "ldap_certificate_not_verified"
                                                                           : "ldap_server_unreachable");
        }
    }
}

// Two results must hold at once: the return value stays the positive status of the password tool,
// and the library error still names the certificate, although that status cannot tell the two
// causes apart.
TEST_F(LdapsTrust, ThePasswordChangeReturnsTheToolsStatusAndStillNamesTheCertificate) {
    setenv("LDAPTLS_CACERT", UntrustedCa().c_str(), 1);
    Host host(Ldap().LdapsHostPort(), Ldap().BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword, LDAP_SSL_LDAPS);
    VEXOLDAPErrReset();
    EXPECT_GT(VEXOLDAPPasswd(&host.h, Ldap().UserDN("alice").c_str(), "N3w-secret"), 0);
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_CERTIFICATE_NOT_VERIFIED);
}

// The probe is one anonymous root DSE read: no bind DN, no password file,
// and none at all for a plain ldap:// server or a failure of another kind.
TEST_F(LdapsTrust, TheProbeSendsNoCredentialsAndRunsOnlyAfterAnLdapsConnectFailure) {
    struct Case {
        const char *name;
        int ssl;
        bool connectFailure;
        size_t probes;
    };
    // A refused bind means the server did answer, so there is nothing for a probe to find out.
    const Case cases[] = {
        {"ldaps, can't contact", LDAP_SSL_LDAPS, true, 1},
        {"plain ldap, can't contact", LDAP_SSL_NONE, true, 0},
        {"ldaps, refused bind", LDAP_SSL_LDAPS, false, 0},
    };
    const char *kDown = "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n";
    const char *kRefused = "ldap_bind: Invalid credentials (49)\n";
    for (const Case &c : cases) {
        for (const char *tool : {"search", "modify"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + tool);
            const bool search = std::string(tool) == "search";
            // The probe is an ldapsearch run as well. For a search the recorder therefore sees the
            // search first and the probe second; for a modify, which goes to ldapmodify, the probe
            // is its first call.
            vexotest::FakeRecorder ldapsearch("/usr/bin/ldapsearch");
            std::unique_ptr<vexotest::FakeTool> ldapmodify;
            if (search) {
                ldapsearch.SetError(c.connectFailure ? kDown : kRefused, 1);
                ldapsearch.SetStatus(c.connectFailure ? 255 : 49, 1);
            } else {
                // The quoted EOF stops the shell from expanding the message, and each message ends
                // in a newline so that the closing EOF stands on its own line.
                ldapmodify = std::make_unique<vexotest::FakeTool>(
                    "/usr/bin/ldapmodify", std::string("#!/bin/sh\ncat >&2 <<'EOF'\n") +
                                               (c.connectFailure ? kDown : kRefused) + "EOF\nexit " +
                                               (c.connectFailure ? "255" : "49") + "\n");
            }
            // The probe's answer is set even where none is expected; a stray probe would then show
            // up in the call count. Only the first of its three lines may become the diagnostic.
            ldapsearch.SetError("TLS: peer cert untrusted or revoked (0x42)\nTLS: can't connect\n" + std::string(kDown),
                                search ? 2 : 1);
            ldapsearch.SetStatus(255, search ? 2 : 1);
            Host host("srv.example:636", "dc=example,dc=com", vexotest::kAdminDN, "probe-secret", c.ssl);
            VEXOLDAPErrReset();
            EXPECT_NE(0, search ? SearchToEnd(host.h) : ModifyDescription(host.h));
            const std::vector<vexotest::FakeCall> calls = ldapsearch.Calls();
            // Over ldaps with a failed connect, a search gives 1 + 1 = 2 calls and a modify 0 + 1
            // = 1. This must stop the test on a mismatch, because calls.back() below needs a
            // recorded call.
            ASSERT_EQ(calls.size(), (search ? 1u : 0u) + c.probes);
            if (c.probes == 0) {
                EXPECT_NE(VEXOLDAPErrGet(), LDAP_ERR_CERTIFICATE_NOT_VERIFIED);
                continue;
            }
            EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_CERTIFICATE_NOT_VERIFIED);
            EXPECT_STREQ(VEXOLDAPErrGetDiagnostic(), "TLS: peer cert untrusted or revoked (0x42)");
            const std::vector<std::string> &argv = calls.back().argv;
            // The host record does carry a bind DN and a password, so a probe that passed them on
            // would be caught here.
            for (const std::string &a : argv) {
                EXPECT_NE(a, "-D");
                EXPECT_NE(a, "-y");
                EXPECT_EQ(a.find(vexotest::kAdminDN), std::string::npos) << a;
                EXPECT_EQ(a.find("/dev/fd/"), std::string::npos) << a;
            }
            const std::vector<std::string> expected = {"-x", "-d", "1",  "-H",  "ldaps://srv.example:636",
                                                       "-b", "",   "-s", "base"};
            // argv[0] is the program itself, so nine expected arguments need at least ten entries.
            // Further arguments may follow; only these nine and their order are fixed.
            ASSERT_GE(argv.size(), expected.size() + 1);
            EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 1 + expected.size()), expected);
        }
    }
}

// Each case must fail with its message on stderr, so a user can tell a certificate problem from a
// dead server without seeing the library's error code.
TEST_F(LdapsTrust, TheCliShowsTheCertificateMessage) {
    struct Case {
        std::string uri;
        bool untrustedCa;
        const char *message;
    };
    const std::string port = Ldap().LdapsHostPort().substr(Ldap().LdapsHostPort().rfind(':'));
    const Case cases[] = {
        {Ldap().LdapsUri(), true, "certificate not verified"},
        {std::string("ldaps://") + kOtherName + port, false, "certificate not verified"},
        {std::string("ldaps://") + browsertest::kUnreachable, false, "cannot be reached"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        std::vector<std::string> args = {"users", "--uri", c.uri, "--base", Ldap().BaseDN()};
        // Here the wrong CA arrives through the command line option, not through the environment
        // as in the tests above.
        if (c.untrustedCa) args.insert(args.end(), {"--ca-file", UntrustedCa()});
        auto r = clitest::Tool(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
