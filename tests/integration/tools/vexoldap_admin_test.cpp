// The vexoldap tool as an administrator who knows the OpenLDAP tools uses it
// (not joined; the test directory named on the command line): LDAP URIs and
// their refusals, --ca-file, the JSON contract of every run, --no-header,
// --match, the check's report, the ID map's lookup, mail's address checks,
// display-width tables, help texts, the manual page, the bash completion and
// Ctrl-C at a password prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace {

using clitest::At;
using clitest::Cat;
using clitest::JValue;
using clitest::Lines;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

// The tests in this file share one directory server, so an entry that one test adds or changes
// stays visible to the tests after it. A test that writes to the directory has to undo it before
// it ends, as the wide* users and bob's mail address are undone below.
vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// Bind options that are appended to a command with Cat. The password goes through a file because
// the tool has no option that takes it as a plain argument; --password is refused as unknown.
std::vector<std::string> AsReader() {
    return {"--bind-dn", vexotest::kReaderDN, "--password-file", PasswordFile("reader.pw", vexotest::kReaderPassword)};
}

// Keeps the order of the document, so comparing the result with a literal list checks the order of
// the rows as well as their names.
std::vector<std::string> Names(const JValue &list) {
    std::vector<std::string> out;
    for (const JValue &item : list.items) out.push_back(item["name"].Str());
    return out;
}

// The port part of "127.0.0.1:PORT".
std::string PortOf(const std::string &hostPort) { return hostPort.substr(hostPort.rfind(':') + 1); }

// ---- Addresses ----------------------------------------------------------------

TEST(CliAddresses, UrisAsTheOpenLdapToolsTakeThem) {
    const std::string base = Ldap().BaseDN();
    // One way of naming the server and the TLS mode the check must report for it. The tls flag is
    // derived from ssl further down, so a row needs no third field.
    struct Case {
        std::vector<std::string> address;
        std::string ssl;  // what the check reports
    };
    const Case cases[] = {
        {{"-H", Ldap().Uri()}, "no"},
        {{"--uri", Ldap().Uri(), "-ZZ"}, "start_tls"},
        {{"-H" + Ldap().Uri(), "--ssl", "start_tls"}, "start_tls"},
        {{"--uri=" + Ldap().LdapsUri()}, "yes"},
        {{"-H", "LDAP://localhost:" + PortOf(Ldap().HostPort())}, "no"},
        // Several servers: the first is the one asked.
        {{"-H", Ldap().Uri() + " ldap://127.0.0.1:9"}, "no"},
        {{"-H", Ldap().Uri(), "-H", "ldap://127.0.0.1:9"}, "no"},
        {{"--host", Ldap().HostPort(), "-ZZ"}, "start_tls"},
    };
    for (const Case &c : cases) {
        auto r = Tool(Cat(Cat(Cat({"check", "--json", "--base", base}, c.address), AsReader()), {}));
        // ASSERT rather than EXPECT, because the lines below parse the output of a successful
        // check. The first failing row therefore ends the test, and the message names the address
        // that caused it.
        ASSERT_EQ(r.status, 0) << vexotest::JoinArgs(c.address) << "\n" << r.err;
        auto doc = ParseJson(r.out);
        EXPECT_EQ(doc["ssl"].Str(), c.ssl) << vexotest::JoinArgs(c.address);
        // Both "yes" and "start_tls" mean an encrypted connection, so tls is true for those two
        // and false just for "no".
        EXPECT_EQ(doc["tls"].Bool(), c.ssl != "no");
    }
    // A comma separates servers as a blank does in the table above. The report lists them as
    // host:port, without the scheme and in the order given, including the second one that was
    // never needed.
    auto two = ParseJson(
        Tool(Cat({"check", "--json", "--base", base, "-H", Ldap().Uri() + ",ldap://127.0.0.1:9"}, AsReader())).out);
    EXPECT_EQ(two["servers"].Strings(), (std::vector<std::string>{Ldap().HostPort(), "127.0.0.1:9"}));
}

