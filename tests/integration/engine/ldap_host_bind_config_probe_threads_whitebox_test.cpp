// The fuller host build from the stored configuration runs the server type
// check and the schema probe at the same time. What the caller gets (result,
// type, schema classes, library error, diagnostic text, core error) must be
// what it gets when the two run in turn in its own thread, the type check's
// failure first. The real ldapsearch runs behind a wrapper that can fail or
// hold chosen searches. White-box: the cache time is set for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

// What a build leaves to its caller.
struct Seen {
    int rc = 0;
    int type = -1;
    VEXOLDAP_SCHEMA schema = 0;
    int error = 0;
    std::string diagnostic;
    int core = 0;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{rc " << s.rc << ", type " << s.type << ", schema 0x" << std::hex << s.schema << std::dec
              << ", error " << s.error << ", diagnostic '" << s.diagnostic << "', core 0x" << std::hex << s.core
              << std::dec << "}";
}

Seen Take(int rc, const VEXOLDAP_HOST &host) {
    return {rc, host.nServerType, host.schema, VEXOLDAPErrGet(), VEXOLDAPErrGetDiagnostic(), KELBCErrGet()};
}

// The build as it was made before: type check, then schema probe, in turn.
Seen InTurn() {
    VEXOLDAPErrReset();
    VEXOLDAP_HOST host{};
    int rc = VEXOLDAPHostInitByBindConfigOnly(&host);
    if (rc == 0) {
        rc = VEXOLDAPBrowserCheckServerType(&host) < 0 ? 0 : 1;
        if (rc == 1) rc = VEXOLDAPHostGetSupportedSchema(&host) < 0 ? 0 : 1;
    }
    Seen s = Take(rc, host);
    VEXOLDAPHostFree(&host);
    return s;
}

Seen Together() {
    VEXOLDAPErrReset();
    VEXOLDAP_HOST host{};
    const int rc = VEXOLDAPHostInitByBindConfig(&host);
    Seen s = Take(rc, host);
    VEXOLDAPHostFree(&host);
    return s;
}

// The build that also tells when the stored credentials have bound: what it
// gives, and the notices it got (each with the type it carried and whether it
// came on the calling thread, before the call returned).
struct Notices {
    std::vector<int> types;
    bool otherThread = false;
    bool afterReturn = false;
    bool returned = false;
    std::thread::id caller = std::this_thread::get_id();
    static void Bound(void *pArg, int nServerType) {
        auto *n = static_cast<Notices *>(pArg);
        n->types.push_back(nServerType);
        n->otherThread = n->otherThread || std::this_thread::get_id() != n->caller;
        n->afterReturn = n->afterReturn || n->returned;
        if (const char *order = std::getenv("VEXOTEST_ORDER")) {
            if (FILE *f = std::fopen(order, "a")) {
                std::fputs("bound\n", f);
                std::fclose(f);
            }
        }
    }
};

Seen Notified(Notices *pNotices) {
    VEXOLDAPErrReset();
    VEXOLDAP_HOST host{};
    const int rc = VEXOLDAPHostInitByBindConfigNotify(&host, Notices::Bound, pNotices);
    pNotices->returned = true;
    Seen s = Take(rc, host);
    VEXOLDAPHostFree(&host);
    return s;
}

// A wrapper around the real ldapsearch: counts runs, and fails the searches
// whose arguments match a shell case pattern: those of the type check with
// LDAP result 49, those of the schema probe with 50, each with its own
// diagnostic text, so that the test sees whose error the caller got.
std::string Wrapper(const std::string &typeFails, const std::string &schemaFails = "") {
    std::string s = "case \"$*\" in\n";
    if (!typeFails.empty())
        s += "  " + typeFails +
             ") printf 'ldap_bind: Invalid credentials (49)\\n\\tadditional info: type refused\\n' >&2; exit 49 ;;\n";
    if (!schemaFails.empty())
        s += "  " + schemaFails +
             ") printf 'Insufficient access (50)\\n\\tadditional info: schema refused\\n' >&2; exit 50 ;;\n";
    return bindconfigtest::CountingWrapper(s + "esac\n");
}

class BindConfigProbes : public bindconfigtest::JoinedDirectories {
protected:
    static void SetUpTestSuite() { StartDirectories(true); }
    static void TearDownTestSuite() { StopDirectories(); }
    void SetUp() override { vexo::SetServerTypeCacheTime(std::chrono::milliseconds(0)); }
};

// Every make and every way of failing: the same as in turn.
TEST_F(BindConfigProbes, CallerSeesWhatTheProbesInTurnGive) {
    const struct {
        const char *name;
        const char *typeFails, *schemaFails;  // "" none
        int rc;
    } cases[] = {
        {"both succeed", "", "", 1},
        {"first type search fails", "*cn=vexoconf*", "", 0},
        {"second type search fails", "*macosxodconfig*", "", 0},
        {"root DSE search fails", "", "*subschemaSubentry*", 0},
        {"schema entry search fails", "", "*objectclasses*", 0},
        {"type and schema fail", "*cn=vexoconf*", "*subschemaSubentry*", 0},
    };
    for (const vexotest::Slapd *server : {vexo_, other_}) {
        JoinTo(*server);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(server == vexo_ ? "appliance's make: " : "other make: ") + c.name);
            Tool(Wrapper(c.typeFails, c.schemaFails));
            const Seen before = InTurn();
            const Seen now = Together();
            EXPECT_EQ(before, now);
            // Told once when the first type search answered, with the type
            // when that search decided it; never when it failed.
            Notices notices;
            EXPECT_EQ(before, Notified(&notices));
            const bool answered = std::string(c.typeFails) != "*cn=vexoconf*";
            EXPECT_EQ(answered ? std::vector<int>{server == vexo_ ? LDAP_SERVER_TYPE_VEXO : -1} : std::vector<int>{},
                      notices.types);
            EXPECT_FALSE(notices.otherThread);
            EXPECT_FALSE(notices.afterReturn);
            // A failing second type search is only reached on the other make.
            const int rc = (server == vexo_ && std::string(c.typeFails) == "*macosxodconfig*") ? 1 : c.rc;
            EXPECT_EQ(rc, now.rc);
            if (rc == 1) {
                EXPECT_NE(0u, now.schema & LDAP_SCHEMA_POSIX_ACCOUNT);
            } else if (*c.typeFails) {  // the type check's failure wins
                EXPECT_EQ(49, now.error);
                EXPECT_EQ("type refused", now.diagnostic);
            } else {
                EXPECT_EQ(50, now.error);
                EXPECT_EQ("schema refused", now.diagnostic);
            }
        }
    }
}

