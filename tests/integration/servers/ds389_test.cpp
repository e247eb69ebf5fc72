// The library and the vexoldap tool against a real 389 Directory Server
// (tests/support/ds389_fixture.h): the bind check, listings, records and
// memberships, the server type, paging against the reader's size limit of
// 500, and a join whose files the real SSSD, NSS and PAM run on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/servers/servers_test_util.h"
#include "support/appliance.h"
#include "support/ds389_fixture.h"
#include "support/host_record.h"
#include "vexoldap.h"

namespace {

using servertest::Has;
using servertest::Json;
using servertest::Names;
using servertest::Server;
using vexotest::Appliance;
using vexotest::Ds389;

Ds389 &Ds() { return Ds389::Shared(); }
Server Manager() { return {Ds().HostPort(), Ds().BaseDN(), Ds().AdminDN(), Ds().AdminPassword()}; }
Server Reader() { return {Ds().HostPort(), Ds().BaseDN(), Ds().ReaderDN(), Ds().ReaderPassword()}; }

class Ds389Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Ds(); }
};

// The bind information check as the limited reader, over StartTLS with the
// CA SSSD trusts.
TEST_F(Ds389Test, BindCheckPasses) {
    vexotest::ProcessResult raw;
    auto doc = Json(servertest::Cat({"check"}, servertest::At(Reader())), &raw);
    ASSERT_EQ(raw.status, 0) << raw.out << raw.err;
    EXPECT_EQ(doc["check"].Str(), "passed");
    EXPECT_TRUE(doc["tls"].Bool());
    EXPECT_TRUE(doc["usersFound"].Bool());
}