TEST(CliAddresses, BadAddressesAreRefusedWithOneLine) {
    // The reason is a part of the message, not the whole of it, so a row can pin down the telling
    // words and leave the rest of the wording free.
    struct Case {
        std::vector<std::string> address;
        std::string reason;
    };
    // Ports are judged in two steps: text that is not made of digits is "not a number", which
    // includes the empty port and -1, while 0, 65536 and 99999999999 are numbers outside the
    // range. The last one does not fit in 32 bits and must still be reported as out of range
    // instead of wrapping round to some valid port. The later rows cover options that disagree
    // with the scheme or with each other.
    const Case cases[] = {
        {{"-H", "ldap://h:0"}, "the port 0 is outside 1..65535"},
        {{"-H", "ldap://h:65536"}, "the port 65536 is outside 1..65535"},
        {{"-H", "ldap://h:ldap"}, "the port \"ldap\" is not a number"},
        {{"-H", "ldap://h:"}, "the port \"\" is not a number"},
        {{"--host", "h:-1"}, "the port \"-1\" is not a number"},
        {{"--host", "h:99999999999"}, "outside 1..65535"},
        {{"-H", "ldap://h/"}, "ends in \"/\""},
        {{"-H", "ldap://h:389/dc=example"}, "holds a path or query \"/dc=example\""},
        {{"-H", "ldap://h?x"}, "holds a path or query"},
        {{"-H", "ldapi://%2Frun%2Fslapd"}, "the scheme ldapi:// is not supported"},
        {{"-H", "h:389"}, "has no scheme"},
        {{"-H", "ldap://"}, "names no server"},
        {{"-H", "ldap://a ldaps://b"}, "mix ldap:// and ldaps://"},
        {{"-H", "ldaps://h", "-ZZ"}, "StartTLS (--start-tls, -ZZ) runs on ldap://"},
        {{"-H", "ldaps://h", "--ssl", "no"}, "contradicts"},
        {{"-H", "ldap://h", "--ssl", "yes"}, "write the URI as ldaps://"},
        {{"-H", "ldap://h", "--host", "h"}, "not both"},
        {{"-H", "ldap://fe80::1"}, "in brackets"},
        {{"--host", "ldap://h"}, "give a URI with --uri"},
    };
    for (const Case &c : cases) {
        // A base is given in each run so that the address is the one thing left to refuse; a
        // server without --base would be a usage error of its own.
        auto r = Tool(Cat(Cat({"users", "--base", "dc=x"}, c.address), {}));
        // Status 2 marks a refusal of the command line. A server that could not be reached would
        // give 1, so a 2 also shows that the name h was not simply tried and found missing.
        EXPECT_EQ(r.status, 2) << vexotest::JoinArgs(c.address) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << vexotest::JoinArgs(c.address) << "\n" << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // IPv6 in brackets is an address like any other.
    auto v6 = Tool({"users", "--base", "dc=x", "-H", "ldap://[::1]:9"});
    // Status 1 is the wanted result: the address was accepted and the connection to port 9 then
    // failed. A parser that stumbled over the colons inside the brackets would have answered 2.
    EXPECT_EQ(v6.status, 1) << v6.err;
}

// Three outcomes are told apart: the right CA passes, a valid certificate of another CA fails
// during the run with status 1, and a file that cannot serve as a CA is refused with status 2.
TEST(CliAddresses, CaFileIsWhatTheToolsTrust) {
    const std::string base = Ldap().BaseDN();
    auto good = Tool(
        Cat({"check", "--json", "-H", Ldap().LdapsUri(), "--base", base, "--ca-file", Ldap().CaFile()}, AsReader()));
    ASSERT_EQ(good.status, 0) << good.err;
    // The report gives the origin of the CA in parentheses after its path, so an administrator
    // sees which setting took effect.
    EXPECT_EQ(ParseJson(good.out)["ca"].Str(), Ldap().CaFile() + " (--ca-file)");

    // Another CA: the server's certificate no longer verifies.
    std::string other = PasswordFile("other-ca.pem", "");
    // PasswordFile is used here just to get a path; openssl then writes a self-signed certificate
    // over the empty file and puts the key beside it. -nodes leaves the key without a passphrase,
    // which keeps openssl from asking for one and hanging the test.
    ASSERT_EQ(vexotest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    other + ".key", "-out", other, "-days", "1", "-subj", "/CN=other"})
                  .status,
              0);
    auto bad = Tool(Cat({"check", "-H", Ldap().LdapsUri(), "--base", base, "--ca-file", other}, AsReader()));
    // The file is a proper certificate, so the command line is accepted and the failure comes from
    // the TLS handshake: 1, not 2. The message must name the CA that was trusted, since that is
    // what the administrator has to correct.
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("(TLS trusting " + other + " (--ca-file))"), std::string::npos) << bad.err;

    // Not a certificate at all.
    auto notPem = Tool({"check", "-H", Ldap().LdapsUri(), "--base", base, "--ca-file", "/etc/hostname"});
    // /etc/hostname stands for a readable file with the wrong content, so the refusal is about
    // what the file holds and not about opening it. The test needs that file to exist on the
    // machine.
    EXPECT_EQ(notPem.status, 2);
    EXPECT_NE(notPem.err.find("holds no PEM certificate"), std::string::npos) << notPem.err;
    auto missing = Tool({"check", "-H", Ldap().LdapsUri(), "--base", base, "--ca-file", "/nonexistent/ca.pem"});
    EXPECT_EQ(missing.status, 2);
}

// ---- The JSON contract -------------------------------------------------------