// The root DSE search and the second type search each wait for the other to
// have started: in turn, the first of them would give up and fail the build.
// (The schema probe starts once the first type search has answered: the
// stored credentials have bound by then.)
TEST_F(BindConfigProbes, ProbesRunAtTheSameTime) {
    JoinTo(*other_);
    Tool(bindconfigtest::CountingWrapper(
        "mine=''; theirs=''\n"
        "case \"$*\" in\n"
        "  *macosxodconfig*) mine=/tmp/probe.type; theirs=/tmp/probe.schema ;;\n"
        "  *subschemaSubentry*) mine=/tmp/probe.schema; theirs=/tmp/probe.type ;;\n"
        "esac\n"
        "if [ -n \"$mine\" ]; then\n"
        "  : > \"$mine\"; n=0\n"
        "  while [ ! -e \"$theirs\" ]; do n=$((n+1)); [ $n -gt 100 ] && exit 81; sleep 0.05; done\n"
        "fi\n"));
    const Seen now = Together();
    ::unlink("/tmp/probe.type");
    ::unlink("/tmp/probe.schema");
    EXPECT_EQ(1, now.rc) << now;
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, now.type);
    EXPECT_EQ(4, Runs());
}

// A wrong stored password costs the directory's account one failed bind per
// build, as the probes in turn did: the schema probe never binds before the
// type check has.
TEST_F(BindConfigProbes, WrongStoredPasswordCostsOneFailedBind) {
    vexotest::SlapdOptions options;
    options.users = 1;
    vexotest::Slapd ldap(options);
    joined_ = std::make_unique<join::Joined>(
        join::JoinSettings{ldap.HostPort(), ldap.BaseDN(), vexotest::kReaderDN, "not-the-reader-password"});
    Tool(Wrapper(""));
    ASSERT_EQ(0, ldap.FailedBinds(vexotest::kReaderDN));
    const Seen now = Together();
    EXPECT_EQ(0, now.rc);
    EXPECT_EQ(49, now.error) << now;
    EXPECT_EQ(1, ldap.FailedBinds(vexotest::kReaderDN));
    EXPECT_EQ(1, Runs());
    // The build that tells the caller when to start its own reads: no notice,
    // so a caller that waits for it binds no further time.
    Notices notices;
    EXPECT_EQ(now, Notified(&notices));
    EXPECT_TRUE(notices.types.empty());
    EXPECT_EQ(2, ldap.FailedBinds(vexotest::kReaderDN));
    EXPECT_EQ(1, Runs());
}

