// vexoldap doctor on an appliance joined through the tool (StartTLS), and
// what depends on the CA SSSD trusts: the doctor's TLS step, a join with
// --ca-file, and the expiry notice when the directory cannot be asked.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace join = vexotest::join;

namespace {

using clitest::At;
using clitest::Cat;
using clitest::JValue;
using clitest::Lines;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

// The slapd is one shared instance, so whatever a test changes in the directory stays there for
// the tests after it.
vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// Builds the arguments of a StartTLS join that binds as the reader account. The extra options go
// last, so {"--ca-file", path} gives the same join with a CA file added.
std::vector<std::string> JoinArgs(std::vector<std::string> extra = {}) {
    return Cat(Cat(Cat({"join", "--json", "--ssl", "start_tls"}, At(Ldap())),
                   {"--bind-dn", vexotest::kReaderDN, "--password-file",
                    PasswordFile("reader.pw", vexotest::kReaderPassword)}),
               extra);
}

// step id -> status of a doctor document.
std::string StateOf(const JValue &doc, const std::string &id) {
    for (const JValue &s : doc["steps"].items)
        if (s["step"].Str() == id) return s["status"].Str();
    // No status has this text, so an absent step fails a comparison with "ok", "fail" or "skip"
    // and the message says why.
    return "(missing)";
}

// The pointer leads into doc, so doc must be a variable that outlives it. It is null when no step
// has the id; callers assert that before they read the hint or the detail.
const JValue *StepOf(const JValue &doc, const std::string &id) {
    for (const JValue &s : doc["steps"].items)
        if (s["step"].Str() == id) return &s;
    return nullptr;
}

// The order counts: the test below compares the ids of the document with this list as whole
// vectors, so a step added, dropped or moved in the doctor has to be changed here too.
const std::vector<std::string> kSteps = {"config", "secret", "servers",  "tls", "bind",
                                         "users",  "sssd",   "nsswitch", "nss", "idmap"};

// Runs first, before the suite below joins.
TEST(DoctorNotJoined, SaysSoAndSkipsTheRest) {
    auto r = Tool({"doctor", "--json"});
    // Status 4 is the answer without a join; on a joined appliance with a failing step the doctor
    // exits with 1, as the TLS test below expects.
    EXPECT_EQ(r.status, 4) << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_EQ(doc["schema"].Int(), 1);
    EXPECT_EQ(doc["doctor"].Str(), "fail");
    std::vector<std::string> ids;
    for (const JValue &s : doc["steps"].items) ids.push_back(s["step"].Str());
    EXPECT_EQ(ids, kSteps);
    EXPECT_EQ(StateOf(doc, "config"), "fail");
    EXPECT_EQ(StateOf(doc, "bind"), "skip");
    EXPECT_EQ(StateOf(doc, "idmap"), "ok");
    auto text = Tool({"doctor"});
    // rfind with position 0 tests for a prefix: the text output has to open with the failed
    // configuration step.
    EXPECT_EQ(text.out.rfind("fail stored configuration reads back", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("\n     hint: join one: vexoldap join --help\n"), std::string::npos) << text.out;
}

// Joins once for the whole suite and keeps the result in static members, since a join per test
// would be repeated work. The tests therefore share one configuration file, one system CA state
// and one profile, and each has to put back what it changes or set what it needs at its start.
class Doctor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        appliance_ = std::make_unique<join::Appliance>();
        join_ = std::make_unique<vexotest::ProcessResult>(Tool(JoinArgs()));
    }
    static void TearDownTestSuite() {
        // Leaving comes before the appliance object is destroyed, as the tool still works on it.
        // The CA is installed again because a test may have ended with it removed.
        Tool({"leave"});
        vexotest::InstallSystemCa();
        join_.reset();
        appliance_.reset();
    }
    // A failed join makes each test of the suite fail here with the join's own error text, rather
    // than with misleading errors further on.
    void SetUp() override { ASSERT_EQ(join_->status, 0) << join_->err; }