TEST(CliJson, EveryRunPrintsExactlyOneDocument) {
    // Arguments, the exit status of the process and whether the document must hold an "error"
    // member. The status is compared twice on error rows: with the process and with the number
    // inside the document.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool error;  // an "error" document
    };
    // --json is tried before and after the subcommand or the failing word, because the tool must
    // know about it even when the rest of the command line cannot be understood. The last row is
    // well formed and fails for another reason: no directory is named and the machine is not
    // joined, hence 4 instead of 2.
    const Case cases[] = {
        {{"--json", "--version"}, 0, false},
        {{"--json", "--help"}, 0, false},
        {{"--help", "--json"}, 0, false},
        {{"users", "--help", "--json"}, 0, false},
        {{"--json", "samba", "--help"}, 0, false},
        {{"--json", "--manpage"}, 0, false},
        {{"--bash-completion", "--json"}, 0, false},
        {{"--json"}, 2, true},
        {{"--json", "frobnicate"}, 2, true},
        {{"frobnicate", "--json"}, 2, true},
        {{"--json", "--frob"}, 2, true},
        {{"users", "--frob", "--json"}, 2, true},
        {{"user", "--json"}, 2, true},
        {{"samba", "--json"}, 2, true},
        {{"samba", "maybe", "--json"}, 2, true},
        {{"users", "--json", "-H", "ldap://h:0", "--base", "x"}, 2, true},
        {{"users", "--json"}, 4, true},
    };
    for (const Case &c : cases) {
        auto r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << vexotest::JoinArgs(c.args) << "\n" << r.out << r.err;
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, and a variable declared there would be gone on the next line.
        JValue doc;
        ASSERT_NO_THROW(doc = ParseJson(r.out)) << vexotest::JoinArgs(c.args) << "\n" << r.out;
        EXPECT_EQ(doc["schema"].Int(), 1) << r.out;
        // Checked in both directions: a successful run must not carry an "error" member either, so
        // a script can decide by its presence alone.
        EXPECT_EQ(doc.Has("error"), c.error) << r.out;
        if (c.error) {
            EXPECT_EQ(doc["error"]["exitStatus"].Int(), c.status) << r.out;
        }
    }
    // Without --json a usage error leaves standard output empty too.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"samba"}, {"frobnicate"}, {"users", "--frob"}}) {
        // The first list is empty, which runs the tool with no arguments at all; that counts as a
        // usage error like the others.
        auto r = Tool(args);
        EXPECT_EQ(r.status, 2) << vexotest::JoinArgs(args);
        EXPECT_EQ(r.out, "") << vexotest::JoinArgs(args);
        EXPECT_NE(r.err, "") << vexotest::JoinArgs(args);
    }
    auto version = ParseJson(Tool({"--json", "--version"}).out);
    // The version is spelled out here and again in the version line that VersionAndOverview
    // expects, so a new release has to change both.
    EXPECT_EQ(version["version"].Str(), "7.0.0");
    auto help = ParseJson(Tool({"users", "--help", "--json"}).out);
    EXPECT_EQ(help["command"].Str(), "users");
    bool hasMatch = false;
    // Gathers over the whole list instead of checking a position, so options may be added or
    // reordered without breaking the test.
    for (const JValue &o : help["options"].items) hasMatch = hasMatch || o["name"].Str() == "--match";
    EXPECT_TRUE(hasMatch);
}