// Listings as the Directory Manager, counted as ldapsearch counts them. The referral object below the base comes back
// as a continuation reference, which is no entry.
TEST_F(Ds389Test, ListingsCountAsLdapsearch) {
    const auto at = servertest::At(Manager());
    vexotest::ProcessResult raw;
    auto users = Json(servertest::Cat({"users"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    const int ldapsearch_users =
        servertest::EntryCount(Ds().Search(Ds().BaseDN(), "(objectClass=posixAccount)", {"1.1"}));
    EXPECT_EQ(ldapsearch_users, Ds().PosixUsers());
    EXPECT_EQ(users["count"].Int(), ldapsearch_users);
    std::vector<std::string> names = Names(users, "users");
    EXPECT_FALSE(Has(names, "(null)")) << "a continuation reference became a row";
    EXPECT_TRUE(Has(names, "alice") && Has(names, "user0600"));
    EXPECT_FALSE(Has(names, "contact")) << "no posixAccount";

    auto match = Json(servertest::Cat({"users", "--match", "ali*"}, at));
    EXPECT_EQ(Names(match, "users"), std::vector<std::string>{"alice"});

    auto groups = Json(servertest::Cat({"groups"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(groups["count"].Int(), Ds().PosixGroups());
}

// Records and memberships as the Directory Manager.
TEST_F(Ds389Test, RecordsAndMemberships) {
    const auto at = servertest::At(Manager());
    vexotest::ProcessResult raw;
    auto alice = Json(servertest::Cat({"user", "alice"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(alice["user"]["dn"].Str(), Ds().UserDN("alice"));
    EXPECT_EQ(alice["user"]["uid"].Int(), 1001);
    EXPECT_EQ(alice["user"]["gid"].Int(), 100);
    EXPECT_EQ(alice["user"]["home"].Str(), "/home/alice");
    EXPECT_EQ(alice["user"]["shell"].Str(), "/bin/bash");
    EXPECT_TRUE(alice["user"]["password"]["present"].Bool()) << "the manager reads userPassword";

    auto jose = Json(servertest::Cat({"user", "jose"}, at));
    EXPECT_EQ(jose["user"]["dn"].Str(), Ds().UserDN("jose"));

    auto staff = Json(servertest::Cat({"group", "staff"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(staff["group"]["gid"].Int(), 100);
    EXPECT_EQ(staff["group"]["members"].Strings(), (std::vector<std::string>{"alice", "bob"}));

    auto of = Json(servertest::Cat({"groups-of", "bob"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    std::vector<std::string> bobs = Names(of, "groups");
    EXPECT_TRUE(Has(bobs, "staff") && Has(bobs, "dev")) << raw.out;
    EXPECT_EQ(of["count"].Int(), 2);

    auto members = Json(servertest::Cat({"members", "everyone"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(members["count"].Int(), Ds().PosixUsers() - 5);
    auto primary = Json(servertest::Cat({"primary-members", "staff"}, at), &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(Names(primary, "users"), (std::vector<std::string>{"alice", "bob", "dave", "jose"}));
}

// The server type probe counts only real entries: 389 is neither the
// appliance's own make nor an Apple server, also with the referral below the base.
TEST_F(Ds389Test, ServerTypeIsOther) {
    for (const Server &s : {Manager(), Reader()}) {
        vexotest::HostRecord h(s.host, s.base, s.bind_dn.c_str(), s.password.c_str(), LDAP_SSL_START_TLS);
        EXPECT_EQ(VEXOLDAPBrowserCheckServerType(&h.h), 0) << s.bind_dn;
        EXPECT_EQ(h.h.nServerType, LDAP_SERVER_TYPE_OTHER) << s.bind_dn;
    }
}

// The reader may have 500 entries per search: 389 ends a paged search whose
// page is 500 or more with result 4 after 500 entries. The listings still
// come out whole with the default page of 1000.
TEST_F(Ds389Test, ListingsWorkAgainstTheReadersSizeLimit) {
    const auto at = servertest::At(Reader());
    struct Case {
        std::vector<std::string> args;
        int count;
    };
    const Case cases[] = {
        {{"users"}, Ds().PosixUsers()},
        {{"users", "--page-size", "499"}, Ds().PosixUsers()},
        {{"users", "--offset", "590", "--limit", "5"}, 5},
        // staff lists alice and bob and is the primary group of dave and jose too.
        {{"not-in", "staff"}, Ds().PosixUsers() - 4},
        {{"members", "everyone"}, Ds().PosixUsers() - 5},
    };
    for (const Case &c : cases) {
        vexotest::ProcessResult raw;
        auto doc = Json(servertest::Cat(c.args, at), &raw);
        EXPECT_EQ(raw.status, 0) << vexotest::JoinArgs(c.args) << "\n" << raw.err;
        if (doc.Has("count")) {
            EXPECT_EQ(doc["count"].Int(), c.count) << vexotest::JoinArgs(c.args);
        }
    }
}

// Joined to 389 with the tool (once for the suite): status and doctor tell
// the truth, and the real SSSD resolves users and groups and logs users in;
// an expired password does not log in. Leaving works also without a Samba
// configuration.
class Ds389JoinedTest : public Ds389Test {
protected:
    static void SetUpTestSuite() {
        Ds();
        Appliance::StopDaemons();
        Appliance::Install();
        join_ = std::make_unique<vexotest::ProcessResult>(servertest::Join(Reader()));
    }
    static void TearDownTestSuite() {
        servertest::Tool({"leave"});
        Appliance::StopDaemons();
        join_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(join_->status, 0) << join_->out << join_->err;
        ASSERT_TRUE(Appliance::WaitForUser("alice", 15));
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n%s\n", Appliance::Diagnostics().c_str(), Ds().Log().c_str());
    }
    static std::unique_ptr<vexotest::ProcessResult> join_;
};
std::unique_ptr<vexotest::ProcessResult> Ds389JoinedTest::join_;

TEST_F(Ds389JoinedTest, SssdResolvesAndLogsIn) {
    struct Step {
        std::vector<std::string> argv;
        int status;
        std::vector<std::string> contains;
    };
    const Step steps[] = {
        {{"getent", "passwd", "alice"}, 0, {"alice:*:1001:100:Alice:/home/alice:/bin/bash"}},
        {{"getent", "passwd", "user0600"}, 0, {"user0600:*:10600:1000:User 0600:/home/user0600:/bin/sh"}},
        {{"id", "bob"}, 0, {"uid=1002(bob)", "200(dev)"}},
        {{"getent", "group", "dev"}, 0, {"dev:*:200:", "bob", "carol"}},
        {{"getent", "passwd", "contact"}, 2, {}},
    };
    for (const Step &s : steps) {
        vexotest::ProcessResult r = vexotest::RunProcess(s.argv);
        EXPECT_EQ(r.status, s.status) << vexotest::JoinArgs(s.argv) << "\n" << r.out << r.err;
        for (const std::string &c : s.contains)
            EXPECT_NE(r.out.find(c), std::string::npos) << vexotest::JoinArgs(s.argv) << " lacks " << c << ":\n"
                                                        << r.out;
    }
    EXPECT_EQ(Appliance::PamLogin("alice", vexotest::kUserPassword), 0);
    EXPECT_NE(Appliance::PamLogin("alice", "wrong-password"), 0);
    // carol's password expired: the password is right, the account step
    // demands a new one.
    auto login = [](const std::string &user) {
        return vexotest::RunProcess({"pamtester", vexotest::kPamService, user, "authenticate", "acct_mgmt"},
                                    std::string(vexotest::kUserPassword) + "\n");
    };
    EXPECT_EQ(login("alice").status, 0);
    vexotest::ProcessResult carol = login("carol");
    EXPECT_NE(carol.status, 0) << carol.out << carol.err;
}

TEST_F(Ds389JoinedTest, StatusAndDoctor) {
    vexotest::ProcessResult raw;
    auto status = Json({"status"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(status["joined"].Bool());
    EXPECT_TRUE(status["reachable"].Bool());
    EXPECT_TRUE(status["directoryUsersResolve"].Bool());
    // 389's schema entry is cn=schema, named by its root DSE.
    std::vector<std::string> classes = status["objectClasses"].Strings();
    EXPECT_TRUE(Has(classes, "posixAccount") && Has(classes, "inetOrgPerson") && Has(classes, "sambaSamAccount"))
        << raw.out;
    vexotest::ProcessResult doctor = servertest::Tool({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

// The global policy of cn=config fills the policy record, and the expiry
// notice comes from each user's passwordExpirationTime with the policy's
// warning of 7 days.
TEST_F(Ds389JoinedTest, PolicyAndExpiryFromTheServersOwnPolicy) {
    vexotest::ProcessResult raw;
    auto policy = Json(servertest::Cat({"policy"}, servertest::At(Reader())), &raw);
    ASSERT_EQ(raw.status, 0) << raw.out << raw.err;
    EXPECT_EQ(policy["policy"]["maxAge"].Int(), 7776000);
    EXPECT_EQ(policy["policy"]["expireWarning"].Int(), 604800);
    EXPECT_EQ(policy["policy"]["minLength"].Int(), 8);
    EXPECT_EQ(policy["policy"]["inHistory"].Int(), 5);
    EXPECT_TRUE(policy["policy"]["lockout"].Bool());
    EXPECT_EQ(policy["policy"]["maxFailure"].Int(), 5);
    EXPECT_EQ(policy["policy"]["lockoutDuration"].Int(), 900);
    EXPECT_EQ(policy["policy"]["attribute"].Str(), "userPassword");

    struct Case {
        const char *user;
        bool notice;
        int days;
        const char *state;
    };
    const Case cases[] = {
        {"dave", true, 3, "valid"},      // expires in 3 days, within the warning
        {"carol", true, -5, "expired"},  // expired 5 days ago
        {"alice", false, 90, "valid"},
    };
    for (const Case &c : cases) {
        auto doc = Json({"expiry", c.user}, &raw);
        EXPECT_EQ(raw.status, 0) << c.user << ": " << raw.err;
        EXPECT_EQ(doc["notice"].Bool(), c.notice) << c.user << ": " << raw.out;
        EXPECT_EQ(doc["daysLeft"].Int(), c.days) << c.user << ": " << raw.out;
        EXPECT_EQ(doc["expiry"].Str(), c.state) << c.user << ": " << raw.out;
        int days = 0;
        EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify(c.user, &days), c.notice ? 1 : 0) << c.user;
        if (c.notice) {
            EXPECT_EQ(days, c.days) << c.user;
        }
    }
}

TEST_F(Ds389JoinedTest, StatusSaysServerTypeOther) {
    vexotest::ProcessResult raw;
    auto status = Json({"status"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(status["serverType"].Str(), "other");
}

// Runs last: it leaves.
TEST_F(Ds389JoinedTest, LeaveWithoutSambaConfiguration) {
    ::unlink("/etc/samba/smb.conf");
    vexotest::ProcessResult leave = servertest::Tool({"leave"});
    EXPECT_EQ(leave.status, 0) << leave.out << leave.err;
    EXPECT_TRUE(Appliance::WaitUserGone("alice", 15));
    EXPECT_FALSE(vexotest::PathExists("/etc/samba/smb.conf"));
}

}  // namespace
