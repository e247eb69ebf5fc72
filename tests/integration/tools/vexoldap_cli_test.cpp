// The vexoldap tool driven as a user would, against the real test directory
// (not joined: every subcommand names the directory with --host and --base):
// listings, records, memberships, policy, base DN suggestion, bind check,
// ID map, the JSON documents, the one-line errors and exit statuses, the
// password sources and --debug.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/slapd_fixture.h"

namespace {

using clitest::At;
using clitest::Cat;
using clitest::Lines;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

// One server serves nearly all tests here, and several of them expect exact totals: 310 users and
// 15 groups. A test that adds an entry must remove it again; tests that need another setup start a
// server of their own, as hollow and refusing do.
vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// The options that bind as the reader, to be appended with Cat. The password is passed in a file,
// since the tool refuses --password as an unknown option.
std::vector<std::string> AsReader() {
    return {"--bind-dn", vexotest::kReaderDN, "--password-file", PasswordFile("reader.pw", vexotest::kReaderPassword)};
}

// A JSON listing's items by one string member.
std::vector<std::string> Column(const clitest::JValue &list, const std::string &member) {
    // A null member becomes an empty string, so the result has one place per item and keeps the
    // order of the listing. A row without a name therefore spoils a comparison instead of
    // vanishing from it.
    std::vector<std::string> out;
    for (const clitest::JValue &item : list.items) out.push_back(item[member].IsNull() ? "" : item[member].Str());
    return out;
}

bool Contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// ---- Command line ------------------------------------------------------------

TEST(CliCommandLine, VersionAndOverview) {
    auto v = Tool({"--version"});
    EXPECT_EQ(v.status, 0);
    // The whole line is fixed, including the name of the shared library, so a change of the
    // library's major version shows up here.
    EXPECT_EQ(v.out, "vexoldap 7.0.0 (libvexoldap.so.7)\n");

    auto h = Tool({"--help"});
    EXPECT_EQ(h.status, 0);
    // Each name is searched with the line break and two blanks in front and a blank behind. This
    // demands an entry of its own in the overview: "user" is not satisfied by "users", nor "group"
    // by "groups-of".
    for (const char *name :
         {"status",      "check",        "suggest-base",  "join",      "leave",         "users",
          "groups",      "user",         "group",         "groups-of", "members",       "primary-members",
          "not-in",      "policy",       "expiry",        "passwd",    "mail",          "profile get",
          "profile set", "samba status", "samba disable", "samba pam", "samba ldapsam", "idmap uid",
          "idmap gid",   "idmap name"})
        EXPECT_NE(h.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
}

TEST(CliCommandLine, EverySubcommandHasHelp) {
    // Written out by hand and not read from the tool, so a subcommand that disappears from the
    // tool's own list still fails here. Names of two words are two arguments.
    const std::vector<std::vector<std::string>> commands = {{"status"},
                                                            {"check"},
                                                            {"suggest-base"},
                                                            {"join"},
                                                            {"leave"},
                                                            {"users"},
                                                            {"groups"},
                                                            {"user"},
                                                            {"group"},
                                                            {"groups-of"},
                                                            {"members"},
                                                            {"primary-members"},
                                                            {"not-in"},
                                                            {"policy"},
                                                            {"expiry"},
                                                            {"passwd"},
                                                            {"mail"},
                                                            {"profile", "get"},
                                                            {"profile", "set"},
                                                            {"samba", "status"},
                                                            {"samba", "disable"},
                                                            {"samba", "pam"},
                                                            {"samba", "ldapsam"},
                                                            {"idmap", "uid"},
                                                            {"idmap", "gid"},
                                                            {"idmap", "name"}};
    for (const auto &c : commands) {
        auto r = Tool(Cat(c, {"--help"}));
        std::string name = c.size() == 2 ? c[0] + " " + c[1] : c[0];
        EXPECT_EQ(r.status, 0) << name;
        // at(0) throws when the help is empty, which ends the test with a failure instead of
        // undefined behaviour.
        std::string first = Lines(r.out).at(0);
        // The name must be followed by a blank or by the end of the line. A plain prefix test
        // would let the usage line of "users" pass for "user".
        EXPECT_TRUE(first == "Usage: vexoldap " + name || first.rfind("Usage: vexoldap " + name + " ", 0) == 0)
            << r.out;
        EXPECT_NE(r.out.find("--json"), std::string::npos) << name;
        EXPECT_NE(r.out.find("--debug"), std::string::npos) << name;
    }
    // A group word alone lists its subcommands.
    auto g = Tool({"samba", "--help"});
    // Asking for help on the group word succeeds, whereas the word without --help is a usage
    // error, because no action has been chosen.
    EXPECT_EQ(g.status, 0);
    EXPECT_NE(g.out.find("samba ldapsam"), std::string::npos);
}

TEST(CliCommandLine, UsageErrorsExitWithTwo) {
    // The arguments and a part of the message. The exit status is not a field, because it is 2 for
    // each row.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The servers named here need not exist: the mistakes are found while the command line is
    // read, and a failed connection would give status 1 instead. -5 is taken for an option because
    // of its hyphen and never reaches the number check. 4294967296 is 2 to the power of 32, one
    // more than a 32-bit number can hold, and must be refused instead of being cut down to 0.
    const Case cases[] = {
        {{}, ""},
        {{"frobnicate"}, "unknown subcommand \"frobnicate\""},
        {{"users", "--frob"}, "unknown option --frob"},
        {{"users", "--password", "secret"}, "unknown option --password"},
        {{"user"}, "usage: vexoldap user"},
        {{"user", "a", "b"}, "usage: vexoldap user"},
        {{"users", "--base", "dc=x"}, "--base needs --host"},
        {{"users", "--host", "127.0.0.1:1"}, "the server needs --base"},
        {{"users", "--host", "ldap://127.0.0.1", "--base", "dc=x"}, "without a scheme"},
        {{"users", "--host", "h", "--base", "dc=x", "--ssl", "maybe"}, "--ssl must be no, yes or start_tls"},
        {{"users", "--host", "h", "--base", "dc=x", "--limit", "ten"}, "--limit must be a decimal number"},
        {{"idmap", "name", "uid", "-5"}, "unknown option -5"},
        {{"idmap", "name", "uid", "4294967296"}, "out of range"},
        {{"idmap", "name", "sid", "5"}, "takes uid or gid"},
        {{"samba", "maybe"}, "unknown subcommand \"maybe\""},
        {{"profile", "set"}, "at least one --filter or --map"},
        {{"profile", "set", "--map", "passwd.uid"}, "MAP.ATTRIBUTE=VALUE"},
        {{"profile", "set", "--map", "passwd.gecos=cn"}, "no map entry \"passwd gecos\""},
        {{"profile", "set", "--filter", "netgroup=(cn=x)"}, "no filter for the map \"netgroup\""},
        {{"profile", "set", "--filter", "passwd=cn=x"}, "in parentheses"},
        {{"users", "--host", "h", "--base", "dc=x", "--password-stdin", "--password-file", "/x"}, "exclude each other"},
    };
    for (const Case &c : cases) {
        auto r = Tool(c.args);
        EXPECT_EQ(r.status, 2) << vexotest::JoinArgs(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << vexotest::JoinArgs(c.args) << "\n" << r.err;
    }
}

// ---- Listings ----------------------------------------------------------------

TEST(CliListings, UsersAsJson) {
    auto r = Tool(Cat({"users", "--json"}, At(Ldap())));
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    const auto &users = doc["users"];
    // The number of users the fixture creates. The count and the length of the list are checked
    // separately, since the tool writes the count as a member of its own.
    EXPECT_EQ(doc["count"].Int(), 310);
    ASSERT_EQ(users.size(), 310u);
    std::vector<std::string> uids = Column(users, "name");
    // Besides a plain name these are one that needs escaping in a DN and one with a high number,
    // which would be missing if the listing stopped early.
    EXPECT_TRUE(Contains(uids, "alice") && Contains(uids, "comma,user") && Contains(uids, "user0300"));
    // The users are picked by name, so this test does not depend on the order in which the
    // directory returns them.
    for (const auto &u : users.items) {
        if (u["name"].Str() == "alice") {
            EXPECT_EQ(u["uid"].Int(), 1001);
            EXPECT_EQ(u["gid"].Int(), 100);
            EXPECT_EQ(u["cn"].Str(), "Alice Anders");
            EXPECT_EQ(u["gecos"].Str(), "Alice");
            EXPECT_TRUE(u["mail"].IsNull());
            EXPECT_EQ(u["dn"].Str(), Ldap().UserDN("alice"));
            // pwdChangedTime is an operational attribute, which a directory returns just when it
            // is asked for by name. A value here shows that the tool does ask for it.
            EXPECT_FALSE(u["pwdChangedTime"].IsNull());
            EXPECT_FALSE(u["pwdReset"].Bool());
        }
        if (u["name"].Str() == "bob") {
            EXPECT_EQ(u["shadowExpire"].Int(), 20000);
        }
        if (u["name"].Str() == "jose") {
            // The literal is split because "e" is a hexadecimal digit: written in one piece, \xb1
            // would swallow it and the text would no longer be the name.
            EXPECT_EQ(u["cn"].Str(),
                      "Jos\xc3\xa9 N\xc3\xba\xc3\xb1"
                      "ez");
        }
    }
    // The text count goes to standard error only.
    EXPECT_EQ(r.err, "");
}

TEST(CliListings, UsersAsAlignedTable) {
    auto r = Tool(Cat({"users"}, At(Ldap())));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    // The 310 users and the header line.
    ASSERT_EQ(lines.size(), 311u);
    EXPECT_EQ(lines[0].rfind("USER ", 0), 0u);
    // The header is plain ASCII, so this byte position is also the column that the rows are
    // measured against.
    size_t dnColumn = lines[0].find("DN");
    ASSERT_NE(dnColumn, std::string::npos);
    // The columns of the first rows line up under the header.
    auto column = [](const std::string &line, size_t bytes) {
        size_t n = 0;
        // The second condition also covers a row without "uid=": find then returns npos, the count
        // runs to the end of the line, and the comparison below fails instead of reading out of
        // range.
        for (size_t i = 0; i < bytes && i < line.size(); ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
        return n;
    };
    // Each DN of these users starts with "uid=", so that text marks where the last column begins.
    // Just the leading rows are compared, because a long value further down may push its own DN to
    // the right.
    for (size_t i = 1; i <= 25; ++i) EXPECT_EQ(column(lines[i], lines[i].find("uid=")), dnColumn) << lines[i];
    bool sawAlice = false;
    for (const std::string &l : lines)
        if (l.rfind("alice ", 0) == 0) {
            // Remembered so that a table without alice fails; the checks inside the condition
            // would simply not run.
            sawAlice = true;
            EXPECT_NE(l.find(" 1001 "), std::string::npos);
            EXPECT_NE(l.find("Alice Anders"), std::string::npos);
        }
    EXPECT_TRUE(sawAlice);
    // The total goes to standard error, which leaves standard output to the table alone.
    EXPECT_EQ(r.err, "310 users\n");
}

TEST(CliListings, UsersWindowAndGroups) {
    auto w = Tool(Cat({"users", "--json", "--offset", "2", "--limit", "3"}, At(Ldap())));
    ASSERT_EQ(w.status, 0) << w.err;
    auto page = ParseJson(w.out);
    EXPECT_EQ(page["count"].Int(), 3);
    // Offset 2 leaves out two rows and limit 3 takes the third to the fifth. This test does rely
    // on the order of the listing, and the count is that of the window, 3, not the total of 310.
    EXPECT_EQ(Column(page["users"], "name"), (std::vector<std::string>{"carol", "dave", "st*r"}));

    auto g = Tool(Cat({"groups", "--json"}, At(Ldap())));
    ASSERT_EQ(g.status, 0) << g.err;
    auto groups = ParseJson(g.out);
    // The number of groups in the fixture. ControlCharactersNeverReachTheTerminal adds a group for
    // a while and has to delete it for this to hold.
    EXPECT_EQ(groups["count"].Int(), 15);
    for (const auto &item : groups["groups"].items)
        if (item["name"].Str() == "staff") {
            EXPECT_EQ(item["gid"].Int(), 100);
            EXPECT_EQ(item["description"].Str(), "Staff members");
            EXPECT_EQ(item["dn"].Str(), Ldap().GroupDN("staff"));
        }
    EXPECT_TRUE(Contains(Column(groups["groups"], "name"), "(paren) group"));
}

// The directory's referral below the base answers every listing as a search
// continuation reference: it is no row, no count and no user found.
TEST(CliListings, ReferencesAreNoRows) {
    auto all = Tool(Cat({"users", "--json"}, At(Ldap())));
    ASSERT_EQ(all.status, 0) << all.err;
    const auto listing = ParseJson(all.out);
    EXPECT_EQ(listing["count"].Int(), 310);
    // A reference has no entry of its own, so a row made from one would be recognised by its
    // missing DN.
    for (const auto &u : listing["users"].items) EXPECT_FALSE(u["dn"].IsNull());
    auto match = Tool(Cat({"users", "--json", "--match", "ali*"}, At(Ldap())));
    ASSERT_EQ(match.status, 0) << match.err;
    auto doc = ParseJson(match.out);
    // One match, although the server sends its reference with this answer too. Counting raw
    // answers would give 2.
    EXPECT_EQ(doc["count"].Int(), 1);
    EXPECT_EQ(Column(doc["users"], "name"), (std::vector<std::string>{"alice"}));

    // A base that holds no posixAccount, only a referral below it.
    vexotest::Slapd hollow({.extra_ldif = "dn: ou=hollow,dc=example,dc=com\nobjectClass: organizationalUnit\n"
                                          "ou: hollow\n\ndn: ou=away,ou=hollow,dc=example,dc=com\n"
                                          "objectClass: referral\nobjectClass: extensibleObject\nou: away\n"
                                          "ref: ldap://127.0.0.1:9/ou=away,dc=example,dc=net\n"});
    // The base is the unit itself, whose single child is the referral. Its address points to port
    // 9, where nothing listens, so a tool that followed it would run into an error and not into
    // more users.
    const std::vector<std::string> at = {"--host", hollow.HostPort(), "--base", "ou=hollow,dc=example,dc=com"};
    // --allow-empty is needed because a base without users otherwise gives status 1. It changes
    // the status alone: usersFound must still say false.
    auto check = Tool(Cat(Cat({"check", "--json", "--allow-empty"}, at), AsReader()));
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_FALSE(ParseJson(check.out)["usersFound"].Bool()) << check.out;
    auto none = Tool(Cat({"users", "--json"}, at));
    // A listing that finds nothing is a success with a count of 0; status 3 is kept for a single
    // name that was looked up and not found.
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(ParseJson(none.out)["count"].Int(), 0) << none.out;
}

// ---- Records and memberships ------------------------------------------------

TEST(CliRecords, UserRecordAndPasswordValues) {
    // Bound as the reader on purpose: the password checks below depend on what this account may
    // and may not read.
    auto r = Tool(Cat(Cat({"user", "--json", "alice"}, At(Ldap())), AsReader()));
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    const auto &u = doc["user"];
    EXPECT_EQ(u["dn"].Str(), Ldap().UserDN("alice"));
    EXPECT_EQ(u["name"].Str(), "alice");
    EXPECT_EQ(u["uid"].Int(), 1001);
    EXPECT_EQ(u["gid"].Int(), 100);
    EXPECT_EQ(u["home"].Str(), "/home/alice");
    EXPECT_EQ(u["shell"].Str(), "/bin/bash");
    EXPECT_TRUE(u["mail"].IsNull());
    // The reader may not read userPassword; shadowMin 1 with a change today.
    EXPECT_FALSE(u["password"]["present"].Bool());
    // With a minimum age of one day a password changed today may not be changed again before
    // tomorrow. The flag is worked out from shadow values, so it needs no access to the password
    // itself.
    EXPECT_TRUE(u["password"]["tooYoung"].Bool());
    EXPECT_TRUE(u["password"]["shadowExpire"].IsNull());
    EXPECT_FALSE(u["password"]["sambaPwdLastSet"].IsNull());

    auto b = Tool(Cat({"user", "--json", "bob"}, At(Ldap())));
    ASSERT_EQ(b.status, 0) << b.err;
    // By the shadow convention this is a day count since the start of 1970. The document passes on
    // the number as stored and does not turn it into a calendar date.
    EXPECT_EQ(ParseJson(b.out)["user"]["password"]["shadowExpire"].Int(), 20000);
    EXPECT_EQ(ParseJson(b.out)["user"]["mail"].Str(), "bob@example.com");
}

TEST(CliRecords, PasswordHashIsNeverShown) {
    // Fetches the stored hash directly from the directory, so the test looks for the real value in
    // the tool's output and not for a pattern it might resemble.
    std::string stored = Ldap().Search(Ldap().UserDN("alice"), "(objectClass=*)", {"userPassword"}, "base");
    size_t at = stored.find("userPassword:: ");
    ASSERT_NE(at, std::string::npos) << stored;
    // "userPassword:: " is 15 characters long, and the two colons mean that the value is written
    // in base64. The text is cut at the end of the line, which may be just the first part of a
    // folded value; that is enough for the comparison below.
    std::string b64 = stored.substr(at + 15, stored.find('\n', at) - at - 15);
    // The administrator can read userPassword. Under the reader the attribute would not arrive at
    // all, and the test would pass without proving anything.
    std::vector<std::string> admin = {"--bind-dn", vexotest::kAdminDN, "--password-file",
                                      PasswordFile("admin.pw", vexotest::kAdminPassword)};
    // The JSON run covers the document, the debug run the text record and, on standard error, the
    // log lines of the searches.
    for (const char *mode : {"--json", "--debug"}) {
        auto r = Tool(Cat(Cat({"user", mode, "alice"}, At(Ldap())), admin));
        ASSERT_EQ(r.status, 0) << r.err;
        // Twelve base64 characters stand for nine bytes: the six of "{SSHA}" and three of the hash
        // itself. The piece is short enough to survive line folding and still specific to this
        // password.
        EXPECT_EQ(r.out.find(b64.substr(0, 12)), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(b64.substr(0, 12)), std::string::npos) << r.err;
        if (std::string(mode) == "--json") {
            auto doc = ParseJson(r.out);
            const auto &pw = doc["user"]["password"];
            // The document says that a hash exists and which scheme it uses, which is what an
            // administrator needs to know, and leaves out the rest.
            EXPECT_TRUE(pw["present"].Bool());
            EXPECT_EQ(pw["scheme"].Str(), "SSHA");
        } else {
            EXPECT_NE(r.out.find("set ({SSHA} hash)"), std::string::npos) << r.out;
        }
    }
}

TEST(CliRecords, NamesThatNeedEscaping) {
    // The comma has a meaning in a DN and the star in a search filter. Both names must come back
    // exactly as they were typed.
    for (const char *name : {"comma,user", "st*r"}) {
        auto r = Tool(Cat({"user", "--json", name}, At(Ldap())));
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(ParseJson(r.out)["user"]["name"].Str(), name);
    }
    auto g = Tool(Cat({"group", "--json", "(paren) group"}, At(Ldap())));
    ASSERT_EQ(g.status, 0) << g.err;
    // The name of the group contains parentheses and its member a star, so both sides of the
    // lookup pass through the escaping.
    EXPECT_EQ(ParseJson(g.out)["group"]["members"].Strings(), std::vector<std::string>{"st*r"});
}

TEST(CliRecords, ControlCharactersNeverReachTheTerminal) {
    // A description holding an escape sequence and a line break.
    const std::string dn = Ldap().GroupDN("evil");
    // The description is given in base64 because a plain LDIF value cannot hold a line break.
    Ldap().Apply("dn: " + dn +
                     "\nobjectClass: posixGroup\ncn: evil\ngidNumber: 9999\n"
                     "description:: "
                     "YmFkG1sySgp0ZXh0"
                     "\n",  // "bad\x1b[2J\ntext"
                 true);
    auto text = Tool(Cat({"group", "evil"}, At(Ldap())));
    auto json = Tool(Cat({"group", "--json", "evil"}, At(Ldap())));
    auto table = Tool(Cat({"groups"}, At(Ldap())));
    // The group is deleted after the three runs and before the first assertion, so a failure below
    // cannot leave it behind and upset the group totals of other tests.
    Ldap().Apply("dn: " + dn + "\nchangetype: delete\n");
    ASSERT_EQ(text.status, 0) << text.err;
    // Each control character is replaced by one question mark, the escape and the line break
    // alike. The "[2J" stays as ordinary characters, because a terminal acts on it just after an
    // escape.
    EXPECT_NE(text.out.find("description: bad?[2J?text\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    // JSON does not lose the value: the control characters appear as escapes, and parsing the
    // document gives back the stored text unchanged, as the check below shows.
    EXPECT_NE(json.out.find("\"description\":\"bad\\u001b[2J\\ntext\""), std::string::npos) << json.out;
    auto doc = ParseJson(json.out);
    EXPECT_EQ(doc["group"]["description"].Str(), "bad\x1b[2J\ntext");
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
    // In the table the replaced line break also matters for the layout, since a raw one would
    // split the row in two.
    EXPECT_NE(table.out.find("bad?[2J?text"), std::string::npos);
}

TEST(CliRecords, GroupAndMemberships) {
    auto g = Tool(Cat({"group", "--json", "staff"}, At(Ldap())));
    ASSERT_EQ(g.status, 0) << g.err;
    auto gDoc = ParseJson(g.out);
    const auto &group = gDoc["group"];
    EXPECT_EQ(group["name"].Str(), "staff");
    EXPECT_EQ(group["gid"].Int(), 100);
    EXPECT_EQ(group["description"].Str(), "Staff members");
    EXPECT_EQ(group["members"].Strings(), (std::vector<std::string>{"alice", "bob"}));

    auto of = Tool(Cat({"groups-of", "--json", "bob"}, At(Ldap())));
    ASSERT_EQ(of.status, 0) << of.err;
    auto ofDoc = ParseJson(of.out);
    EXPECT_EQ(ofDoc["user"]["name"].Str(), "bob");
    std::vector<std::string> cns = Column(ofDoc["groups"], "name");
    // Sorted first because the order in which the directory returns the groups is not what this
    // test is about.
    std::sort(cns.begin(), cns.end());
    EXPECT_EQ(cns, (std::vector<std::string>{"dev", "staff"}));

    auto m = Tool(Cat({"members", "--json", "staff"}, At(Ldap())));
    ASSERT_EQ(m.status, 0) << m.err;
    auto mDoc = ParseJson(m.out);
    EXPECT_EQ(mDoc["group"]["name"].Str(), "staff");
    EXPECT_EQ(mDoc["group"]["dn"].Str(), Ldap().GroupDN("staff"));
    EXPECT_EQ(Column(mDoc["users"], "name"), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(mDoc["count"].Int(), 2);

    auto p = Tool(Cat({"primary-members", "--json", "dev"}, At(Ldap())));
    ASSERT_EQ(p.status, 0) << p.err;
    // Primary membership goes by the user's own group number and not by the group's member list.
    // Bob is listed as a member of dev, as seen above, and is still absent here.
    EXPECT_EQ(Column(ParseJson(p.out)["users"], "name"), std::vector<std::string>{"carol"});

    auto n = Tool(Cat({"not-in", "--json", "staff"}, At(Ldap())));
    ASSERT_EQ(n.status, 0) << n.err;
    std::vector<std::string> out = Column(ParseJson(n.out)["users"], "name");
    // Neither the members (alice, bob) nor those with gid 100 (dave, ...).
    for (const char *gone : {"alice", "bob", "dave", "jose"}) EXPECT_FALSE(Contains(out, gone)) << gone;
    // Carol belongs to dev and user0001 is an ordinary numbered user. Their presence shows that
    // the listing leaves out staff and does not simply come back empty.
    EXPECT_TRUE(Contains(out, "carol"));
    EXPECT_TRUE(Contains(out, "user0001"));

    auto text = Tool(Cat({"members", "staff"}, At(Ldap())));
    // The text form is a single column under its header. The same run with --no-header would print
    // the two names alone.
    EXPECT_EQ(text.out, "USER\nalice\nbob\n");
    EXPECT_EQ(text.err, "2 members\n");
}

// ---- Policy, base DNs, bind check, ID map ------------------------------------

TEST(CliDirectory, PasswordPolicy) {
    // The numbers must arrive as JSON numbers and the switches as JSON booleans, although LDAP
    // delivers both as text.
    auto r = Tool(Cat({"policy", "--json"}, At(Ldap())));
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    const auto &p = doc["policy"];
    EXPECT_EQ(p["dn"].Str(), "cn=default,ou=pwpolicies," + Ldap().BaseDN());
    EXPECT_EQ(p["attribute"].Str(), "userPassword");
    EXPECT_EQ(p["minAge"].Int(), 0);
    // 90 days of 86400 seconds. The text form below shows the seconds together with the days,
    // while the document keeps to the plain number.
    EXPECT_EQ(p["maxAge"].Int(), 7776000);
    EXPECT_EQ(p["inHistory"].Int(), 5);
    EXPECT_EQ(p["minLength"].Int(), 8);
    // 7 days of 86400 seconds, that is, the warning begins a week before the password expires.
    EXPECT_EQ(p["expireWarning"].Int(), 604800);
    EXPECT_EQ(p["graceAuthnLimit"].Int(), 3);
    EXPECT_TRUE(p["lockout"].Bool());
    EXPECT_EQ(p["lockoutDuration"].Int(), 900);
    EXPECT_EQ(p["maxFailure"].Int(), 5);
    EXPECT_FALSE(p["mustChange"].Bool());
    EXPECT_TRUE(p["allowUserChange"].Bool());
    // The fixture's policy names no module; the absent attribute is reported as null and not as an
    // empty text.
    EXPECT_TRUE(p["checkModule"].IsNull());

    auto t = Tool(Cat({"policy"}, At(Ldap())));
    EXPECT_NE(t.out.find("pwdMaxAge:               7776000 s (90 days)\n"), std::string::npos) << t.out;
}

TEST(CliDirectory, SuggestBaseAndCheck) {
    auto s = Tool({"suggest-base", "--json", "--host", Ldap().HostPort()});
    ASSERT_EQ(s.status, 0) << s.err;
    auto doc = ParseJson(s.out);
    // The bases are compared as a list with an order. cn=shell is a real base without users, which
    // other tests use to provoke the warning about an empty base.
    EXPECT_EQ(doc["baseDNs"].Strings(), (std::vector<std::string>{"dc=example,dc=com", "cn=shell"}));
    EXPECT_FALSE(doc["anonymousRefused"].Bool());
    auto text = Tool({"suggest-base", "--host", Ldap().HostPort(), "--ssl", "start_tls"});
    // The text form prints one DN per line without a header, so a script can take the first line
    // as it is.
    EXPECT_EQ(text.out, "dc=example,dc=com\ncn=shell\n");

    // Both modes use the same port, because StartTLS upgrades a plain connection; LDAPS has a port
    // of its own and follows separately.
    for (const char *ssl : {"no", "start_tls"}) {
        auto c = Tool(Cat(Cat({"check", "--json", "--ssl", ssl}, At(Ldap())), AsReader()));
        ASSERT_EQ(c.status, 0) << c.err;
        auto cd = ParseJson(c.out);
        EXPECT_EQ(cd["check"].Str(), "passed");
        EXPECT_EQ(cd["ssl"].Str(), ssl);
        EXPECT_EQ(cd["bindDN"].Str(), vexotest::kReaderDN);
        EXPECT_FALSE(cd["joined"].Bool());
    }
    auto ldaps = Tool({"check", "--host", Ldap().LdapsHostPort(), "--base", Ldap().BaseDN(), "--ssl", "yes"});
    EXPECT_EQ(ldaps.status, 0) << ldaps.err;
    // rfind with position 0 tests the beginning of the output, so the verdict must be the first
    // thing the report says.
    EXPECT_EQ(ldaps.out.rfind("bind information check passed: " + Ldap().LdapsHostPort() + " (LDAPS), base ", 0), 0u)
        << ldaps.out;
    EXPECT_NE(ldaps.out.find("TLS negotiated: yes (LDAPS)\n"), std::string::npos) << ldaps.out;
    // The CA named is the one the check trusted: the caller's, as in every
    // subcommand (here the test's LDAPTLS_CACERT, else the system's store).
    EXPECT_TRUE(ldaps.out.find("CA:             /etc/ssl/certs (ldap_tls_cacertdir: what SSSD trusts)\n") !=
                    std::string::npos ||
                ldaps.out.find(" (LDAPTLS_CACERT)\n") != std::string::npos)
        << ldaps.out;
}

TEST(CliDirectory, SuggestBaseWhenAnonymousReadsAreRefused) {
    // A server of its own, because refusing anonymous binds on the shared one would break the
    // other tests that run without a bind DN.
    vexotest::Slapd refusing({.anonymous = vexotest::Anonymous::kBindRefused});
    auto r = Tool({"suggest-base", "--json", "--host", refusing.HostPort()});
    // The refusal is an answer about the server and not a failure of the run: the status stays 0,
    // the list is empty, and the flag says why.
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    EXPECT_TRUE(doc["anonymousRefused"].Bool());
    EXPECT_EQ(doc["baseDNs"].size(), 0u);
    auto text = Tool({"suggest-base", "--host", refusing.HostPort()});
    // Standard output stays empty and the explanation goes to standard error, so a script that
    // captures the suggestion does not mistake the sentence for a DN.
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err,
              "vexoldap suggest-base: the server refuses anonymous reads of its root entry (LDAP result 48); "
              "no suggestion\n");
}

TEST(CliDirectory, IdMapBothWays) {
    auto a = Tool(Cat({"idmap", "uid", "--json", "alice"}, At(Ldap())));
    ASSERT_EQ(a.status, 0) << a.err;
    auto doc = ParseJson(a.out);
    EXPECT_EQ(doc["kind"].Str(), "uid");
    EXPECT_EQ(doc["name"].Str(), "alice");
    // The map chooses the number, so the test fixes no value. It just asks for a positive one and
    // uses it as the reference for the runs that follow.
    int64_t n = doc["number"].Int();
    EXPECT_GT(n, 0);
    // Stable, and the reverse lookup names it.
    EXPECT_EQ(Tool(Cat({"idmap", "uid", "alice"}, At(Ldap()))).out, "alice " + std::to_string(n) + "\n");
    // --assign records without the directory, as nslcd asks.
    EXPECT_EQ(Tool({"idmap", "uid", "--assign", "alice"}).out, "alice " + std::to_string(n) + "\n");
    auto back = Tool({"idmap", "name", "uid", std::to_string(n), "--json"});
    // The reverse lookup is given no server: it reads the recorded map alone.
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(ParseJson(back.out)["name"].Str(), "alice");

    auto g = Tool(Cat({"idmap", "gid", "--json", "staff"}, At(Ldap())));
    ASSERT_EQ(g.status, 0) << g.err;
    int64_t gid = ParseJson(g.out)["number"].Int();
    EXPECT_EQ(ParseJson(Tool({"idmap", "name", "gid", std::to_string(gid), "--json"}).out)["name"].Str(), "staff");

    // A user number says nothing about the group map.
    std::string unrecorded = std::to_string(n == 1 ? 2 : n - 1);
    auto none = Tool({"idmap", "name", "uid", unrecorded});
    // Status 3 is the same "not found" that an unknown user or group gives, so scripts need just
    // one check for it.
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "vexoldap idmap name: no identifier is recorded for uid " + unrecorded + "\n");
}

// ---- Errors --------------------------------------------------------------------

// A port on loopback where nothing listens.
std::string ClosedPort() { return "127.0.0.1:9"; }

TEST(CliErrors, OneLineNamingTheLibraryError) {
    // The name labels the row in a failure message, the input is what the tool reads from standard
    // input, and the line is compared in full and not in part.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string line;  // the whole message after "vexoldap <command>: "
    };
    const std::string base = Ldap().BaseDN();
    // This holds the option and not a password; the wrong password itself comes from the input of
    // each row.
    const std::string wrong = "--password-stdin";
    const std::vector<std::string> reader = {"--bind-dn", vexotest::kReaderDN, wrong};
    // The statuses fall into three groups: 1 when the directory or the connection reports an
    // error, 3 when a name was searched and not found, 4 when no directory is joined. The hint for
    // 4 depends on the subcommand: users may be pointed at --host and --base, while expiry and
    // passwd can just be told to join.
    const Case cases[] = {
        {"wrong password, listing", Cat(Cat({"users"}, At(Ldap())), reader), "not-the-password\n", 1,
         "users: cannot list the users below " + base +
             ": ldap_error/ldap_invalid_credentials, LDAP result 49 (Invalid credentials)"},
        {"wrong password, check", Cat(Cat({"check"}, At(Ldap())), reader), "not-the-password\n", 1,
         "check: bind information check failed for " + Ldap().HostPort() + " (plain LDAP), base " + base +
             ", bound as " + vexotest::kReaderDN +
             ": ldap_error/ldap_invalid_credentials, LDAP result 49 (Invalid credentials)"},
        {"wrong password, record", Cat(Cat({"user", "alice"}, At(Ldap())), reader), "nope\n", 1,
         "user: cannot look up the user \"alice\": ldap_error/ldap_invalid_credentials, LDAP result 49 "
         "(Invalid credentials)"},
        {"unreachable server",
         {"groups", "--host", ClosedPort(), "--base", base},
         "",
         1,
         "groups: cannot list the groups below " + base +
             ": ldap_error/ldap_server_unreachable, the directory server cannot be reached (Can't contact LDAP "
             "server): nothing listens at " +
             ClosedPort() + " (connection refused)"},
        {"unreachable server, policy",
         {"policy", "--host", ClosedPort(), "--base", base},
         "",
         1,
         "policy: cannot read the password policy below " + base +
             ": ldap_error/ldap_server_unreachable, the directory server cannot be reached (Can't contact LDAP "
             "server): nothing listens at " +
             ClosedPort() + " (connection refused)"},
        {"missing base",
         {"users", "--host", Ldap().HostPort(), "--base", "dc=nowhere,dc=com"},
         "",
         1,
         "users: cannot list the users below dc=nowhere,dc=com: ldap_error/ldap_no_such_object, LDAP result 32 "
         "(No such object)"},
        {"missing user", Cat({"user", "nosuch"}, At(Ldap())), "", 3, "user: no user named \"nosuch\" below " + base},
        {"missing user, groups-of", Cat({"groups-of", "nosuch"}, At(Ldap())), "", 3,
         "groups-of: no user named \"nosuch\" below " + base},
        {"missing group", Cat({"members", "nosuch"}, At(Ldap())), "", 3,
         "members: no group named \"nosuch\" below " + base},
        {"not a POSIX user", Cat({"user", "contact"}, At(Ldap())), "", 3,
         "user: no user named \"contact\" below " + base},
        {"not joined",
         {"users"},
         "",
         4,
         "users: the appliance is not joined to a directory (join one, or name one with --host and --base)"},
        {"not joined, expiry",
         {"expiry", "alice"},
         "",
         4,
         "expiry: the appliance is not joined to a directory (join one first: vexoldap join --help)"},
        {"not joined, passwd",
         {"passwd", "--password-stdin", "alice"},
         "a\nb\n",
         4,
         "passwd: the appliance is not joined to a directory (join one first: vexoldap join --help)"},
        {"not joined, ldapsam",
         {"samba", "ldapsam"},
         "",
         4,
         "samba ldapsam: ldapsam keeps Samba's accounts in the joined directory: join one first"},
    };
    for (const Case &c : cases) {
        // Adds the row's name to each failure inside this pass; the trace is dropped when the pass
        // ends.
        SCOPED_TRACE(c.name);
        auto r = Tool(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Comparing the whole text proves two things at once: the wording, and that no second line
        // from the library or a child process slips through.
        EXPECT_EQ(r.err, "vexoldap " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliErrors, JsonErrorDocument) {
    auto r = Tool(Cat(Cat({"users", "--json"}, At(Ldap())), {"--bind-dn", vexotest::kReaderDN, "--password-stdin"}),
                  "wrong\n");
    EXPECT_EQ(r.status, 1);
    auto doc = ParseJson(r.out);
    // The listing's usual members are there beside the error, with a count of 0 and an empty list,
    // so a reader that goes through the users does not stumble over a missing member.
    EXPECT_EQ(doc["count"].Int(), 0);
    EXPECT_EQ(doc["users"].size(), 0u);
    const auto &e = doc["error"];
    EXPECT_EQ(e["exitStatus"].Int(), 1);
    // When the server itself answered, the library's error number is the LDAP result, here 49 in
    // both places. The unreachable server below shows the other case.
    EXPECT_EQ(e["libraryError"].Int(), 49);
    EXPECT_EQ(e["section"].Str(), "ldap_error");
    EXPECT_EQ(e["key"].Str(), "ldap_invalid_credentials");
    EXPECT_EQ(e["ldapResult"].Int(), 49);
    EXPECT_EQ(e["ldapResultText"].Str(), "Invalid credentials");
    EXPECT_TRUE(e["coreError"].IsNull());
    // The message in the document is the line on standard error without the leading program and
    // subcommand, so both channels say the same thing.
    EXPECT_EQ("vexoldap users: " + e["message"].Str() + "\n", r.err);

    auto missing = Tool(Cat({"user", "--json", "nosuch"}, At(Ldap())));
    EXPECT_EQ(missing.status, 3);
    auto mDoc = ParseJson(missing.out);
    const auto &m = mDoc["error"];
    EXPECT_EQ(m["exitStatus"].Int(), 3);
    // The search succeeded and merely found nobody, so no library error and no LDAP result lie
    // behind it; just the exit status and the message carry the news.
    EXPECT_TRUE(m["key"].IsNull());
    EXPECT_TRUE(m["ldapResult"].IsNull());

    auto unreachable = Tool({"policy", "--json", "--host", ClosedPort(), "--base", Ldap().BaseDN()});
    auto uDoc = ParseJson(unreachable.out);
    const auto &u = uDoc["error"];
    EXPECT_EQ(u["key"].Str(), "ldap_server_unreachable");
    // No server answered, so there is no LDAP result to report and the library's own number stands
    // in its place. The sign keeps it apart from LDAP results such as 49.
    EXPECT_EQ(u["libraryError"].Int(), -65601);
    EXPECT_TRUE(u["ldapResult"].IsNull());
}

// ---- Password sources ----------------------------------------------------------

TEST(CliPasswords, FileMustBeOwnerOnly) {
    // The list ends with --password-file on purpose, so that each run below just appends the path
    // it wants to try.
    const std::vector<std::string> listing =
        Cat(Cat({"users", "--limit", "1"}, At(Ldap())), {"--bind-dn", vexotest::kReaderDN, "--password-file"});
    // Each mode opens the file in another way: to group and others, to the group alone, to others
    // alone, and to the group for writing as well. The password in it is correct, so the refusal
    // is due to the mode.
    for (mode_t mode : {0644, 0640, 0604, 0660}) {
        std::string f = PasswordFile("open.pw", vexotest::kReaderPassword, mode);
        auto r = Tool(Cat(listing, {f}));
        EXPECT_EQ(r.status, 2) << std::oct << mode;
        EXPECT_NE(r.err.find("refusing --password-file " + f + ": others may access it"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::string target = PasswordFile("target.pw", vexotest::kReaderPassword, 0600);
    // The target has the strict mode 0600, which leaves the link as the one reason to refuse it.
    std::string link = target + ".link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto l = Tool(Cat(listing, {link}));
    EXPECT_EQ(l.status, 2);
    EXPECT_NE(l.err.find("it is a symbolic link"), std::string::npos) << l.err;

    auto missing = Tool(Cat(listing, {target + ".none"}));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open --password-file"), std::string::npos) << missing.err;

    auto dir = Tool(Cat(listing, {"/tmp"}));
    // A directory can be opened for reading, so it needs a refusal of its own. It counts as a bad
    // command line like the other unusable files.
    EXPECT_EQ(dir.status, 2);

    // Read access for the owner is enough, with or without write access. The line break after the
    // password must be dropped; if it were sent along, the bind would fail with status 1.
    for (mode_t mode : {0600, 0400}) {
        auto ok = Tool(Cat(listing, {PasswordFile("ok.pw", std::string(vexotest::kReaderPassword) + "\n", mode)}));
        EXPECT_EQ(ok.status, 0) << ok.err;
    }
}

TEST(CliPasswords, StdinLinesAndNoTerminal) {
    const std::vector<std::string> listing =
        Cat(Cat({"users", "--limit", "1"}, At(Ldap())), {"--bind-dn", vexotest::kReaderDN});
    // "\r\n" line ends are not part of the password.
    EXPECT_EQ(Tool(Cat(listing, {"--password-stdin"}), std::string(vexotest::kReaderPassword) + "\r\n").status, 0);
    // An empty line is an empty password. LDAP treats a simple bind with a DN and no password as
    // an unauthenticated one, which a server may accept without checking anything, so the tool has
    // to stop before it asks the server.
    auto empty = Tool(Cat(listing, {"--password-stdin"}), "\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("an empty password is refused"), std::string::npos);
    // With no input at all there is not even an empty line. The message differs, so the user can
    // tell a missing password from an empty one.
    auto none = Tool(Cat(listing, {"--password-stdin"}), "");
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("standard input holds no further password line"), std::string::npos);
    // Without a source and without a terminal nothing is asked.
    auto noTty = vexotest::RunProcess(Cat({"setsid", "-w", clitest::kTool}, listing));
    // setsid starts the tool in a new session, which has no controlling terminal, even when the
    // tests themselves run in one; -w waits for it and passes on its exit status. The tool must
    // then give up and not wait for input.
    EXPECT_EQ(noTty.status, 2);
    EXPECT_NE(noTty.err.find("no terminal to ask for the password on"), std::string::npos) << noTty.err;
}

// ---- Debug -----------------------------------------------------------------------

TEST(CliDebug, LogLinesOnStandardErrorForTheRunOnly) {
    // The library logs while this file exists. It is removed first, so that the check after the
    // run speaks about what this run did and not about a leftover.
    const char *kSwitch = "/tmp/vexoldap_debug";
    ::unlink(kSwitch);
    std::string pw = PasswordFile("debug.pw", vexotest::kReaderPassword);
    auto d = Tool(Cat(Cat({"users", "--debug", "--limit", "1"}, At(Ldap())),
                      {"--bind-dn", vexotest::kReaderDN, "--password-file", pw}));
    ASSERT_EQ(d.status, 0) << d.err;
    // The log shows the search as a command that could be repeated in a shell, which is why the
    // URI stands in quotes.
    EXPECT_NE(d.err.find("search command: /usr/bin/ldapsearch -LLL -x -H 'ldap://" + Ldap().HostPort()),
              std::string::npos)
        << d.err;
    // The password reaches ldapsearch through an open file descriptor, so the logged command names
    // just the descriptor; the next check confirms that the password itself is not in the log.
    EXPECT_NE(d.err.find(" -y '/dev/fd/3'"), std::string::npos) << d.err;
    EXPECT_EQ(d.err.find(vexotest::kReaderPassword), std::string::npos);
    // A run that switched logging on switches it off again, or later runs of other programs using
    // the library would go on logging.
    EXPECT_FALSE(vexotest::PathExists(kSwitch));

    auto quiet = Tool(Cat({"users", "--limit", "1"}, At(Ldap())));
    // Without --debug the count is the whole of standard error, which shows that nothing from the
    // earlier run has stayed on.
    EXPECT_EQ(quiet.err, "1 user\n");

    // A switch that was already on stays on.
    vexotest::WriteFile(kSwitch, "", 0644);
    // Here --debug stands before the subcommand, and above it stood after it; both places are
    // accepted.
    auto again = Tool(Cat({"--debug", "users", "--limit", "1"}, At(Ldap())));
    EXPECT_NE(again.err.find("search command:"), std::string::npos);
    // The run did not create the file and so must not remove it: somebody may have switched
    // logging on for longer than one command.
    EXPECT_TRUE(vexotest::PathExists(kSwitch));
    ::unlink(kSwitch);
}

TEST(CliDebug, SwitchOfAnotherUserIsNotAdopted) {
    // A local user's file (or link) in /tmp never turns on root's debug log:
    // --debug says so, logs nothing extra and leaves the file alone.
    const char *kSwitch = "/tmp/vexoldap_debug";
    // The first pass uses a plain file that belongs to another user, the second a symbolic link.
    // The path is cleared at the start of each pass, because the file of the first would keep
    // symlink from succeeding.
    for (bool link : {false, true}) {
        ::unlink(kSwitch);
        if (link) {
            vexotest::WriteFile("/tmp/debug-target", "", 0644);
            // The link and its target are made by the test itself, so in this pass the link as
            // such has to be the reason for the refusal, not a foreign owner.
            ASSERT_EQ(::symlink("/tmp/debug-target", kSwitch), 0);
        } else {
            vexotest::WriteFile(kSwitch, "", 0644);
            // Giving a file to another user needs root, so this test fails at this point when it
            // runs under an ordinary account.
            ASSERT_EQ(::chown(kSwitch, 65534, 65534), 0);
        }
        auto r = Tool(Cat({"--debug", "users", "--limit", "1"}, At(Ldap())));
        // The refusal of the switch does not stop the command: the listing is made as usual, just
        // without the log.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("search command:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("debug logging stays off"), std::string::npos) << r.err;
        struct stat st {};
        // lstat looks at the link itself. stat would follow it and report on the target, so a link
        // replaced by a plain file would go unnoticed.
        EXPECT_EQ(::lstat(kSwitch, &st), 0);  // still there, unchanged
        // Each pass has its own proof that the file was left alone: the link must still be a link,
        // and the plain file must still belong to user 65534.
        EXPECT_EQ(link ? S_ISLNK(st.st_mode) : st.st_uid == 65534, true);
    }
    ::unlink(kSwitch);
    ::unlink("/tmp/debug-target");
}

}  // namespace