    // The test CA in the system's certificate directory, where SSSD looks, or not.
    static void TrustTheTestCa(bool trust) {
        if (trust)
            vexotest::InstallSystemCa();
        else
            vexotest::RemoveSystemCa();
    }
    // Rewrites the joined domain's ldap_uri; returns the old configuration.
    static std::string SetUri(const std::string &uri) {
        std::string conf = vexotest::ReadFile(join::kSssdConf);
        // The match takes in the line end, so it hits only the single-server line that the join
        // wrote for this host and port.
        std::string old = "ldap_uri = ldap://" + Ldap().HostPort() + "\n";
        std::string changed = conf;
        size_t at = changed.find(old);
        if (at != std::string::npos) changed.replace(at, old.size(), "ldap_uri = " + uri + "\n");
        vexotest::WriteFile(join::kSssdConf, changed, 0644);
        // This is the text from before the change. The caller writes it back as soon as its tool
        // runs are done.
        return conf;
    }

    static std::unique_ptr<join::Appliance> appliance_;
    static std::unique_ptr<vexotest::ProcessResult> join_;
};

std::unique_ptr<join::Appliance> Doctor::appliance_;
std::unique_ptr<vexotest::ProcessResult> Doctor::join_;

TEST_F(Doctor, TlsVerifiesAgainstWhatSssdTrusts) {
    // The test CA taken out of the directory SSSD trusts: the tool's own
    // runs still trust it (LDAPTLS_CACERT), SSSD would not. The doctor says where it breaks.
    TrustTheTestCa(false);
    auto broken = ParseJson(Tool({"doctor", "--json"}).out);
    EXPECT_EQ(StateOf(broken, "config"), "ok");
    EXPECT_EQ(StateOf(broken, "secret"), "ok");
    EXPECT_EQ(StateOf(broken, "servers"), "ok");
    EXPECT_EQ(StateOf(broken, "tls"), "fail");
    const JValue *tls = StepOf(broken, "tls");
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(tls, nullptr);
    EXPECT_NE((*tls)["hint"].Str().find("update-ca-certificates"), std::string::npos);
    EXPECT_NE((*tls)["detail"].Str().find("/etc/ssl/certs (ldap_tls_cacertdir)"), std::string::npos)
        << (*tls)["detail"].Str();

    TrustTheTestCa(true);
    auto r = Tool({"doctor", "--json"});
    auto doc = ParseJson(r.out);
    // These are nine of the ten steps; nss is left out because it has its own expectation below.
    for (const char *ok : {"config", "secret", "servers", "tls", "bind", "users", "sssd", "nsswitch", "idmap"})
        EXPECT_EQ(StateOf(doc, ok), "ok") << ok << "\n" << r.out;
    // No SSSD daemon runs in the sandbox: the user does not resolve.
    EXPECT_EQ(StateOf(doc, "nss"), "fail");
    // One failed step is enough for status 1: here nss fails while the other nine are expected to
    // be ok.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((*StepOf(doc, "users"))["detail"].Str().find("e.g. "), std::string::npos);
    auto text = Tool({"doctor"}).out;
    EXPECT_NE(text.find("ok   TLS verifies against the configured CA  StartTLS, CA "), std::string::npos) << text;
    EXPECT_NE(text.find("fail a directory user resolves through NSS"), std::string::npos) << text;
}

TEST_F(Doctor, EachServerOfTheListIsAsked) {
    TrustTheTestCa(true);
    // The first server answers and the second is expected not to, so a doctor that stopped at the
    // first success would report ok and fail this test.
    std::string saved = SetUri("ldap://" + Ldap().HostPort() + ", ldap://127.0.0.1:9");
    auto doc = ParseJson(Tool({"doctor", "--json"}).out);
    // Restored before the checks, because a failing ASSERT returns from the test at once and would
    // leave the changed list to later tests.
    vexotest::WriteFile(join::kSssdConf, saved, 0644);
    EXPECT_EQ(StateOf(doc, "servers"), "fail");
    const JValue *servers = StepOf(doc, "servers");
    ASSERT_NE(servers, nullptr);
    // The detail has to begin with the server that failed, not with the first of the list.
    EXPECT_EQ((*servers)["detail"].Str().rfind("127.0.0.1:9: ", 0), 0u) << (*servers)["detail"].Str();
}