// One key for one thing: a user's login name is "name" and its number "uid"
// wherever a user appears; a group's name is "name" and its number "gid".
TEST(CliJson, EverySubcommandFollowsTheSchema) {
    const auto at = At(Ldap());
    // Appends --json and the directory's options to a subcommand, checks what the documents have
    // in common and returns the parsed one. It uses EXPECT because the ASSERT macros need a
    // function that returns void; after a failure the parsing still goes ahead.
    auto run = [&](std::vector<std::string> args) {
        auto r = Tool(Cat(Cat(args, {"--json"}), at));
        EXPECT_EQ(r.status, 0) << vexotest::JoinArgs(args) << "\n" << r.err;
        JValue doc = ParseJson(r.out);
        EXPECT_EQ(doc["schema"].Int(), 1) << vexotest::JoinArgs(args);
        return doc;
    };
    // The shape of a user wherever one appears. The numbers may be null but must not be strings,
    // and the LDAP attribute names uidNumber and gidNumber must not show up beside the short keys.
    auto userItem = [](const JValue &u) {
        EXPECT_EQ(u["name"].kind, JValue::kString);
        EXPECT_TRUE(u["uid"].IsNull() || u["uid"].kind == JValue::kNumber);
        EXPECT_TRUE(u["gid"].IsNull() || u["gid"].kind == JValue::kNumber);
        EXPECT_FALSE(u.Has("uidNumber") || u.Has("gidNumber"));
    };

    JValue users = run({"users", "--limit", "5"});
    ASSERT_EQ(users["users"].size(), 5u);
    for (const JValue &u : users["users"].items) userItem(u);
    // The count is the number of rows printed, here the limit of 5, and not the number of users in
    // the directory.
    EXPECT_EQ(users["count"].Int(), 5);

    JValue groups = run({"groups"});
    for (const JValue &g : groups["groups"].items) {
        EXPECT_EQ(g["name"].kind, JValue::kString);
        EXPECT_TRUE(g["gid"].IsNull() || g["gid"].kind == JValue::kNumber);
        EXPECT_FALSE(g.Has("cn") || g.Has("gidNumber"));
    }

    JValue user = run({"user", "alice"});
    userItem(user["user"]);
    EXPECT_EQ(user["user"]["name"].Str(), "alice");
    EXPECT_EQ(user["user"]["uid"].Int(), 1001);

    JValue group = run({"group", "staff"});
    EXPECT_EQ(group["group"]["name"].Str(), "staff");
    EXPECT_EQ(group["group"]["gid"].Int(), 100);

    // These three listings answer with the same document: the group with its name and DN, the
    // users, and a count that must equal the length of the list. One loop therefore serves them
    // all.
    for (const char *listing : {"members", "primary-members", "not-in"}) {
        JValue doc = run({listing, "staff"});
        EXPECT_EQ(doc["group"]["name"].Str(), "staff") << listing;
        EXPECT_EQ(doc["group"]["dn"].Str(), Ldap().GroupDN("staff")) << listing;
        for (const JValue &u : doc["users"].items) EXPECT_EQ(u["name"].kind, JValue::kString) << listing;
        EXPECT_EQ(doc["count"].Int(), static_cast<int64_t>(doc["users"].size()));
    }
    JValue of = run({"groups-of", "bob"});
    EXPECT_EQ(of["user"]["name"].Str(), "bob");
    EXPECT_EQ(of["user"]["dn"].Str(), Ldap().UserDN("bob"));
    for (const JValue &g : of["groups"].items) EXPECT_FALSE(g["name"].Str().empty());

    EXPECT_EQ(run({"policy"})["policy"]["minLength"].Int(), 8);
    // The remaining subcommands are called directly because run always appends the directory's
    // options. suggest-base has no use for a base, and status and samba status are asked here
    // about the machine itself, without a directory.
    auto check = ParseJson(Tool(Cat({"check", "--json"}, at)).out);
    EXPECT_EQ(check["schema"].Int(), 1);
    EXPECT_TRUE(check["usersFound"].Bool());
    auto suggest = ParseJson(Tool({"suggest-base", "--json", "--host", Ldap().HostPort()}).out);
    EXPECT_EQ(suggest["schema"].Int(), 1);
    auto idmap = ParseJson(Tool(Cat({"idmap", "uid", "--json", "bob"}, at)).out);
    EXPECT_EQ(idmap["schema"].Int(), 1);
    EXPECT_EQ(idmap["name"].Str(), "bob");
    auto status = ParseJson(Tool({"status", "--json"}).out);
    EXPECT_EQ(status["schema"].Int(), 1);
    // The tests depend on a machine that is not joined; a joined one would answer true here, and
    // the runs elsewhere that expect status 4 would fail too.
    EXPECT_FALSE(status["joined"].Bool());
    auto samba = ParseJson(Tool({"samba", "status", "--json"}).out);
    EXPECT_EQ(samba["schema"].Int(), 1);
}

// ---- Listings: --no-header, --match, display width ------------------------------

TEST(CliTables, NoHeaderAndMatch) {
    auto plain = Tool(Cat({"members", "--no-header", "staff"}, At(Ldap())));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "alice\nbob\n");

    auto ali = Tool(Cat({"users", "--json", "--match", "ali*"}, At(Ldap())));
    ASSERT_EQ(ali.status, 0) << ali.err;
    std::vector<std::string> names = Names(ParseJson(ali.out)["users"]);
    // Without this an empty answer would pass the loop below, which checks nothing when there are
    // no names.
    ASSERT_FALSE(names.empty());
    // rfind with position 0 can match just at the start, so this is a test for the prefix "ali".
    for (const std::string &n : names) EXPECT_EQ(n.rfind("ali", 0), 0u) << n;
    EXPECT_NE(std::find(names.begin(), names.end(), "alice"), names.end());

    // Filter text from the command line never reaches the server as filter:
    // the parentheses are escaped, so this matches no name rather than all.
    auto injected = Tool(Cat({"users", "--json", "--match", "*)(uid=*"}, At(Ldap())));
    // Pasted unescaped behind "uid=", this pattern would read (uid=*)(uid=*). The status must be 0
    // as well, because the escaped text is an ordinary pattern that happens to match nobody and
    // not an error.
    ASSERT_EQ(injected.status, 0) << injected.err;
    EXPECT_EQ(ParseJson(injected.out)["count"].Int(), 0);
    // A name holding a filter's special characters is found by its own text.
    auto paren = Tool(Cat({"groups", "--json", "--match", "(paren)*"}, At(Ldap())));
    // The parentheses are taken literally while the star at the end still works as a wildcard, so
    // the pattern finds the one group whose name begins with "(paren)".
    EXPECT_EQ(Names(ParseJson(paren.out)["groups"]), std::vector<std::string>{"(paren) group"});
    auto star = Tool(Cat({"users", "--no-header", "--match", "st*r"}, At(Ldap())));
    // The star in st*r acts as a wildcard here, and a wildcard also matches the star in the user's
    // real name. Hence the user is found without any way of quoting it.
    EXPECT_NE(Lines(star.out).size(), 0u);

    // Text tables too; the count names one row in the singular.
    auto one = Tool(Cat({"users", "--match", "alice"}, At(Ldap())));
    // Two lines are the header and one row. The count goes to standard error, so a pipeline
    // reading the table does not see it.
    EXPECT_EQ(Lines(one.out).size(), 2u) << one.out;
    EXPECT_EQ(one.err, "1 user\n");
}

