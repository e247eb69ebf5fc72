// The library and the vexoldap tool against a real Active Directory domain
// controller (Samba 4.17, tests/support/samba_dc_fixture.h) whose accounts
// carry RFC 2307 attributes the AD way: no posixAccount or posixGroup class,
// groups with member DNs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/servers/servers_test_util.h"
#include "support/appliance.h"
#include "support/ds389_fixture.h"  // MachineName
#include "support/host_record.h"
#include "support/samba_dc_fixture.h"
#include "vexoldap.h"

namespace {

using servertest::Json;
using servertest::Server;
using vexotest::Appliance;
using vexotest::SambaDc;

SambaDc &Ad() { return SambaDc::Shared(); }
Server Reader() { return {Ad().HostPort(), Ad().BaseDN(), Ad().ReaderDN(), Ad().ReaderPassword()}; }

class AdDcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Ad(); }
};

// What the bed serves, as ldapsearch sees it: the AD way of RFC 2307
// accounts, the references every subtree search of the base brings, and the
// root DSE that tells AD apart.
TEST_F(AdDcTest, BedServesAnActiveDirectory) {
    const std::string users = Ad().Search(Ad().BaseDN(), "(uidNumber=*)", {"1.1"});
    EXPECT_EQ(servertest::EntryCount(users), Ad().RfcUsers());
    EXPECT_NE(users.find("\n# refldap://"), std::string::npos) << "no continuation reference";
    EXPECT_EQ(servertest::EntryCount(Ad().Search(Ad().BaseDN(), "(objectClass=posixAccount)", {"1.1"})), 0);
    EXPECT_EQ(servertest::EntryCount(Ad().Search(Ad().BaseDN(), "(&(objectClass=group)(gidNumber=*))", {"1.1"})),
              Ad().RfcGroups());
    const std::string alice = Ad().Search(Ad().BaseDN(), "(sAMAccountName=alice)",
                                          {"uid", "uidNumber", "gidNumber", "unixHomeDirectory", "loginShell"});
    for (const char *line :
         {"uid: alice", "uidNumber: 1001", "gidNumber: 100", "unixHomeDirectory: /home/alice", "loginShell: /bin/bash"})
        EXPECT_NE(alice.find(line), std::string::npos) << line << " in\n" << alice;
    // Samba gives a group's members whole, also past 1,500 (Windows cuts them
    // to "member;range=0-1499" unasked); asked for a range, it names the
    // attribute with it and gives every value in one.
    const std::string whole = Ad().Search(Ad().GroupDN("everyone"), "(objectClass=*)", {"member"}, "base");
    int members = 0;
    for (const std::string &l : clitest::Lines(whole)) members += l.rfind("member: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(members, Ad().GeneratedUsers()) << whole.substr(0, 200);
    const std::string ranged = Ad().Search(Ad().GroupDN("everyone"), "(objectClass=*)", {"member;range=0-*"}, "base");
    int inRange = 0;
    for (const std::string &l : clitest::Lines(ranged)) inRange += l.rfind("member;range=0-*: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(inRange, Ad().GeneratedUsers()) << ranged.substr(0, 300);
    const std::string dse =
        Ad().Search("", "(objectClass=*)", {"forestFunctionality", "supportedCapabilities"}, "base");
    EXPECT_NE(dse.find("supportedCapabilities: 1.2.840.113556.1.4.800"), std::string::npos) << dse;
    EXPECT_NE(dse.find("forestFunctionality: "), std::string::npos) << dse;
}

// Through the library's own search: AD names attributes in its own case
// whatever the request said, and a binary value (objectSid) comes
// base64-encoded; holding NUL bytes, it can be no text value of the record and
// is dropped, the rest of the entry read.
TEST_F(AdDcTest, AttributeCaseAndBinaryValues) {
    const std::string dn = Ad().UserDN("alice");
    const std::string pw = Ad().ReaderPassword(), reader = Ad().ReaderDN();
    vexotest::HostRecord h(Ad().HostPort(), Ad().BaseDN(), reader.c_str(), pw.c_str(), LDAP_SSL_START_TLS);
    VEXOLDAP_SEARCH_REQUEST req{};
    ASSERT_EQ(VEXOLDAPSearchRequestInit(&req, 1), 0);
    req.szBase = dn.c_str();
    req.blAbsoluteBase = 1;
    req.szScope = "base";
    for (const char *a : {"uidnumber", "UNIXHOMEDIRECTORY", "objectsid"})
        ASSERT_GE(KELBCSzListPush(&req.plistAttrs, a), 0);
    VEXOLDAP_RESULT r{};
    ASSERT_EQ(VEXOLDAPSearchInit(&h.h, &req, &r), 0);
    ASSERT_EQ(VEXOLDAPSearchGetNext(&req, &r), 1);
    std::vector<std::string> names;
    for (int i = 0; i < VEXOLDAPResultGetAttrCount(&r); ++i) {
        const char *value = nullptr;
        const char *name = VEXOLDAPResultGetAt(&r, i, &value);
        names.push_back(name ? name : "(null)");
    }
    EXPECT_TRUE(servertest::Has(names, "uidNumber") && servertest::Has(names, "unixHomeDirectory"));
    const char *uid = VEXOLDAPResultGetFirst(&r, "uidNumber");
    EXPECT_STREQ(uid ? uid : "(none)", "1001");
    const char *home = VEXOLDAPResultGetFirst(&r, "unixhomedirectory");
    EXPECT_STREQ(home ? home : "(none)", "/home/alice");
    EXPECT_EQ(VEXOLDAPResultGetFirst(&r, "objectSid"), nullptr);
    EXPECT_NE(Ad().Search(dn, "(objectClass=*)", {"objectSid"}, "base").find("objectSid:: AQUA"), std::string::npos);
    VEXOLDAPSearchFree(&req, &r);
}

// Simple binds: the users' own over StartTLS and LDAPS; an expired password
// (carol must change hers) is refused.
TEST_F(AdDcTest, SimpleBindsOverTls) {
    // Samba has no "Who am I?" operation: a search of the root DSE binds.
    auto whoami = [](const std::vector<std::string> &where, const std::string &dn) {
        std::string pw = servertest::PasswordFile("ad-whoami.pw", vexotest::kUserPassword);
        std::vector<std::string> argv{"ldapsearch", "-x", "-LLL"};
        argv.insert(argv.end(), where.begin(), where.end());
        argv.insert(argv.end(), {"-D", dn, "-y", pw, "-s", "base", "-b", "", "1.1"});
        return vexotest::RunProcess(argv).status;
    };
    EXPECT_EQ(whoami({"-ZZ", "-H", Ad().Uri()}, Ad().UserDN("alice")), 0);
    EXPECT_EQ(whoami({"-H", Ad().LdapsUri()}, "alice@example.com"), 0);
    EXPECT_EQ(whoami({"-H", "ldaps://" + vexotest::MachineName() + ":636"}, Ad().UserDN("bob")), 0);
    EXPECT_EQ(whoami({"-ZZ", "-H", Ad().Uri()}, Ad().UserDN("carol")), 49);
}

// The bind information check over StartTLS as the plain domain user.
TEST_F(AdDcTest, BindCheckBindsOverStartTls) {
    vexotest::ProcessResult raw;
    // AD's users carry no posixAccount class, and the continuation references
    // AD returns to every subtree search are no users: the check finds none.
    auto doc = Json(servertest::Cat({"check", "--allow-empty"}, servertest::At(Reader())), &raw);
    EXPECT_EQ(raw.status, 0) << raw.out << raw.err;
    EXPECT_TRUE(doc["tls"].Bool());
}

// The dry run of a join shows the settings SSSD needs on AD.
TEST_F(AdDcTest, DryRunShowsTheAdSettings) {
    Appliance::Install();
    vexotest::ProcessResult r = servertest::Join(Reader(), {"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line : {"+ldap_schema = ad", "+ldap_referrals = false", "+ldap_id_mapping = false",
                             "+ldap_user_home_directory = unixHomeDirectory", "+ldap_group_member = member",
                             "+ldap_user_name = sAMAccountName"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    EXPECT_NE(r.out.find("dry run: nothing was changed"), std::string::npos) << r.out;
}

// Joined to AD with the tool (once for the suite), without a hand-made
// profile: the real SSSD resolves the AD way's users and groups and logs
// users in over StartTLS.
class AdJoinedTest : public AdDcTest {
protected:
    static void SetUpTestSuite() {
        Ad();
        Appliance::StopDaemons();
        Appliance::Install();
        join_ = new vexotest::ProcessResult(servertest::Join(Reader()));
    }
    static void TearDownTestSuite() {
        servertest::Tool({"leave"});
        Appliance::StopDaemons();
        delete join_;
    }
    void SetUp() override {
        ASSERT_EQ(join_->status, 0) << join_->out << join_->err;
        ASSERT_TRUE(Appliance::WaitForUser("alice", 20)) << Appliance::Diagnostics();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", Appliance::Diagnostics().c_str());
    }
    static vexotest::ProcessResult *join_;
};
vexotest::ProcessResult *AdJoinedTest::join_ = nullptr;

TEST_F(AdJoinedTest, SssdResolvesAndLogsIn) {
    struct Step {
        std::vector<std::string> argv;
        int status;
        std::vector<std::string> contains;
    };
    const Step steps[] = {
        {{"getent", "passwd", "alice"}, 0, {"alice:*:1001:100:Alice:/home/alice:/bin/bash"}},
        {{"getent", "passwd", "user1600"}, 0, {"user1600:*:11600:1000:User 1600:/home/user1600:/bin/sh"}},
        {{"id", "bob"}, 0, {"uid=1002(bob)", "200(dev)"}},
        {{"getent", "group", "dev"}, 0, {"dev:*:200:", "bob", "carol"}},
        {{"getent", "passwd", "reader"}, 2, {}},  // no RFC 2307 attributes
    };
    for (const Step &s : steps) {
        vexotest::ProcessResult r = vexotest::RunProcess(s.argv);
        EXPECT_EQ(r.status, s.status) << vexotest::JoinArgs(s.argv) << "\n" << r.out << r.err;
        for (const std::string &c : s.contains)
            EXPECT_NE(r.out.find(c), std::string::npos) << vexotest::JoinArgs(s.argv) << " lacks " << c << ":\n"
                                                        << r.out;
    }
    // A group of more than 1,500 members: SSSD reads every one.
    vexotest::ProcessResult everyone = vexotest::RunProcess({"getent", "group", "everyone"});
    EXPECT_EQ(everyone.status, 0) << everyone.err;
    EXPECT_NE(everyone.out.find("user0001"), std::string::npos);
    EXPECT_NE(everyone.out.find("user1600"), std::string::npos);

    auto login = [](const std::string &user, const std::string &password) {
        return vexotest::RunProcess({"pamtester", vexotest::kPamService, user, "authenticate", "acct_mgmt"},
                                    password + "\n");
    };
    EXPECT_EQ(login("alice", vexotest::kUserPassword).status, 0);
    EXPECT_NE(login("alice", "wrong-password").status, 0);
    vexotest::ProcessResult carol = login("carol", vexotest::kUserPassword);
    EXPECT_NE(carol.status, 0) << "carol must change her password: " << carol.out << carol.err;
}

TEST_F(AdJoinedTest, StatusSaysJoined) {
    vexotest::ProcessResult raw;
    auto status = Json({"status"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(status["joined"].Bool());
    EXPECT_TRUE(status["reachable"].Bool());
    EXPECT_EQ(status["serverType"].Str(), "other") << "AD is of no described type";
    // The schema entry the root DSE names (CN=Aggregate,CN=Schema,...) is read.
    std::vector<std::string> classes = status["objectClasses"].Strings();
    EXPECT_TRUE(servertest::Has(classes, "posixAccount") && servertest::Has(classes, "person")) << raw.out;
    const std::string conf = vexotest::ReadFile("/etc/sssd/sssd.conf");
    EXPECT_NE(conf.find("ldap_schema = ad\n"), std::string::npos) << conf;
}

// The domain object's policy fills the policy record; the expiry comes
// from msDS-UserPasswordExpiryTimeComputed, dave's from his fine-grained
// policy of 3 days and an hour, carol's from her forced change.
TEST_F(AdJoinedTest, PolicyAndExpiryFromTheDomain) {
    vexotest::ProcessResult raw;
    auto policy = Json(servertest::Cat({"policy"}, servertest::At(Reader())), &raw);
    ASSERT_EQ(raw.status, 0) << raw.out << raw.err;
    EXPECT_EQ(policy["policy"]["maxAge"].Int(), 90 * 86400);
    EXPECT_EQ(policy["policy"]["minAge"].Int(), 0);
    EXPECT_EQ(policy["policy"]["minLength"].Int(), 8);
    EXPECT_EQ(policy["policy"]["inHistory"].Int(), 5);
    EXPECT_TRUE(policy["policy"]["lockout"].Bool());
    EXPECT_EQ(policy["policy"]["maxFailure"].Int(), 5);
    EXPECT_EQ(policy["policy"]["lockoutDuration"].Int(), 900);
    EXPECT_EQ(policy["policy"]["failureCountInterval"].Int(), 600);
    EXPECT_EQ(policy["policy"]["attribute"].Str(), "unicodePwd");

    struct Case {
        const char *user;
        int state;
        bool notice;
        int days;
    };
    const Case cases[] = {
        {"dave", LDAP_PWD_EXPIRY_VALID, true, 4},
        {"carol", LDAP_PWD_EXPIRY_EXPIRED, true, 0},
        {"alice", LDAP_PWD_EXPIRY_VALID, false, 90},
    };
    for (const Case &c : cases) {
        VEXOLDAP_PWD_EXPIRY e{};
        ASSERT_EQ(VEXOLDAPUserPasswordExpiryGet(c.user, &e), 1) << c.user << ": " << e.szReason;
        EXPECT_EQ(e.nState, c.state) << c.user;
        EXPECT_EQ(e.blNoticeDue, c.notice ? 1 : 0) << c.user;
        EXPECT_EQ(e.nDaysLeft, c.days) << c.user;
        EXPECT_STREQ(e.szSource, "msDS-UserPasswordExpiryTimeComputed");
        int days = -100;
        EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify(c.user, &days), c.notice ? 1 : 0) << c.user;
        if (c.notice) {
            EXPECT_EQ(days, c.days) << c.user;
        }
    }
    VEXOLDAP_PWD_EXPIRY none{};
    EXPECT_EQ(VEXOLDAPUserPasswordExpiryGet("nosuchuser", &none), 0);
    auto dave = Json({"expiry", "dave"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(dave["notice"].Bool()) << raw.out;
    EXPECT_EQ(dave["daysLeft"].Int(), 4) << raw.out;
}

// Records and memberships through the tool on the joined AD, without a
// hand-made profile: the library's reads find no posixAccount or posixGroup,
// recognise AD and read its names (class user and group, sAMAccountName,
// unixHomeDirectory, member DNs through memberOf).
TEST_F(AdJoinedTest, RecordsAndMembershipsUseAdNames) {
    vexotest::ProcessResult raw;
    auto alice = Json({"user", "alice"}, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(alice["user"]["dn"].Str(), Ad().UserDN("alice"));
    EXPECT_EQ(alice["user"]["name"].Str(), "alice");
    EXPECT_EQ(alice["user"]["uid"].Int(), 1001);
    EXPECT_EQ(alice["user"]["home"].Str(), "/home/alice");
    EXPECT_EQ(alice["user"]["shell"].Str(), "/bin/bash");
    auto staff = Json({"group", "staff"}, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(staff["group"]["gid"].Int(), 100);
    std::vector<std::string> members = staff["group"]["members"].Strings();
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob"}));
    auto of = Json({"groups-of", "bob"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    std::vector<std::string> groups = servertest::Names(of, "groups");
    EXPECT_TRUE(servertest::Has(groups, "staff") && servertest::Has(groups, "dev")) << raw.out;
    auto everyone = Json({"members", "everyone"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(everyone["count"].Int(), Ad().GeneratedUsers()) << "more than 1,500 members, read whole";
    auto primary = Json({"primary-members", "staff"}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(servertest::Has(servertest::Names(primary, "users"), "alice")) << raw.out.substr(0, 300);
    EXPECT_EQ(Json({"user", "reader"}, &raw).Has("user"), false) << "no RFC 2307 attributes: no user";
    EXPECT_EQ(raw.status, 3);
}

// The tool's listings, the doctor's user step and status's user lookup find
// AD's users and groups, which carry no posixAccount or posixGroup.
TEST_F(AdJoinedTest, ListingsAndDoctorUseAdNames) {
    vexotest::ProcessResult raw;
    auto users = Json({"users"}, &raw);
    EXPECT_EQ(users["count"].Int(), Ad().RfcUsers()) << raw.err;
    std::vector<std::string> names = servertest::Names(users, "users");
    EXPECT_FALSE(servertest::Has(names, "(null)")) << "a user without its sAMAccountName";
    EXPECT_TRUE(servertest::Has(names, "alice"));
    auto match = Json({"users", "--match", "ali*"}, &raw);
    EXPECT_EQ(servertest::Names(match, "users"), std::vector<std::string>{"alice"}) << raw.err;
    auto groups = Json({"groups"}, &raw);
    EXPECT_EQ(groups["count"].Int(), Ad().RfcGroups()) << raw.err;
    vexotest::ProcessResult doctor = servertest::Tool({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out;
    auto status = Json({"status"}, &raw);
    EXPECT_TRUE(status["directoryUsersResolve"].Bool()) << raw.out;
}

}  // namespace
