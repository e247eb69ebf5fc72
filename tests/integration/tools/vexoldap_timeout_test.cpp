// The vexoldap tool's --timeout, before and after the subcommand, against a
// loopback server that accepts connections and never answers: every run ends
// at the bound with "timed out", wherever the option stands, and status on an
// appliance joined to such a server ends too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "integration/hardening/loopback_ldap.h"
#include "integration/tools/cli_test_util.h"
#include "support/joined_appliance.h"
#include "support/process.h"

namespace join = vexotest::join;

namespace {

using clitest::Cat;
using clitest::ParseJson;
using clitest::Tool;
using hardeningtest::LoopbackLdap;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A run bounded to 2 s must be over well before the 10 s a connection may take
// by default, and long before the 300 s default of a whole run.
constexpr double kBound = 6.0;

TEST(CliTimeout, BoundsTheRunBeforeOrAfterTheSubcommand) {
    LoopbackLdap server(LoopbackLdap::kSilent);
    const std::vector<std::string> at = {"--host", server.HostPort(), "--base", "dc=example,dc=com"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"before", Cat({"--timeout", "2", "users"}, at)},
        {"before, with =", Cat({"--timeout=2", "users"}, at)},
        {"right after the subcommand", Cat({"users", "--timeout", "2"}, at)},
        {"after the other options", Cat(Cat({"users"}, at), {"--timeout", "2"})},
        {"after, with =", Cat(Cat({"users"}, at), {"--timeout=2"})},
        {"after, with --json", Cat(Cat({"group", "staff"}, at), {"--json", "--timeout", "2"})},
    };
    // The runs go on at the same time: each waits out its own bound.
    struct Run {
        vexotest::ProcessResult result;
        double seconds = 0;
    };
    std::vector<std::future<Run>> runs;
    for (const Case &c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            const auto start = Clock::now();
            Run run;
            run.result = Tool(c.args);
            run.seconds = SecondsSince(start);
            return run;
        }));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const Run run = runs[i].get();
        const vexotest::ProcessResult &r = run.result;
        EXPECT_LT(run.seconds, kBound) << r.err;
        EXPECT_GE(run.seconds, 1.5) << "the tool waited for the server" << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
            const clitest::JValue doc = ParseJson(r.out);
            EXPECT_EQ(doc["error"]["key"].Str(), "ldap_timed_out") << r.out;
        } else {
            EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("ldap_timed_out"), std::string::npos) << r.err;
        }
    }
    EXPECT_GE(server.Connections(), static_cast<int>(std::size(cases))) << "every run reached the server";
}

TEST(CliTimeout, RefusesBadValuesInEitherPosition) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"--timeout", "0", "users"}, "--timeout must be at least 1 second"},
        {{"users", "--timeout", "0"}, "--timeout must be at least 1 second"},
        {{"users", "--timeout", "soon"}, "--timeout must be a decimal number"},
        {{"users", "--timeout=-1"}, "--timeout must be a decimal number"},
        {{"users", "--timeout", "86401"}, "out of range"},
        {{"users", "--timeout"}, "--timeout needs SECONDS"},
        {{"--timeout"}, "--timeout needs SECONDS"},
        {{"users", "--timeout", "3", "--timeout", "4"}, "--timeout is given twice"},
        {{"--timeout", "3", "users", "--timeout", "4"}, "--timeout is given twice"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const vexotest::ProcessResult r = Tool(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(CliTimeout, IsListedInEverySubcommandsHelp) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"users", "--help"}, {"status", "--help"}, {"profile", "get", "--help"}, {"--help"}}) {
        SCOPED_TRACE(args[0]);
        const vexotest::ProcessResult r = Tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("--timeout SECONDS"), std::string::npos) << r.out;
    }
}

// Status on an appliance joined to a server that never answers: the reads of
// the directory end at the bound, and status still reports what it knows.
TEST(CliTimeout, StatusOfAJoinedApplianceWhoseServerNeverAnswers) {
    LoopbackLdap server(LoopbackLdap::kSilent);
    join::Joined joined({server.HostPort(), "dc=example,dc=com", vexotest::kReaderDN, "silent-status-pw"});
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"status", "--timeout", "2"}, {"--timeout", "2", "status", "--json"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto start = Clock::now();
        const vexotest::ProcessResult r = Tool(args);
        EXPECT_LT(SecondsSince(start), kBound) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        if (args.back() == "--json") {
            const clitest::JValue doc = ParseJson(r.out);
            EXPECT_TRUE(doc["joined"].Bool());
            EXPECT_FALSE(doc["reachable"].Bool());
            EXPECT_NE(doc["serverError"].Str().find("timed out"), std::string::npos) << r.out;
            EXPECT_FALSE(doc["directoryUsersResolve"].Bool());
        } else {
            EXPECT_NE(r.out.find("joined:"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("timed out"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("directory users resolve: no (no directory user could be read)"), std::string::npos)
                << r.out;
        }
    }
}

}  // namespace