// Columns measured in terminal columns: a wide character takes two.
size_t Columns(const std::string &s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The first byte of a UTF-8 character tells its length: below 0x80 one byte, below 0xE0
        // two, below 0xF0 three, otherwise four. The loop jumps by that length, so it expects
        // whole characters and never looks at a continuation byte.
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A rough rule that suits the test's own text: three-byte characters starting with 0xE3 or
        // higher count as two columns. The four-character name below has 12 bytes beginning with
        // 0xE5, 0xE7, 0xE5 and 0xE9, and so measures 8 columns.
        n += len == 3 && c >= 0xE3 ? 2 : 1;  // the CJK block used below
        i += static_cast<size_t>(len);
    }
    return n;
}

TEST(CliTables, WideCharactersAndLongValuesKeepTheColumns) {
    const std::string wide = "\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e";  // four CJK characters
    // Sixty characters are enough to make the row pass the edge of a 100-column terminal together
    // with the other values and the DN, and still fit into 200 columns.
    const std::string longName(60, 'L');
    std::string ldif;
    // Creates wide100 to wide124. The first user carries the wide name and the last one the long
    // name, so the long value comes after the twenty rows from which the column widths are taken.
    for (int i = 0; i < 25; ++i) {
        std::string uid = "wide" + std::to_string(100 + i);
        std::string cn = i == 0 ? wide : i == 24 ? longName : "w";
        // Each record ends with two line breaks, because LDIF separates records by an empty line.
        ldif += "dn: " + Ldap().UserDN(uid) + "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " + uid +
                "\ncn: " + cn + "\nsn: w\nuidNumber: " + std::to_string(7100 + i) +
                "\ngidNumber: 100\nhomeDirectory: /home/" + uid + "\n\n";
    }
    Ldap().Apply(ldif, true);
    const std::vector<std::string> args = Cat({"users", "--match", "wide*"}, At(Ldap()));
    auto r = Tool(args);
    // On a terminal of a given width (script(1) gives the tool one).
    auto onTerminal = [&](int columns) {
        // Sets the width of the pseudo-terminal before the tool starts in it. The arguments are
        // put in single quotes to keep the shell from expanding wide*, which means that none of
        // them may contain a single quote.
        std::string cmd = "stty cols " + std::to_string(columns) + "; " + clitest::kTool;
        for (const std::string &a : args) cmd += " '" + a + "'";
        // script runs the command on a terminal of its own: -e hands back the command's exit
        // status, -f flushes the output at once, and the typescript is thrown away into /dev/null.
        return vexotest::RunProcess({"script", "-qfec", cmd, "/dev/null"});
    };
    auto narrow = onTerminal(100);
    auto wideEnough = onTerminal(200);
    std::string remove;
    for (int i = 0; i < 25; ++i)
        remove += "dn: " + Ldap().UserDN("wide" + std::to_string(100 + i)) + "\nchangetype: delete\n\n";
    // The users are removed before the first assertion and after all three runs. A failing ASSERT
    // would otherwise leave the test early and let 25 extra users disturb the counts of other
    // tests.
    Ldap().Apply(remove);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 26u) << r.out;
    // The place where the header's DN column begins, in terminal columns; the rows are compared
    // with this number.
    size_t dn = Columns(lines[0].substr(0, lines[0].find("DN")));
    for (const std::string &l : lines) {
        // The header has no "uid=" to look for, and the row of wide124 is left out because its 60
        // characters push its DN to the right of the column.
        if (l.rfind("USER", 0) == 0 || l.rfind("wide124", 0) == 0) continue;
        EXPECT_EQ(Columns(l.substr(0, l.find("uid="))), dn) << l;
    }
    // Written to a pipe nothing is cut: the row after the first twenty
    // widens its column.
    EXPECT_NE(r.out.find(longName + "  "), std::string::npos) << r.out;
    // The tilde is the mark the tool sets where it cuts a value. None of the values in these rows
    // contains one, so its absence shows that nothing was shortened.
    EXPECT_EQ(r.out.find("~"), std::string::npos) << r.out;
    // On a terminal the value is cut visibly only where the row would pass
    // the right edge.
    EXPECT_NE(narrow.out.find("LLLL~ "), std::string::npos) << narrow.out;
    EXPECT_EQ(narrow.out.find(longName), std::string::npos) << narrow.out;
    EXPECT_NE(wideEnough.out.find(longName + "  "), std::string::npos) << wideEnough.out;
    EXPECT_EQ(wideEnough.out.find("~"), std::string::npos) << wideEnough.out;
}

// ---- check, idmap, mail -------------------------------------------------------

