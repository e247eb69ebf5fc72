// The vexoldap tool on a joined appliance: joined through the tool itself
// (the library's real join, with stand-ins for the service manager, SSSD's
// cache tool and smbpasswd), then status, listings through the stored bind
// configuration, password change as a user, mail, expiry notice, Samba
// modes, profiles, and the leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/ldif_data.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace join = vexotest::join;

namespace {

using clitest::At;
using clitest::Cat;
using clitest::Lines;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

// Every caller gets the same server, so a change one test makes to an entry is still there for the
// next. Tests that alter a password or a mail address put the fixture's value back before they
// end.
vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// Compares whole elements, not substrings: "start sssd" would not be found in a list that holds
// only "restart sssd".
bool Contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// True when dn binds with password (ldapwhoami, the password in a private file).
bool CanBind(const std::string &dn, const std::string &password) {
    // ldapwhoami -y takes the complete contents of the file as the password, so the password is
    // handed over without a line end.
    std::string pw = PasswordFile("whoami.pw", password);
    // A status other than 0 gives false, and that includes a server that cannot be reached. True
    // proves the password; false alone does not prove that it is wrong.
    return vexotest::RunProcess({"ldapwhoami", "-x", "-H", Ldap().Uri(), "-D", dn, "-y", pw}).status == 0;
}

// Puts a user's password back as the fixture has it.
void RestorePassword(const std::string &uid) {
    // "replace" drops whatever value is there, so this works without knowing the password a test
    // has set. The modification names userPassword and no other attribute.
    Ldap().Apply("dn: " + Ldap().UserDN(uid) +
                 "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + vexotest::kUserPassword + "\n");
}

// Builds the join command line, with ssl as the value of --ssl. The bind password goes through a
// file, which keeps it out of the process's arguments.
std::vector<std::string> JoinArgs(const std::string &ssl) {
    return Cat(
        Cat({"join", "--json", "--ssl", ssl}, At(Ldap())),
        {"--bind-dn", vexotest::kReaderDN, "--password-file", PasswordFile("reader.pw", vexotest::kReaderPassword)});
}

// Runs its tests on one join made for the whole suite. The joined state is shared, so a test that
// switches the Samba mode or sets a profile has to end with the standard setting, or tests such as
// StatusOfTheJoinedDirectory would depend on the order they run in.
class JoinedCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        appliance_ = std::make_unique<join::Appliance>();
        // The result is only stored here. SetUp checks its status, and the first test reads its
        // output.
        join_ = std::make_unique<vexotest::ProcessResult>(Tool(JoinArgs("start_tls")));
    }
    static void TearDownTestSuite() {
        // Leaves while the appliance still exists, since leaving calls the service manager too.
        // The result is not checked, so the clean-up also goes on when the join had failed.
        Tool({"leave"});
        join_.reset();
        appliance_.reset();
    }
    // A fatal failure in SetUp keeps the test body from running. After a failed join each test
    // therefore reports the join's own error text instead of a string of misleading mismatches.
    void SetUp() override { ASSERT_EQ(join_->status, 0) << join_->err; }

    // Static because GoogleTest makes a new fixture object for each test, while the appliance and
    // the join result must outlast them all.
    static std::unique_ptr<join::Appliance> appliance_;
    static std::unique_ptr<vexotest::ProcessResult> join_;
};

std::unique_ptr<join::Appliance> JoinedCli::appliance_;
std::unique_ptr<vexotest::ProcessResult> JoinedCli::join_;