TEST_F(Doctor, JoinWithACaFileNeedsTheSystemStoreToAgree) {
    TrustTheTestCa(false);
    std::string before = vexotest::ReadFile(join::kSssdConf);
    // The CA file itself matches the server, but the system store lacks the CA at this point, so
    // the join has to be refused although its own TLS check could succeed.
    auto refused = Tool(JoinArgs({"--ca-file", Ldap().CaFile()}));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find("but not against the system's certificate store, which SSSD uses"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos);
    // Compares the whole file, so a refused join may not alter a single byte of the existing
    // configuration.
    EXPECT_EQ(vexotest::ReadFile(join::kSssdConf), before);

    TrustTheTestCa(true);
    // The same command with only the system store changed, which shows that the store decided the
    // refusal above.
    auto joined = Tool(JoinArgs({"--ca-file", Ldap().CaFile()}));
    EXPECT_EQ(joined.status, 0) << joined.err;
}

TEST_F(Doctor, ExpiryWhenTheDirectoryCannotBeAsked) {
    std::string saved = SetUri("ldap://127.0.0.1:9");
    // Both runs have to come between the change of the URI and the restore, so that text and JSON
    // output meet the same unreachable server.
    auto text = Tool({"expiry", "alice"});
    auto json = Tool({"expiry", "--json", "alice"});
    vexotest::WriteFile(join::kSssdConf, saved, 0644);
    // As --help says: exit status 1 and an error line, never "no notice".
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err.rfind("vexoldap expiry: the expiry notice of \"alice\" cannot be determined: ", 0), 0u)
        << text.err;
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(ParseJson(json.out)["error"]["exitStatus"].Int(), 1);
    // The configuration is restored by now, so the directory can be asked: an unknown user gives
    // 3, distinct from the 1 of a directory that cannot be reached.
    auto unknown = Tool({"expiry", "nosuch"});
    EXPECT_EQ(unknown.status, 3);
}

// The subcommands of a joined appliance follow the same contract.
TEST_F(Doctor, JoinedSubcommandsFollowTheSchema) {
    const std::vector<std::vector<std::string>> runs = {
        {"status"},           {"expiry", "alice"},       {"profile", "get"}, {"samba", "status"},
        {"doctor"},           {"users", "--limit", "2"}, {"user", "alice"},  {"members", "staff"},
        {"groups-of", "bob"}, {"idmap", "uid", "alice"}, {"check"},          {"policy"}};
    for (const auto &args : runs) {
        auto r = Tool(Cat(args, {"--json"}));
        JValue doc;
        // doc is declared outside the macro because the statement runs in a scope of its own. Exit
        // statuses are not checked in this loop: doctor, for one, exits with 1 here and still has
        // to print a valid document.
        ASSERT_NO_THROW(doc = ParseJson(r.out)) << vexotest::JoinArgs(args) << "\n" << r.out << r.err;
        EXPECT_EQ(doc["schema"].Int(), 1) << vexotest::JoinArgs(args);
        EXPECT_EQ(doc.keys.front(), "schema") << vexotest::JoinArgs(args);
    }
    const JValue user = ParseJson(Tool({"user", "--json", "alice"}).out);
    EXPECT_EQ(user["user"]["name"].Str(), "alice");
    EXPECT_EQ(user["user"]["uid"].Int(), 1001);
    const JValue users = ParseJson(Tool({"users", "--json", "--match", "alice"}).out);
    // Asserted before the element is indexed below.
    ASSERT_EQ(users["users"].size(), 1u);
    EXPECT_EQ(users["users"][0]["name"].Str(), "alice");
    EXPECT_EQ(users["users"][0]["uid"].Int(), 1001);
    const JValue members = ParseJson(Tool({"members", "--json", "staff"}).out);
    EXPECT_EQ(members["users"][0]["name"].Str(), "alice");
}