TEST(CliCheck, EmptyBaseIsAWarning) {
    // cn=shell exists but holds no users.
    auto empty = Tool(Cat({"check", "--host", Ldap().HostPort(), "--base", "cn=shell"}, {}));
    // The server answered, yet the status is 1: a base without users is most likely a mistake, and
    // a script should stop at it. The word "warning" keeps it apart from a failed connection.
    EXPECT_EQ(empty.status, 1) << empty.out << empty.err;
    EXPECT_NE(empty.err.find("warning: no users below cn=shell"), std::string::npos) << empty.err;
    EXPECT_NE(empty.out.find("users:          none\n"), std::string::npos) << empty.out;
    auto json = Tool({"check", "--json", "--host", Ldap().HostPort(), "--base", "cn=shell"});
    EXPECT_EQ(json.status, 1);
    auto doc = ParseJson(json.out);
    EXPECT_EQ(doc["check"].Str(), "warning");
    EXPECT_FALSE(doc["usersFound"].Bool());
    EXPECT_EQ(doc["warnings"].size(), 1u);
    auto allowed = Tool({"check", "--allow-empty", "--host", Ldap().HostPort(), "--base", "cn=shell"});
    // --allow-empty accepts the same finding and turns the status into 0, for directories that are
    // to be filled later.
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_NE(allowed.out.find("bind information check passed: "), std::string::npos);

    // Plain LDAP: the report says no TLS was negotiated and no CA was used.
    auto plain = Tool(Cat({"check"}, At(Ldap())));
    EXPECT_NE(plain.out.find("TLS negotiated: no (plain LDAP)\nCA:             not used\n"), std::string::npos)
        << plain.out;
    auto tls = Tool(Cat({"check", "-ZZ"}, At(Ldap())));
    EXPECT_NE(tls.out.find("TLS negotiated: yes (StartTLS, required)\n"), std::string::npos) << tls.out;
}

TEST(CliIdMap, UnknownNamesGetNoNumber) {
    const std::string store = "/usr/vexo/etc/private/nslcd.uid.bdb";
    auto typo = Tool(Cat({"idmap", "uid", "alcie"}, At(Ldap())));
    // The name is alice with two letters swapped. Status 3 means "not found", and the empty
    // standard output keeps a script from taking a number for a name that does not exist.
    EXPECT_EQ(typo.status, 3);
    EXPECT_EQ(typo.err, "vexoldap idmap uid: no user named \"alcie\" below " + Ldap().BaseDN() + "\n");
    EXPECT_EQ(typo.out, "");
    auto group = Tool(Cat({"idmap", "gid", "--json", "stuff"}, At(Ldap())));
    EXPECT_EQ(group.status, 3);
    EXPECT_EQ(ParseJson(group.out)["error"]["exitStatus"].Int(), 3);
    // A name known to the directory gets its number; --assign records any.
    auto known = Tool(Cat({"idmap", "uid", "carol"}, At(Ldap())));
    EXPECT_EQ(known.status, 0) << known.err;
    auto assigned = Tool({"idmap", "uid", "--assign", "nslcd-only"});
    // No server is named in this run, and the name exists in no directory. With --assign the
    // number comes from the local map alone.
    EXPECT_EQ(assigned.status, 0) << assigned.err;
    // The line reads "nslcd-only N"; cutting the 11 characters of the name and the blank leaves N.
    // at(0) throws on empty output, which fails the test instead of reading past the end.
    std::string number = Lines(assigned.out).at(0).substr(std::string("nslcd-only ").size());
    // The reverse lookup prints the number first and the name second, the other way round from the
    // forward one. It is a separate run, so it also shows that the assignment was stored.
    EXPECT_EQ(Tool({"idmap", "name", "uid", number}).out, number + " nslcd-only\n");
    auto help = Tool({"idmap", "uid", "--help"});
    EXPECT_NE(help.out.find("--assign"), std::string::npos);
    EXPECT_NE(help.out.find("exit status 3"), std::string::npos);
}