TEST_F(JoinedCli, JoinWritesTheConfigurationAndStartsSssd) {
    // Works on the output kept from SetUpTestSuite; the join is not run again.
    auto doc = ParseJson(join_->out);
    EXPECT_TRUE(doc["joined"].Bool());
    EXPECT_EQ(doc["domain"].Str(), "example.com");
    EXPECT_EQ(doc["server"].Str(), Ldap().HostPort());
    EXPECT_EQ(doc["ssl"].Str(), "start_tls");
    EXPECT_EQ(doc["bindDN"].Str(), vexotest::kReaderDN);

    std::string conf = vexotest::ReadFile(join::kSssdConf);
    EXPECT_NE(conf.find("[domain/example.com]"), std::string::npos) << conf;
    EXPECT_NE(conf.find("ldap_uri = ldap://" + Ldap().HostPort() + "\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("ldap_id_use_start_tls = true\n"), std::string::npos) << conf;
    // The configuration file must not hold the bind password in clear text, and the check further
    // down asks the same of the secret file.
    EXPECT_EQ(conf.find(vexotest::kReaderPassword), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(join::kSecret, &st), 0);
    // The mask 0777 strips the file type bits from st_mode, leaving the permissions: read and
    // write for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vexotest::ReadFile(join::kSecret).find(vexotest::kReaderPassword), std::string::npos);
    auto calls = appliance_->systemctl.Calls(true);
    // "enable" concerns the next boot and "start" the running system, so both are needed. Their
    // order is not checked.
    EXPECT_TRUE(Contains(calls, "enable sssd") && Contains(calls, "start sssd"));
}

TEST_F(JoinedCli, StatusOfTheJoinedDirectory) {
    auto r = Tool({"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = ParseJson(r.out);
    EXPECT_TRUE(s["joined"].Bool());
    EXPECT_EQ(s["domain"].Str(), "example.com");
    EXPECT_EQ(s["server"].Str(), Ldap().HostPort());
    EXPECT_EQ(s["ssl"].Str(), "start_tls");
    EXPECT_EQ(s["baseDN"].Str(), Ldap().BaseDN());
    EXPECT_EQ(s["bindDN"].Str(), vexotest::kReaderDN);
    EXPECT_TRUE(s["reachable"].Bool());
    // The plain fixture server counts as "other" and has no provider; the server made with
    // vexoconf in DirectoryOfTheAppliancesOwnMake reports "vexo" and a provider address.
    EXPECT_EQ(s["serverType"].Str(), "other");
    EXPECT_EQ(s["schema"].Int(), 1);
    std::vector<std::string> schema = s["objectClasses"].Strings();
    // These five must be among the reported classes; further classes do not fail the test.
    for (const char *c : {"posixAccount", "posixGroup", "inetOrgPerson", "shadowAccount", "sambaSamAccount"})
        EXPECT_TRUE(Contains(schema, c)) << c;
    EXPECT_TRUE(s["provider"].IsNull());
    // Holds whether SambaModes runs before or after this test, because that test ends on
    // "disable".
    EXPECT_EQ(s["samba"].Str(), "disable");
    EXPECT_FALSE(s["database"]["users"].Bool());

    auto text = Tool({"status"});
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with these two lines. What follows them is left open.
    EXPECT_EQ(text.out.rfind(
                  "joined:         yes, to example.com\nserver:         " + Ldap().HostPort() + " (StartTLS)\n", 0),
              0u)
        << text.out;
}

TEST_F(JoinedCli, ListingsThroughTheStoredBindConfiguration) {
    // No host, base or bind option is given in these calls. They can succeed only if the tool
    // finds the server and the bind password again from what the join stored.
    auto users = Tool({"users", "--json"});
    ASSERT_EQ(users.status, 0) << users.err;
    // The number of users in the fixture's directory, to be adjusted together with the fixture's
    // data.
    EXPECT_EQ(ParseJson(users.out)["count"].Int(), 310);
    auto groups = Tool({"groups", "--json", "--limit", "4"});
    ASSERT_EQ(groups.status, 0) << groups.err;
    // With --limit 4 the count is 4: it gives the entries returned, not the groups in the
    // directory.
    EXPECT_EQ(ParseJson(groups.out)["count"].Int(), 4);
    auto user = Tool({"user", "--json", "carol"});
    ASSERT_EQ(user.status, 0) << user.err;
    EXPECT_EQ(ParseJson(user.out)["user"]["gid"].Int(), 200);
    auto members = Tool({"members", "--json", "dev"});
    ASSERT_EQ(members.status, 0) << members.err;
    EXPECT_EQ(ParseJson(members.out)["users"][0]["name"].Str(), "bob");
    // Together with the line above this fixes the answer exactly: bob and nobody else.
    EXPECT_EQ(ParseJson(members.out)["users"].size(), 1u);
    auto policy = Tool({"policy", "--json"});
    ASSERT_EQ(policy.status, 0) << policy.err;
    EXPECT_EQ(ParseJson(policy.out)["policy"]["minLength"].Int(), 8);

    auto check = Tool({"check", "--json"});
    ASSERT_EQ(check.status, 0) << check.err;
    auto c = ParseJson(check.out);
    EXPECT_TRUE(c["joined"].Bool());
    EXPECT_EQ(c["check"].Str(), "passed");
    auto suggest = Tool({"suggest-base"});
    EXPECT_EQ(suggest.out, "dc=example,dc=com\ncn=shell\n");
}

// A change the server refuses (ldappasswd exits with 1 and prints "Result:
// Constraint violation (19)") fails with the server's result and its words,
// not as a failure of the tool on this side.
TEST_F(JoinedCli, PasswordTheServerRefusesIsTheServersResult) {
    // The current password again.
    auto r = Tool({"passwd", "--json", "--password-stdin", "alice"},
                  std::string(vexotest::kUserPassword) + "\n" + vexotest::kUserPassword + "\n");
    // Status 1 is for an operation that failed, as opposed to 2 for wrong usage and 3 for
    // something not found.
    EXPECT_EQ(r.status, 1) << r.err;
    auto doc = ParseJson(r.out);
    const auto &e = doc["error"];
    EXPECT_EQ(e["libraryError"].Int(), 19) << r.out;
    EXPECT_EQ(e["ldapResult"].Int(), 19) << r.out;
    EXPECT_EQ(e["diagnostic"].Str(), "Password is not being changed from existing value") << r.out;
    EXPECT_EQ(r.err.find("failed on this side"), std::string::npos) << r.err;
    // The refused change must leave the old password working. It also shows that alice is
    // unchanged for later tests, so nothing has to be restored.
    EXPECT_TRUE(CanBind(Ldap().UserDN("alice"), vexotest::kUserPassword));
}

TEST_F(JoinedCli, PasswordChangeAsTheUser) {
    const std::string newPw = "N3w-Passw0rd!";
    // Standard input carries two lines: the current password first, then the new one.
    auto r = Tool({"passwd", "--json", "--password-stdin", "bob"},
                  std::string(vexotest::kUserPassword) + "\n" + newPw + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_TRUE(doc["changed"].Bool());
    EXPECT_EQ(doc["dn"].Str(), Ldap().UserDN("bob"));
    EXPECT_TRUE(CanBind(Ldap().UserDN("bob"), newPw));
    // The Samba hash follows the new password.
    std::string entry = Ldap().Search(Ldap().UserDN("bob"), "(objectClass=*)", {"sambaNTPassword"}, "base");
    // Checks that the fixture's hash is gone; the value of the new hash is not compared.
    EXPECT_EQ(entry.find(vexotest::kUserNtHash), std::string::npos) << entry;

    // The old password no longer works.
    auto wrong = Tool({"passwd", "--password-stdin", "bob"}, std::string(vexotest::kUserPassword) + "\nAn0ther-one\n");
    EXPECT_EQ(wrong.status, 1);
    // The whole of standard error is compared, so an extra line from a helper program would fail
    // the test as well.
    EXPECT_EQ(wrong.err,
              "vexoldap passwd: the password of \"bob\" did not change: the current password is wrong: "
              "ldap_error/ldap_invalid_credentials, LDAP result 49 (Invalid credentials)\n");
    // MailOfTheUsersOwnEntry authenticates as bob with the fixture's password, so it has to be
    // back before that test runs.
    RestorePassword("bob");

    // A user without Samba attributes: the password changes and nothing of
    // Samba is written.
    auto plain =
        Tool({"passwd", "--password-stdin", "dave"}, std::string(vexotest::kUserPassword) + "\n" + newPw + "\n");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(CanBind(Ldap().UserDN("dave"), newPw));
    EXPECT_EQ(Ldap().Search(Ldap().UserDN("dave"), "(objectClass=*)", {"sambaNTPassword"}, "base").find("sambaNT"),
              std::string::npos);
    RestorePassword("dave");

    auto missing = Tool({"passwd", "--password-stdin", "nosuch"}, "a\nb\n");
    // An unknown user has a status of its own, 3, which sets it apart from the wrong password
    // above with status 1.
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.err, "vexoldap passwd: no user named \"nosuch\" below " + Ldap().BaseDN() + "\n");
}

TEST_F(JoinedCli, MailOfTheUsersOwnEntry) {
    // Only one line is needed on standard input here: the user's current password, used to change
    // the user's own entry.
    auto r = Tool({"mail", "--json", "--user", "bob", "--password-stdin", "robert@example.com"},
                  std::string(vexotest::kUserPassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_EQ(doc["dn"].Str(), Ldap().UserDN("bob"));
    EXPECT_EQ(doc["mail"].Str(), "robert@example.com");
    EXPECT_NE(Ldap().Search(Ldap().UserDN("bob"), "(objectClass=*)", {"mail"}, "base").find("mail: robert@example.com"),
              std::string::npos);
    // On the joined directory the user is asked for, never assumed to be
    // the join's own identity; without a terminal that is a usage error.
    auto unnamed = Tool({"mail", "reader@example.com"});
    EXPECT_EQ(unnamed.status, 2);
    EXPECT_EQ(unnamed.err, "vexoldap mail: mail on the joined directory needs the user: give --user NAME\n");
    // The reader's entry has no mail attribute: ldapmodify's own complaint
    // stays off the tool's standard error.
    auto refused =
        Tool(Cat({"mail", "--bind-dn", vexotest::kReaderDN, "--password-stdin", "reader@example.com"}, At(Ldap())),
             std::string(vexotest::kReaderPassword) + "\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              std::string("vexoldap mail: cannot set the mail address of ") + vexotest::kReaderDN +
                  ": library error 65, LDAP result 65 (Object class violation): \"attribute 'mail' not allowed\"\n");
    Ldap().Apply("dn: " + Ldap().UserDN("bob") + "\nchangetype: modify\nreplace: mail\nmail: bob@example.com\n");
}

TEST_F(JoinedCli, ExpiryNotice) {
    auto r = Tool({"expiry", "--json", "alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_EQ(doc["user"].Str(), "alice");
    EXPECT_FALSE(doc["notice"].Bool());
    // A standard OpenLDAP policy: 90 days from pwdChangedTime, no notice yet.
    EXPECT_EQ(doc["daysLeft"].Int(), 90);
    EXPECT_EQ(doc["expiry"].Str(), "valid");
    EXPECT_EQ(Tool({"expiry", "alice"}).out, "alice: no expiry notice due at login: the password expires in 90 days\n");
    EXPECT_EQ(Tool({"expiry", "nosuch"}).status, 3);
}

TEST_F(JoinedCli, SambaModes) {
    struct Case {
        const char *mode;
        const char *text;
    };
    // The order matters. "disable" comes last so that the suite is left in the mode the status
    // test expects.
    for (const Case &c : {Case{"pam", "clear-text passwords checked through PAM"},
                          Case{"ldapsam", "Samba accounts kept in the joined directory"},
                          Case{"disable", "local password file only"}}) {
        auto r = Tool({"samba", c.mode, "--json"});
        ASSERT_EQ(r.status, 0) << c.mode << r.err;
        EXPECT_EQ(ParseJson(r.out)["samba"].Str(), c.mode);
        // A second run of the tool reads the mode back, which shows that it was stored and not
        // merely echoed by the command that set it.
        auto s = Tool({"samba", "status"});
        EXPECT_EQ(s.out, std::string("samba: ") + c.mode + " (" + c.text + ")\n");
    }
    // ldapsam handed the bind password to smbpasswd on its standard input, never in its arguments.
    auto calls = appliance_->smbpasswd.Calls();
    ASSERT_FALSE(calls.empty());
    // The loop has moved on to "disable" by now, yet the last recorded call must still be the one
    // made for ldapsam. With -s smbpasswd reads from standard input, and -W sets the password it
    // uses for the directory.
    EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"/usr/local/bin/smbpasswd", "-s", "-W"}));
    // The password appears twice because smbpasswd wants it entered and then repeated.
    EXPECT_EQ(calls.back().input, std::string(vexotest::kReaderPassword) + "\n" + vexotest::kReaderPassword + "\n");
}

TEST_F(JoinedCli, SssdProfileSetAndGet) {
    // The option takes the map as "passwd.uid", while the JSON answer names it "passwd uid" with a
    // blank.
    auto set = Tool({"profile", "set", "--json", "--map", "passwd.uid=cn", "--filter",
                     "passwd=(&(objectClass=posixAccount)(uidNumber=*))"});
    ASSERT_EQ(set.status, 0) << set.err;
    auto doc = ParseJson(set.out);
    EXPECT_EQ(doc["profile"].Str(), "sssd");
    EXPECT_EQ(doc["maps"]["passwd uid"].Str(), "cn");
    EXPECT_EQ(doc["filters"]["passwd"].Str(), "(&(objectClass=posixAccount)(uidNumber=*))");
    std::string file = vexotest::ReadFile("/etc/sssd/conf.d/profile.conf");
    // The section bears the same name as the one in the join's sssd.conf, so SSSD applies these
    // options to the joined domain.
    EXPECT_NE(file.find("[domain/example.com]\n"), std::string::npos) << file;
    EXPECT_NE(file.find("ldap_user_name = cn\n"), std::string::npos) << file;
    // The object class in the filter turns up as an SSSD option of its own.
    EXPECT_NE(file.find("ldap_user_object_class = posixAccount\n"), std::string::npos) << file;

    // An empty value after the equals sign takes the setting back to its standard. This also
    // clears the profile for the rest of the suite.
    auto reset = Tool({"profile", "set", "--map", "passwd.uid=", "--filter", "passwd="});
    ASSERT_EQ(reset.status, 0) << reset.err;
    bool standard = false;
    // The flag starts as false, so the test fails both when the line lacks the mark and when there
    // is no such line at all.
    for (const std::string &line : Lines(reset.out))
        if (line.rfind("map passwd uid:", 0) == 0) standard = line.find(" (standard)") != std::string::npos;
    EXPECT_TRUE(standard) << reset.out;
    auto get = Tool({"profile", "get", "--json"});
    ASSERT_EQ(get.status, 0) << get.err;
    auto g = ParseJson(get.out);
    // An empty string stands for a setting that is not overridden.
    EXPECT_EQ(g["maps"]["passwd uid"].Str(), "");
    EXPECT_EQ(g["filters"]["passwd"].Str(), "");
}

TEST(CliProfile, NslcdProfileSetAndGet) {
    // This test needs no join, because --file points the tool at a file of its own. The helper for
    // password files serves here with mode 0644, as the content is no secret.
    std::string file = PasswordFile("nslcd.conf", "uri ldap://127.0.0.1\nbase dc=example,dc=com\n", 0644);
    // Filters and maps are given in mixed order, and the map is written with a blank where other
    // calls use a dot; both spellings are accepted.
    auto set = Tool({"profile", "set", "--nslcd", "--file", file, "--json", "--filter", "passwd=(objectClass=person)",
                     "--map", "passwd uid=sAMAccountName", "--filter", "netgroup=(objectClass=nisNetgroup)"});
    ASSERT_EQ(set.status, 0) << set.err;
    std::string text = vexotest::ReadFile(file);
    // The two existing lines stay in place and the new ones follow, filters before maps, whatever
    // the order of the options was.
    EXPECT_EQ(text,
              "uri ldap://127.0.0.1\nbase dc=example,dc=com\nfilter passwd (objectClass=person)\n"
              "filter netgroup (objectClass=nisNetgroup)\nmap passwd uid sAMAccountName\n");
    auto doc = ParseJson(set.out);
    EXPECT_EQ(doc["profile"].Str(), "nslcd");
    EXPECT_EQ(doc["filters"]["passwd"].Str(), "(objectClass=person)");
    EXPECT_EQ(doc["filters"]["netgroup"].Str(), "(objectClass=nisNetgroup)");
    EXPECT_EQ(doc["maps"]["passwd uid"].Str(), "sAMAccountName");
    EXPECT_EQ(doc["maps"]["group memberUid"].Str(), "");

    auto remove = Tool({"profile", "set", "--nslcd", "--file", file, "--map", "passwd.uid="});
    ASSERT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(vexotest::ReadFile(file).find("map passwd uid"), std::string::npos);

    auto blanks = Tool({"profile", "set", "--nslcd", "--file", file, "--filter", "passwd=(cn=John Smith)"});
    // The blank in "John Smith" would split the filter into two words in nslcd.conf, so the tool
    // turns it down as a usage error.
    EXPECT_EQ(blanks.status, 2);
    EXPECT_NE(blanks.err.find("nslcd reads a filter as one word"), std::string::npos);
    auto missing = Tool({"profile", "get", "--nslcd", "--file", file + ".none"});
    EXPECT_EQ(missing.status, 3);
}

TEST(CliJoinLeave, AnonymousJoinThenLeave) {
    join::Appliance appliance;
    // The variable join hides the namespace alias only in part: before "::" the compiler considers
    // just namespaces, types and templates, so join::kSecret below still names the constant.
    auto join = Tool(Cat({"join", "--json"}, At(Ldap())));
    ASSERT_EQ(join.status, 0) << join.err;
    EXPECT_TRUE(ParseJson(join.out)["bindDN"].IsNull());
    // Without a bind DN there is no password to keep, so the secret file must not appear.
    EXPECT_FALSE(vexotest::PathExists(join::kSecret));
    EXPECT_TRUE(ParseJson(Tool({"status", "--json"}).out)["joined"].Bool());

    auto leave = Tool({"leave", "--json"});
    ASSERT_EQ(leave.status, 0) << leave.err;
    auto doc = ParseJson(leave.out);
    EXPECT_FALSE(doc["joined"].Bool());
    EXPECT_EQ(doc["left"].Str(), "example.com");
    auto calls = appliance.systemctl.Calls(true);
    EXPECT_TRUE(Contains(calls, "stop sssd") && Contains(calls, "disable sssd"));
    auto status = ParseJson(Tool({"status", "--json"}).out);
    EXPECT_FALSE(status["joined"].Bool());
    EXPECT_EQ(status["samba"].Str(), "disable");
    // Status 4 marks a command that needs the joined directory when there is none.
    EXPECT_EQ(Tool({"users"}).status, 4);

    auto again = Tool({"leave"});
    // Leaving twice is not an error: the second run has nothing to leave but still resets the
    // configuration.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "not joined; the directory client configuration is reset\n");
}

TEST(CliJoinLeave, DirectoryOfTheAppliancesOwnMake) {
    // A server of its own, because the test ages alice's password, which would upset ExpiryNotice
    // on the shared one.
    vexotest::Slapd vexo({.vexoconf = true});
    // Password changed 85 days ago: with a maximum age of 90 days and a
    // 7-day warning, the notice is due with 5 days left.
    vexo.Apply("dn: " + vexo.UserDN("alice") + "\nchangetype: modify\nreplace: pwdChangedTime\npwdChangedTime: " +
                   vexotest::LdapTime(std::time(nullptr) - 85 * 86400) + "\n",
               false, true);
    join::Appliance appliance;
    auto join = Tool({"join", "--host", vexo.HostPort(), "--base", vexo.BaseDN(), "--bind-dn", vexotest::kReaderDN,
                      "--password-stdin"},
                     std::string(vexotest::kReaderPassword) + "\n");
    ASSERT_EQ(join.status, 0) << join.err;
    auto status = ParseJson(Tool({"status", "--json"}).out);
    EXPECT_EQ(status["serverType"].Str(), "vexo");
    EXPECT_EQ(status["provider"].Str(), vexo.HostPort());
    // The page as a browser is sent to it: {0} is the server's address without its port.
    EXPECT_EQ(status["passwordPage"]["url"].Str(), "web://127.0.0.1:7000/pwd/change");
    EXPECT_EQ(status["passwordPage"]["template"].Str(), "web://{0}:7000/pwd/change");
    EXPECT_NE(Tool({"status"}).out.find("password page:  web://127.0.0.1:7000/pwd/change\n"), std::string::npos);
    // The page's server keeps its port, while the page's URL uses the address alone with the port
    // from the template.
    EXPECT_EQ(status["passwordPage"]["server"].Str(), vexo.HostPort());
    EXPECT_TRUE(status["passwordPage"]["expiredChange"].Bool());

    auto expiry = Tool({"expiry", "--json", "alice"});
    ASSERT_EQ(expiry.status, 0) << expiry.err;
    auto doc = ParseJson(expiry.out);
    EXPECT_TRUE(doc["notice"].Bool());
    // 90 - 85 = 5. The seconds that pass before the tool asks leave slightly less than five full
    // days, and the answer must still be 5.
    EXPECT_EQ(doc["daysLeft"].Int(), 5);
    EXPECT_EQ(Tool({"expiry", "alice"}).out, "alice: notice due at login: the password expires in 5 days\n");
    // Bob's password has not been aged, so the same policy gives no notice for him.
    EXPECT_FALSE(ParseJson(Tool({"expiry", "--json", "bob"}).out)["notice"].Bool());
    EXPECT_EQ(Tool({"leave"}).status, 0);
}

TEST(CliJoinLeave, RefusedBeforeAnythingChanges) {
    join::Appliance appliance;
    auto wrong = Tool(Cat(Cat({"join"}, At(Ldap())), {"--bind-dn", vexotest::kReaderDN, "--password-stdin"}),
                      "not-the-password\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "vexoldap join: the bind information check failed for " + Ldap().HostPort() +
                             " (plain LDAP), base " + Ldap().BaseDN() +
                             "; nothing was changed: ldap_error/ldap_invalid_credentials, LDAP result 49 "
                             "(Invalid credentials)\n");
    // Nothing is expected to listen on port 9 of the loopback address, so this fails on the
    // connection, whereas the attempt above fails on the password.
    auto unreachable = Tool({"join", "--host", "127.0.0.1:9", "--base", Ldap().BaseDN()});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("Can't contact LDAP server"), std::string::npos) << unreachable.err;
    // Checked after both failed attempts: neither may have written the configuration or called the
    // service manager.
    EXPECT_FALSE(vexotest::PathExists(join::kSssdConf));
    EXPECT_TRUE(appliance.systemctl.Calls(true).empty());
    // A join without --host is wrong usage, status 2, and not a failed attempt with status 1.
    EXPECT_EQ(Tool({"join", "--base", Ldap().BaseDN()}).status, 2);
}

}  // namespace
