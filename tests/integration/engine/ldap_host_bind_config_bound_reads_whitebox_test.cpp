// Once a server type is kept for the stored configuration (its credentials
// have bound within the cache time), the password page reads its page and
// policy entries at the same time, and the schema probe of the fuller build
// reads the root DSE and the usual schema entry at the same time. What the
// caller gets (result, outputs, library error, diagnostic text, core error)
// must be what the reads in turn give, for every read that fails; the reads
// must really overlap; and a wrong stored password still costs one failed
// bind per call. The real ldapsearch runs behind a wrapper that can fail,
// answer or hold chosen searches. White-box: the cache time is set here.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/ldap_host_bind_config.h"
#include "integration/engine/bind_config_test_util.h"
#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/process.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using bindconfigtest::Runs;

// What the library leaves to its caller besides the outputs.
struct ErrorState {
    int error = 0;
    std::string diagnostic;
    int core = 0;
    bool operator==(const ErrorState &) const = default;
};

ErrorState Errors() { return {VEXOLDAPErrGet(), VEXOLDAPErrGetDiagnostic(), KELBCErrGet()}; }

struct Page {
    int rc = 0;
    std::string url, server;
    ErrorState errors;
    bool operator==(const Page &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Page &p) {
    return os << "{rc " << p.rc << ", url '" << p.url << "', server '" << p.server << "', error " << p.errors.error
              << ", diagnostic '" << p.errors.diagnostic << "', core 0x" << std::hex << p.errors.core << std::dec
              << "}";
}

struct Schema {
    int rc = 0;
    int type = -1;
    VEXOLDAP_SCHEMA schema = 0;
    ErrorState errors;
    bool operator==(const Schema &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Schema &s) {
    return os << "{rc " << s.rc << ", type " << s.type << ", schema 0x" << std::hex << s.schema << std::dec
              << ", error " << s.errors.error << ", diagnostic '" << s.errors.diagnostic << "', core 0x" << std::hex
              << s.errors.core << std::dec << "}";
}

// One branch of the wrapper's case: a shell pattern over the arguments and
// what to do then.
struct Branch {
    std::string pattern, action;
};

std::string Fail(int code, const std::string &name, const std::string &why) {
    return "printf '" + name + " (" + std::to_string(code) + ")\\n\\tadditional info: " + why + "\\n' >&2; exit " +
           std::to_string(code);
}

// A wrapper around the real ldapsearch: counts runs, takes the first branch
// whose pattern matches, and runs the real tool otherwise. "cn=Other" in the
// arguments is read as cn=Subschema (a schema entry of another name).
std::string Wrapper(const std::vector<Branch> &branches) {
    std::string s = "case \"$*\" in\n";
    for (const Branch &b : branches) s += "  " + b.pattern + ") " + b.action + " ;;\n";
    s += "esac\n"
         "for a; do shift; [ \"$a\" = cn=Other ] && a=cn=Subschema; set -- \"$@\" \"$a\"; done\n";
    return bindconfigtest::CountingWrapper(s);
}

// The two searches matching a and b each wait until the other has started:
// run in turn, the first of them gives up and fails.
std::vector<Branch> WaitForEachOther(const std::string &a, const std::string &b) {
    auto wait = [](const char *mine, const char *theirs) {
        return std::string(": > ") + mine + "; n=0; while [ ! -e " + theirs +
               " ]; do n=$((n+1)); [ $n -gt 100 ] && exit 81; sleep 0.05; done";
    };
    return {{a, wait("/tmp/read.a", "/tmp/read.b")}, {b, wait("/tmp/read.b", "/tmp/read.a")}};
}

const std::string kPage = "*cn=PwdPage*";
const std::string kPolicy = "*cn=vexopwpolicy*";
const std::string kRootDse = "*subschemaSubentry*";
const std::string kUsualSchema = "*cn=Subschema*objectclasses*";
const std::string kOtherSchema = "*cn=Other*objectclasses*";
const std::string kNamesOther = "printf 'dn:\\nsubschemaSubentry: cn=Other\\n\\n'; exit 0";

class BoundReads : public bindconfigtest::JoinedDirectories {
protected:
    static void SetUpTestSuite() { StartDirectories(false); }
    static void TearDownTestSuite() { StopDirectories(); }
    void SetUp() override { JoinTo(*vexo_); }
    void TearDown() override {
        JoinedDirectories::TearDown();
        ::unlink("/tmp/read.a");
        ::unlink("/tmp/read.b");
    }
    // The cache off (nothing is ever proven: the reads run in turn), or on
    // with the stored configuration's type just found.
    static void Prove(bool proven) {
        vexo::SetServerTypeCacheTime(proven ? std::chrono::milliseconds(std::chrono::seconds(60))
                                            : std::chrono::milliseconds(0));
        if (!proven) return;
        VEXOLDAP_HOST host{};
        ASSERT_EQ(1, VEXOLDAPHostInitByBindConfigWithServerType(&host));
        VEXOLDAPHostFree(&host);
        Runs();
    }
    static Page PageRead() {
        VEXOLDAPErrReset();
        char url[256] = "", server[256] = "";
        const int rc = VEXOLDAPBrowserPwdPageGet(url, sizeof url, server, sizeof server);
        return {rc, url, server, Errors()};
    }
    // The fuller build: with the type kept, only the schema probe searches.
    static Schema Build() {
        VEXOLDAPErrReset();
        VEXOLDAP_HOST host{};
        const int rc = VEXOLDAPHostInitByBindConfig(&host);
        Schema s{rc, host.nServerType, host.schema, Errors()};
        VEXOLDAPHostFree(&host);
        return s;
    }
};

TEST_F(BoundReads, PasswordPageGivesWhatTheReadsInTurnGive) {
    const std::string pageFails = Fail(50, "Insufficient access", "page refused");
    const std::string policyFails = Fail(53, "Server is unwilling to perform", "policy refused");
    const struct {
        const char *name;
        std::vector<Branch> branches;
        int rc;
        const char *diagnostic;
    } cases[] = {
        {"both read", {}, 1, ""},
        {"page read fails", {{kPage, pageFails}}, -1, "page refused"},
        {"policy read fails", {{kPolicy, policyFails}}, -1, "policy refused"},
        {"both fail: the page's failure wins", {{kPage, pageFails}, {kPolicy, policyFails}}, -1, "page refused"},
        {"page entry missing", {{kPage, "exit 0"}}, -1, ""},
        {"policy entry missing", {{kPolicy, "exit 0"}}, -1, ""},
        {"page missing, policy fails", {{kPage, "exit 0"}, {kPolicy, policyFails}}, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tool(Wrapper(c.branches));
        Prove(false);
        const Page inTurn = PageRead();
        EXPECT_EQ(c.rc, inTurn.rc) << inTurn;
        EXPECT_EQ(c.diagnostic, inTurn.errors.diagnostic);
        Prove(true);
        const Page together = PageRead();
        EXPECT_EQ(inTurn, together);
        EXPECT_EQ(2, Runs());  // the policy is read beside the page whatever the page gives
    }
}

TEST_F(BoundReads, SchemaProbeGivesWhatTheReadsInTurnGive) {
    const std::string dseFails = Fail(50, "Insufficient access", "root refused");
    const std::string schemaFails = Fail(53, "Server is unwilling to perform", "schema refused");
    const struct {
        const char *name;
        std::vector<Branch> branches;
        int rc;
        const char *diagnostic;
        int runs;  // with the reads at the same time
    } cases[] = {
        {"both read", {}, 1, "", 2},
        {"root DSE read fails", {{kRootDse, dseFails}}, 0, "root refused", 2},
        {"schema entry read fails", {{kUsualSchema, schemaFails}}, 0, "schema refused", 2},
        {"both fail: the root DSE's failure wins",
         {{kRootDse, dseFails}, {kUsualSchema, schemaFails}},
         0,
         "root refused",
         2},
        {"root DSE names no schema entry", {{kRootDse, "exit 0"}}, 0, "", 2},
        {"another schema entry is named", {{kRootDse, kNamesOther}}, 1, "", 3},
        {"another is named, the usual one fails", {{kRootDse, kNamesOther}, {kUsualSchema, schemaFails}}, 1, "", 3},
        {"another is named and fails", {{kRootDse, kNamesOther}, {kOtherSchema, schemaFails}}, 0, "schema refused", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tool(Wrapper(c.branches));
        Prove(false);
        // In turn: the type check, then the exported schema probe.
        VEXOLDAP_HOST host{};
        ASSERT_EQ(1, VEXOLDAPHostInitByBindConfigWithServerType(&host));
        VEXOLDAPErrReset();
        const int probed = VEXOLDAPHostGetSupportedSchema(&host);
        const Schema inTurn{probed < 0 ? 0 : 1, host.nServerType, host.schema, Errors()};
        VEXOLDAPHostFree(&host);
        EXPECT_EQ(c.rc, inTurn.rc) << inTurn;
        EXPECT_EQ(c.diagnostic, inTurn.errors.diagnostic);
        if (c.rc == 1) {
            EXPECT_NE(0u, inTurn.schema & LDAP_SCHEMA_POSIX_ACCOUNT);
        }
        Prove(true);
        const Schema together = Build();
        EXPECT_EQ(inTurn, together);
        EXPECT_EQ(c.runs, Runs());
    }
}

TEST_F(BoundReads, ReadsOverlapOnceTheCredentialsHaveBound) {
    Tool(Wrapper(WaitForEachOther(kPage, kPolicy)));
    Prove(true);
    const Page page = PageRead();
    EXPECT_EQ(1, page.rc) << page;
    EXPECT_EQ("web://{0}:7000/pwd/change", page.url);
    ::unlink("/tmp/read.a");
    ::unlink("/tmp/read.b");

    Tool(Wrapper(WaitForEachOther(kRootDse, kUsualSchema)));
    Prove(true);
    const Schema schema = Build();
    EXPECT_EQ(1, schema.rc) << schema;
    EXPECT_NE(0u, schema.schema & LDAP_SCHEMA_POSIX_ACCOUNT);
}

// With a wrong stored password the type check keeps nothing: every later
// call reads in turn and costs one failed bind, not one per read.
TEST_F(BoundReads, WrongStoredPasswordCostsOneFailedBindPerCall) {
    vexotest::SlapdOptions options;
    options.vexoconf = true;
    options.users = 1;
    vexotest::Slapd ldap(options);
    joined_.reset();  // the leave of the fixture's join comes first
    joined_ = std::make_unique<join::Joined>(
        join::JoinSettings{ldap.HostPort(), ldap.BaseDN(), vexotest::kReaderDN, "not-the-reader-password"});
    Tool(Wrapper({}));
    vexo::SetServerTypeCacheTime(std::chrono::seconds(60));
    ASSERT_EQ(0, ldap.FailedBinds(vexotest::kReaderDN));
    VEXOLDAP_HOST host{};
    EXPECT_EQ(0, VEXOLDAPHostInitByBindConfigWithServerType(&host));
    VEXOLDAPHostFree(&host);
    EXPECT_EQ(1, ldap.FailedBinds(vexotest::kReaderDN));
    EXPECT_EQ(1, Runs());

    const Page page = PageRead();
    EXPECT_EQ(-1, page.rc);
    EXPECT_EQ(49, page.errors.error) << page;
    EXPECT_EQ(2, ldap.FailedBinds(vexotest::kReaderDN));
    EXPECT_EQ(1, Runs());

    const Schema schema = Build();
    EXPECT_EQ(0, schema.rc);
    EXPECT_EQ(49, schema.errors.error) << schema;
    EXPECT_EQ(3, ldap.FailedBinds(vexotest::kReaderDN));
    EXPECT_EQ(1, Runs());
}

}  // namespace