// mail without --user on the joined appliance asks whose address to change.
TEST_F(Doctor, MailAsksForTheUser) {
    std::string pw = PasswordFile("bob.pw", std::string(vexotest::kUserPassword) + "\n");
    int master = -1;
    // The child gets a pseudo-terminal as its standard input, output and error, so the tool can
    // prompt; the parent reads and answers through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> args = {clitest::kTool, "mail", "--password-file", pw, "bobby@example.com"};
        // execv wants a null-terminated array of mutable pointers. They point into args, which
        // must not change until the call.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(clitest::kTool.c_str(), argv.data());
        // Reached only if execv fails. _exit keeps the forked copy from running on as a second
        // test process or flushing the parent's buffered output.
        _exit(127);
    }
    // Collects output until the wanted text shows up, which may be split over several reads. It
    // gives up after 100 rounds of at most 100 ms of waiting each, about 10 seconds of silence, or
    // when the terminal closes, and returns what it has so far.
    auto readUntil = [&](const std::string &what) {
        std::string text;
        for (int i = 0; i < 100 && text.find(what) == std::string::npos; ++i) {
            struct pollfd p {
                master, POLLIN, 0
            };
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    };
    EXPECT_NE(readUntil("User whose mail address to change: ").find("User whose mail address to change: "),
              std::string::npos);
    ASSERT_EQ(write(master, "bob\n", 4), 4);
    std::string rest = readUntil("is now bobby@example.com");
    int status = 0;
    pid_t done = 0;
    // Polls for about 5 seconds (100 times 50 ms) so that a hanging tool cannot block the test
    // run. After that the child is killed and reaped, and WIFEXITED is then false, which fails the
    // test below.
    for (int i = 0; i < 100 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(50000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Closed only after the child is reaped, since closing the master hangs up the child's
    // terminal and could end it early.
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << rest;
    EXPECT_NE(rest.find("mail of " + Ldap().UserDN("bob") + " is now bobby@example.com"), std::string::npos) << rest;
    // Asks the directory itself, so the tool's success message alone is not enough.
    EXPECT_NE(Ldap().Search(Ldap().UserDN("bob"), "(objectClass=*)", {"mail"}, "base").find("mail: bobby@example.com"),
              std::string::npos);
    // Sets the address again on the shared slapd, so the new one does not reach later tests.
    Ldap().Apply("dn: " + Ldap().UserDN("bob") + "\nchangetype: modify\nreplace: mail\nmail: bob@example.com\n");
}

TEST_F(Doctor, ListingsUseTheProfilesFilter) {
    auto set = Tool({"profile", "set", "--filter", "passwd=(&(objectClass=posixAccount)(uid=a*))"});
    ASSERT_EQ(set.status, 0) << set.err;
    auto users = Tool({"users", "--json"});
    auto matched = Tool({"users", "--json", "--match", "*ce"});
    // Clears the filter before the first check on the listings, so a failing ASSERT does not leave
    // the profile narrowed for other tests.
    auto reset = Tool({"profile", "set", "--filter", "passwd="});
    ASSERT_EQ(users.status, 0) << users.err;
    std::vector<std::string> names;
    // The document is held in a variable because the loop walks a list inside it; a temporary
    // could be gone before the first round.
    const JValue usersDoc = ParseJson(users.out);
    for (const JValue &u : usersDoc["users"].items) names.push_back(u["name"].Str());
    // Without this, an empty listing would pass the loop below without a single check.
    ASSERT_FALSE(names.empty());
    for (const std::string &n : names) EXPECT_EQ(n.rfind("a", 0), 0u) << n;
    // --match narrows the profile's selection further.
    std::vector<std::string> both;
    const JValue matchedDoc = ParseJson(matched.out);
    for (const JValue &u : matchedDoc["users"].items) both.push_back(u["name"].Str());
    // The filter keeps names that start with "a" and the match those that end in "ce"; alice meets
    // both. A match that replaced the filter could also bring in names with another first letter.
    EXPECT_EQ(both, std::vector<std::string>{"alice"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    // With the filter cleared the count has to be back at the full 310 users, which shows that the
    // empty value really removed it.
    EXPECT_EQ(ParseJson(Tool({"users", "--json"}).out)["count"].Int(), 310);
}

}  // namespace