// On a directory of another make the notice comes between the two type
// searches, so that the caller's reads overlap the second; within the cache
// time it comes at once, with the kept type, and no search runs.
TEST_F(BindConfigProbes, NoticeComesBetweenTheTypeSearchesOrAtOnceWhenKept) {
    const std::string order = "/tmp/probe.order";
    ::setenv("VEXOTEST_ORDER", order.c_str(), 1);
    for (const vexotest::Slapd *server : {vexo_, other_}) {
        SCOPED_TRACE(server == vexo_ ? "appliance's make" : "other make");
        vexo::SetServerTypeCacheTime(std::chrono::seconds(vexo::kServerTypeCacheSeconds));
        JoinTo(*server);
        ::unlink(order.c_str());
        Tool(bindconfigtest::CountingWrapper("case \"$*\" in\n  *cn=vexoconf*) echo type1 >> " + order +
                                             " ;;\n  *macosxodconfig*) echo type2 >> " + order + " ;;\nesac\n"));
        Notices first;
        const Seen built = Notified(&first);
        ASSERT_EQ(1, built.rc) << built;
        EXPECT_EQ(server == vexo_ ? "type1\nbound\n" : "type1\nbound\ntype2\n", vexotest::ReadFile(order));
        EXPECT_EQ(3 + (server == vexo_ ? 0 : 1), Runs());
        Notices kept;
        const Seen again = Notified(&kept);
        EXPECT_EQ(built.rc, again.rc);
        EXPECT_EQ(built.type, again.type);
        EXPECT_EQ(built.schema, again.schema);
        EXPECT_EQ(std::vector<int>{built.type}, kept.types);
        EXPECT_EQ(0, Runs());
    }
    ::unsetenv("VEXOTEST_ORDER");
    ::unlink(order.c_str());
}

// With the cache on, the schema classes are kept beside the type: a second
// build within the time runs no search and gives the same host; a rejoin is
// probed again at once.
TEST_F(BindConfigProbes, SchemaIsKeptWithTheType) {
    vexo::SetServerTypeCacheTime(std::chrono::seconds(vexo::kServerTypeCacheSeconds));
    JoinTo(*vexo_);
    Tool(Wrapper(""));
    const Seen first = Together();
    ASSERT_EQ(1, first.rc) << first;
    EXPECT_EQ(3, Runs());  // cn=vexoconf found; root DSE, schema entry
    const Seen second = Together();
    EXPECT_EQ(first.type, second.type);
    EXPECT_EQ(first.schema, second.schema);
    EXPECT_EQ(1, second.rc);
    EXPECT_EQ(0, Runs());

    // A schema probe that failed is not kept: the next build probes again.
    JoinTo(*other_);
    Tool(Wrapper("", "*objectclasses*"));
    EXPECT_EQ(0, Together().rc);
    EXPECT_EQ(4, Runs());
    Tool(Wrapper(""));
    const Seen other = Together();
    EXPECT_EQ(1, other.rc) << other;
    EXPECT_EQ(LDAP_SERVER_TYPE_OTHER, other.type);
    EXPECT_EQ(2, Runs());  // the type was kept; the schema is probed
    EXPECT_EQ(1, Together().rc);
    EXPECT_EQ(0, Runs());
}

// Callers in many threads at once, each build with its own worker, the cache
// shared: every one gets the same host (run under ThreadSanitizer too).
TEST_F(BindConfigProbes, ManyCallersAtOnce) {
    vexo::SetServerTypeCacheTime(std::chrono::milliseconds(50));
    JoinTo(*other_);
    const Seen expected = InTurn();
    ASSERT_EQ(1, expected.rc) << expected;
    constexpr int kThreads = 8, kBuilds = 4;
    std::vector<std::vector<Seen>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kBuilds; ++i) {
                seen[t].push_back(Together());
                if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the time
            }
        });
    for (std::thread &t : threads) t.join();
    for (const auto &list : seen)
        for (const Seen &s : list) {
            EXPECT_EQ(expected.rc, s.rc) << s;
            EXPECT_EQ(expected.type, s.type);
            EXPECT_EQ(expected.schema, s.schema);
        }
}

}  // namespace