TEST(CliMail, AddressesAreCheckedBeforeAnythingChanges) {
    const std::string bob = Ldap().UserDN("bob");
    // Asks the directory itself with a base search on bob's entry, so the result does not depend
    // on what the tool claims to have done.
    auto mailOf = [&] { return Ldap().Search(bob, "(objectClass=*)", {"mail"}, "base"); };
    const std::string before = mailOf();
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // The literal with \x01 works because "@" is not a hexadecimal digit and ends the escape. An
    // empty address is refused instead of being understood as a removal, so an unset variable in a
    // script cannot delete an address.
    const Case cases[] = {
        {{"bob.example.com"}, "needs exactly one \"@\""},
        {{"bob@x@example.com"}, "needs exactly one \"@\""},
        {{"bob @example.com"}, "blank or control character"},
        {{"bob@example.com\n"}, "blank or control character"},
        {{"bob\x01@example.com"}, "blank or control character"},
        {{"@example.com"}, "both sides"},
        {{"bob@"}, "both sides"},
        {{""}, "an empty address is refused; give --remove"},
        {{"--remove", "bob@example.com"}, "--remove takes no ADDRESS"},
    };
    for (const Case &c : cases) {
        auto r = Tool(Cat(Cat(Cat({"mail", "--user", "bob", "--password-stdin"}, c.args), At(Ldap())), {}),
                      std::string(vexotest::kUserPassword) + "\n");
        // The right password is supplied in each run, so a refusal can come from the address
        // alone; status 2 says it was found in the command line.
        EXPECT_EQ(r.status, 2) << vexotest::JoinArgs(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // Compared once after all the refused runs. The whole answer of the search must be the same
    // text as at the start.
    EXPECT_EQ(mailOf(), before);

    auto removed = Tool(Cat({"mail", "--json", "--user", "bob", "--password-stdin", "--remove"}, At(Ldap())),
                        std::string(vexotest::kUserPassword) + "\n");
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(ParseJson(removed.out)["mail"].IsNull());
    EXPECT_EQ(mailOf().find("mail:"), std::string::npos) << mailOf();
    auto again = Tool(Cat({"mail", "--user", "bob", "--password-stdin", "--remove"}, At(Ldap())),
                      std::string(vexotest::kUserPassword) + "\n");
    // Removing an address that is already gone succeeds, so the command can be repeated without
    // checking first; the message tells the two cases apart.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, bob + " had no mail address\n");
    // Restores the fixture's address. "replace" also creates the attribute when it is missing, so
    // it works here although the value has just been removed.
    Ldap().Apply("dn: " + bob + "\nchangetype: modify\nreplace: mail\nmail: bob@example.com\n");
}

// ---- Help, manual page, completion ----------------------------------------------

std::vector<std::vector<std::string>> AllCommands() {
    std::vector<std::vector<std::string>> out;
    const JValue doc = ParseJson(Tool({"--json", "--help"}).out);
    for (const JValue &c : doc["commands"].items) {
        std::string name = c["name"].Str();
        // A name such as "samba pam" is split at its first blank, because each word must reach the
        // tool as an argument of its own; "users" stays a list of one.
        size_t sp = name.find(' ');
        out.push_back(sp == std::string::npos ? std::vector<std::string>{name}
                                              : std::vector<std::string>{name.substr(0, sp), name.substr(sp + 1)});
    }
    return out;
}

TEST(CliHelp, OnlyTheOptionsASubcommandUsesAndNoTrailingBlanks) {
    auto commands = AllCommands();
    // A lower bound, so a new subcommand does not break the test while an empty or truncated list
    // does. The loop below would otherwise pass with nothing to check.
    ASSERT_GE(commands.size(), 27u);
    for (const auto &c : commands) {
        auto r = Tool(Cat(c, {"--help"}));
        ASSERT_EQ(r.status, 0) << vexotest::JoinArgs(c);
        for (const std::string &l : Lines(r.out)) {
            EXPECT_TRUE(l.empty() || (l.back() != ' ' && l.back() != '\t'))
                << vexotest::JoinArgs(c) << ": [" << l << "]";
            // The length is in bytes, which equals the width as long as the help text is plain
            // ASCII.
            EXPECT_LE(l.size(), 100u) << vexotest::JoinArgs(c) << ": " << l;
        }
    }
    for (const std::string &l : Lines(Tool({"--help"}).out)) EXPECT_TRUE(l.empty() || l.back() != ' ') << l;
    auto suggest = Tool({"suggest-base", "--help"}).out;
    // suggest-base reads the server's root entry anonymously in order to find a base, so a base
    // and bind credentials make no sense for it. The command's own name contains "-base" with a
    // single hyphen and does not trip this search.
    for (const char *unused : {"--base", "--bind-dn", "--password-stdin"})
        EXPECT_EQ(suggest.find(unused), std::string::npos) << unused << "\n" << suggest;
    EXPECT_NE(suggest.find("--uri"), std::string::npos);
    auto users = Tool({"users", "--help"}).out;
    EXPECT_NE(users.find("--limit N"), std::string::npos);
    EXPECT_NE(users.find("(default: all)"), std::string::npos) << users;
    auto expiry = Tool({"expiry", "--help"}).out;
    // The line break is part of the expected text, so rewrapping this paragraph of the help has to
    // be followed here.
    EXPECT_NE(expiry.find("1\nwith an error line when the directory cannot be asked"), std::string::npos) << expiry;
}

TEST(CliHelp, ManualPageAndCompletionComeFromTheSameRegistry) {
    const std::string man = vexotest::ReadFile(VEXO_BINARY_DIR "/tools/vexoldap/vexoldap.1");
    // The page made during the build must equal what the tool prints now, byte for byte; a stale
    // file in the build directory fails here.
    EXPECT_EQ(man, Tool({"--manpage"}).out);
    // Writes text as it stands in the page's source, where a hyphen is "\-": --match becomes
    // \-\-match. Both branches of the conditional are strings, because a character and a string
    // would not share a type.
    auto roff = [](std::string s) {
        std::string out;
        for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    for (const auto &c : AllCommands()) {
        JValue help = ParseJson(Tool(Cat(c, {"--help", "--json"})).out);
        EXPECT_NE(man.find(".SS \"" + roff(help["usage"].Str()) + "\""), std::string::npos) << help["usage"].Str();
        for (const JValue &o : help["options"].items)
            EXPECT_NE(man.find(".B " + roff(o["name"].Str())), std::string::npos) << o["name"].Str();
    }
    auto rendered =
        vexotest::RunProcess({"man", "-l", "--warnings", "-Tutf8", VEXO_BINARY_DIR "/tools/vexoldap/vexoldap.1"});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    // With --warnings man reports formatting problems on standard error while still returning 0,
    // so the empty error output is the real check of the markup.
    EXPECT_EQ(rendered.err, "");

    const std::string completion = VEXO_BINARY_DIR "/tools/vexoldap/vexoldap.bash-completion";
    EXPECT_EQ(vexotest::ReadFile(completion), Tool({"--bash-completion"}).out);
    auto complete = [&](const std::string &words) {
        // Sets the variables bash gives a completion function. "vexoldap us" makes two words, so
        // COMP_CWORD is 2 - 1 = 1 and the last word is the one being completed. The text is pasted
        // into shell code, which lets a caller write '' for a word not yet begun.
        std::string script = "source '" + completion + "'; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vexoldap; echo \"${COMPREPLY[*]}\"";
        return vexotest::RunProcess({"bash", "-c", script}).out;
    };
    EXPECT_EQ(complete("vexoldap us"), "users user\n");
    EXPECT_EQ(complete("vexoldap do"), "doctor\n");
    EXPECT_EQ(complete("vexoldap samba l"), "ldapsam\n");
    EXPECT_EQ(complete("vexoldap users --ma"), "--match\n");
    // The value h after --host must be skipped as a value. Otherwise it could be mistaken for a
    // word of the command, and the options of users would not be offered.
    EXPECT_EQ(complete("vexoldap --json users --host h --no-h"), "--no-header\n");
    EXPECT_EQ(complete("vexoldap idmap uid --as"), "--assign\n");
    // A host name cannot be guessed, so nothing is offered and echo prints just its line break;
    // the subcommands must not appear here as candidates.
    EXPECT_EQ(complete("vexoldap users --host ''"), "\n");
    EXPECT_EQ(complete("vexoldap check --ssl st"), "start_tls\n");
}

// ---- Ctrl-C at a password prompt ----------------------------------------------

TEST(CliPrompt, CtrlCRestoresTheTerminalAndPrintsOnlyANewLine) {
    int master = -1;
    // forkpty gives the child a new session with the terminal as its controlling one. That is
    // needed twice: the tool asks for the password on its terminal, and the terminal turns Ctrl-C
    // into a signal for the processes in it.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A bind DN without a password option is what makes the tool ask.
        std::vector<std::string> args = Cat({clitest::kTool, "check", "--bind-dn", vexotest::kReaderDN}, At(Ldap()));
        std::vector<char *> argv;
        // The pointers lead into the strings of args, so args must stay unchanged until execv; the
        // null pointer pushed afterwards ends the list.
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(clitest::kTool.c_str(), argv.data());
        // Reached when execv fails. _exit skips the exit handlers and static destructors, which in
        // this copy of the test process would otherwise act on things that belong to the parent.
        _exit(127);
    }
    // Collects what the tool writes until the terminal has been quiet for ms milliseconds, has
    // closed, or shows a finished prompt. The limit applies to each wait and not to the whole
    // reading.
    auto readFor = [&](int ms) {
        std::string text;
        for (;;) {
            struct pollfd p {
                master, POLLIN, 0
            };
            if (poll(&p, 1, ms) <= 0) break;
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            // The prompt ends in a blank and not in a line break, so this is how its end is
            // recognised without sitting out the full wait.
            if (text.find("Password for ") != std::string::npos && text.back() == ' ') break;
        }
        return text;
    };
    std::string prompt = readFor(5000);
    ASSERT_EQ(prompt, std::string("Password for ") + vexotest::kReaderDN + ": ");
    struct termios during {};
    ASSERT_EQ(tcgetattr(master, &during), 0);
    // Asking the master side gives the settings of the terminal the tool runs on. Echo must
    // already be off once the prompt is visible, or the first keys typed would be shown.
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    // Byte 3 is what the Ctrl-C key sends. The signal comes from the terminal and not from the
    // test, so the tool must have left signal keys switched on while it hides the input.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    // Ctrl-C pressed at any moment after the prompt ends the run at once.
    int status = 0;
    pid_t done = 0;
    // Up to 100 rounds of 50 ms, about five seconds. WNOHANG keeps waitpid from blocking, so a
    // tool that ignores the signal becomes a failed test and not a hanging one.
    for (int i = 0; i < 100 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(50000);
    }
    if (done == 0) {
        // Kills and reaps the child before FAIL leaves the test, so that neither a running tool
        // nor a zombie remains.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the tool did not end after Ctrl-C";
    }
    // What the tool wrote before it ended is still waiting in the terminal. The terminal turns a
    // line break into "\r\n", which is why the expected text has both characters.
    std::string rest = readFor(500);
    // The tool must end by the signal itself and not with an exit status of its own, because a
    // calling shell stops its script when it sees a command die from SIGINT.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    // Only the new line: no "interrupted" message, no "^C".
    EXPECT_EQ(rest, "\r\n");
    // The terminal echoes again.
    struct termios after {};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    close(master);
}

}  // namespace
