// The Samba and shadow half of a password change, and the mail update, both
// applied by ldapmodify bound as the user against the real slapd.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "integration/passwd/passwd_test_util.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using passwdtest::Host;
using vexotest::Syslog;

// Checks VEXOLDAPSambaPasswd and VEXOLDAPSetMail, which take no target DN: the entry they change
// is the one the host binds as. Against the real slapd the result is read back with Value(); a
// fake ldapmodify is used where the exact LDIF or the handed-over file matters. Each test that
// writes to the server has a user of its own, so the order of the tests does not matter. The
// snapshot of /tmp serves two ends: TearDown finds leftovers with it, and the base64 test finds
// the copy kept by debug mode.
class SambaAndMail : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vexotest::SlapdOptions o;
        o.users = 5;
        server_ = new vexotest::Slapd(o);
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        Syslog::Clear();
        before_ = passwdtest::TmpNames();
    }
    void TearDown() override {
        EXPECT_EQ(passwdtest::NewTmpNames(before_), std::vector<std::string>{}) << "left behind in /tmp";
    }
    static vexotest::Slapd &S() { return *server_; }
    // The value of attr in the entry dn ("" when none).
    static std::string Value(const std::string &dn, const std::string &attr) {
        // The first matching line wins. "mail: a@b" is cut after attr.size() + 2 = 6 characters. A
        // base64 line such as "mail:: eA==" does not match the first form, because a second colon
        // stands where the blank is expected, and it comes back as "base64:eA==". The prefix keeps
        // an encoded value from being taken for plain text.
        for (const std::string &line : passwdtest::Lines(S().Search(dn, "(objectClass=*)", {attr}, "base")))
            if (line.rfind(attr + ": ", 0) == 0)
                return line.substr(attr.size() + 2);
            else if (line.rfind(attr + ":: ", 0) == 0)
                return "base64:" + line.substr(attr.size() + 3);
        return "";
    }

    std::set<std::string> before_;
    static vexotest::Slapd *server_;
};
vexotest::Slapd *SambaAndMail::server_ = nullptr;

TEST_F(SambaAndMail, NewPasswordsHashesAndShadowDate) {
    const std::string dn = S().UserDN("alice");
    // The password itself first, then its Samba half bound with the new one.
    Host user(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    ASSERT_EQ(VEXOLDAPPasswd(&user.h, dn.c_str(), "password"), 0);
    // The host still holds the old password, which no longer binds after the change above. Without
    // this line the update would be refused.
    VEXOLDAPHostSet(&user.h, LDAP_HOST_ATTR_BIND_PW, "password");
    // The times before and after enclose the call, so the stored times can be checked without
    // knowing the exact second.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(VEXOLDAPSambaPasswd(&user.h, "password"), 0) << Syslog::Dump();
    const time_t after = std::time(nullptr);

    EXPECT_EQ(Value(dn, "sambaNTPassword"), "88710D362516B0F75D6E48043025A8D9");  // NT hash of "password"
    // No LM hash of the password is stored. The attribute gets 32 X characters, as long as a real
    // hash in hex.
    EXPECT_EQ(Value(dn, "sambaLMPassword"), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    // shadowLastChange counts whole days since 1970, sambaPwdLastSet counts seconds. Second
    // 864000, for example, lies on day 10.
    const long today = static_cast<long>(after / 86400);
    const long shadow = std::stol(Value(dn, "shadowLastChange"));
    // Both days are accepted, because midnight (UTC) can fall between the two time stamps.
    EXPECT_TRUE(shadow == today || shadow == static_cast<long>(before / 86400)) << shadow;
    const long lastSet = std::stol(Value(dn, "sambaPwdLastSet"));
    EXPECT_GE(lastSet, static_cast<long>(before));
    EXPECT_LE(lastSet, static_cast<long>(after));
}

TEST_F(SambaAndMail, FourReplacementsInOrder) {
    // A fake ldapmodify keeps a copy of the file it was given (outside /tmp).
    vexotest::FakeTool modify("/usr/bin/ldapmodify",
                              "#!/bin/sh\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -f ] && cp \"$a\" /run/samba.ldif; "
                              "prev=$a; done\nexit 0\n");
    // This entry need not exist: the script only copies the file that follows -f and exits with 0,
    // which counts as a successful update.
    Host user(S().HostPort(), S().BaseDN(), "uid=x,dc=example,dc=com", "pw");
    const time_t before = std::time(nullptr);
    ASSERT_EQ(VEXOLDAPSambaPasswd(&user.h, "password"), 0);
    const std::vector<std::string> l = passwdtest::Lines(vexotest::ReadFile("/run/samba.ldif"));
    ::unlink("/run/samba.ldif");
    // Two header lines, four changes of two lines each and three separators between them: 2 + 8 +
    // 3 = 13.
    ASSERT_EQ(l.size(), 13u);  // no trailing "-" or empty line
    EXPECT_EQ(l[0], "dn: uid=x,dc=example,dc=com");
    EXPECT_EQ(l[1], "changetype: modify");
    EXPECT_EQ(l[2], "replace: shadowLastChange");
    EXPECT_EQ(l[3].rfind("shadowLastChange: ", 0), 0u);
    // 18 is the length of "shadowLastChange: ", with its colon and blank. For "sambaPwdLastSet: "
    // below it is 17.
    EXPECT_GE(std::stol(l[3].substr(18)), static_cast<long>(before / 86400));
    // In an LDIF modify record a lone "-" ends one change, so that the next replace belongs to the
    // same record and all four are sent as one operation.
    EXPECT_EQ(l[4], "-");
    EXPECT_EQ(l[5], "replace: sambaNTPassword");
    EXPECT_EQ(l[6], "sambaNTPassword: 88710D362516B0F75D6E48043025A8D9");
    EXPECT_EQ(l[7], "-");
    EXPECT_EQ(l[8], "replace: sambaLMPassword");
    EXPECT_EQ(l[9], "sambaLMPassword: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    EXPECT_EQ(l[10], "-");
    EXPECT_EQ(l[11], "replace: sambaPwdLastSet");
    EXPECT_EQ(l[12].rfind("sambaPwdLastSet: ", 0), 0u);
    EXPECT_GE(std::stol(l[12].substr(17)), static_cast<long>(before));
}

TEST_F(SambaAndMail, SambaUpdateRefusedByTheServer) {
    const std::string dn = S().UserDN("bob");
    Host user(S().HostPort(), S().BaseDN(), dn.c_str(), "wrong-password");
    VEXOLDAPErrReset();
    // Unlike VEXOLDAPPasswd, this call returns -1 for a refusal by the server. The LDAP code 49
    // has to be fetched with VEXOLDAPErrGet.
    EXPECT_EQ(VEXOLDAPSambaPasswd(&user.h, "N3w-Passw0rd"), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);
    // The text stops at "[0x" because the number after it is not checked here.
    EXPECT_EQ(Syslog::Count("Failed update [" + dn + "]'s samba information [0x"), 1u) << Syslog::Dump();
    // The entry still has the hash it was created with, so nothing was written in part.
    EXPECT_EQ(Value(dn, "sambaNTPassword"), vexotest::kUserNtHash);
    EXPECT_TRUE(passwdtest::LogFreeOf("N3w-Passw0rd"));
}

// The check for a left-over file is not in the body: TearDown compares /tmp with the snapshot and
// fails the test if a file stayed.
TEST_F(SambaAndMail, SambaFileNeverStaysEvenWithDebug) {
    // With debug on the LDIF writer keeps its files; this one holds a
    // password-equivalent hash and goes anyway.
    const std::string dn = S().UserDN("carol");
    int ret = -2;
    passwdtest::WithDebug([&] {
        Host admin(S().HostPort(), S().BaseDN(), S().AdminDN().c_str(), S().AdminPassword().c_str());
        VEXOLDAPHostSet(&admin.h, LDAP_HOST_ATTR_BIND_DN, S().AdminDN().c_str());
        ret = VEXOLDAPSambaPasswd(&admin.h, "Debug-Passw0rd");
    });
    // The admin's own entry has no such attributes: refused, but no file left.
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(passwdtest::LogFreeOf("Debug-Passw0rd")) << Syslog::Dump();
}

TEST_F(SambaAndMail, MailOfTheHostsOwnEntry) {
    const std::string dn = S().UserDN("user0001");
    Host user(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // No DN is passed, so the change has to land on the entry of the bind DN. The user may change
    // this attribute with the ordinary password.
    EXPECT_EQ(VEXOLDAPSetMail(&user.h, "new.address@example.com"), 0) << Syslog::Dump();
    EXPECT_EQ(Value(dn, "mail"), "new.address@example.com");
}

TEST_F(SambaAndMail, NonAsciiMailIsWrittenInBase64) {
    const std::string dn = S().UserDN("user0002");
    // C3 B6 is one non-ASCII letter in UTF-8. The escape ends by itself before "rg", since r is no
    // hex digit.
    const std::string mail = "j\xC3\xB6rg@example.com";
    std::string ldif;
    vexotest::FakeRecorder modify("/usr/bin/ldapmodify");
    // The fake reads nothing. The tool is handed the change as an anonymous
    // file ("-f /dev/fd/4"); with debug on a copy is kept in /tmp.
    Host user(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // Only the call itself runs with debug on, and that is what makes the copy in /tmp appear.
    passwdtest::WithDebug([&] { EXPECT_EQ(VEXOLDAPSetMail(&user.h, mail.c_str()), 0); });
    const auto calls = modify.Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::string file;
    for (size_t i = 1; i < calls[0].argv.size(); ++i)
        if (calls[0].argv[i - 1] == "-f") file = calls[0].argv[i];
    EXPECT_EQ(file, "/dev/fd/4");
    // The name of the copy is not known beforehand, so it is found as the one name that the
    // snapshot lacks. The size check guards kept[0].
    const std::vector<std::string> kept = passwdtest::NewTmpNames(before_);
    ASSERT_EQ(kept.size(), 1u);
    file = "/tmp/" + kept[0];
    // Read first and removed right after, or TearDown would report the copy as left behind.
    ldif = vexotest::ReadFile(file);  // kept for inspection with debug on
    ::unlink(file.c_str());
    // The double colon marks a base64 value in LDIF. Its first group, "asO2", stands for the bytes
    // 6A C3 B6, the "j" and the encoded letter.
    EXPECT_EQ(ldif, "dn: " + dn + "\nchangetype: modify\nreplace: mail\nmail:: asO2cmdAZXhhbXBsZS5jb20=\n");
}

TEST_F(SambaAndMail, MailTheServerRefuses) {
    // mail is an IA5 string: the server refuses a non-ASCII value (invalid syntax).
    const std::string dn = S().UserDN("user0003");
    Host user(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    VEXOLDAPErrReset();
    // The same address passes in the test with the fake tool, so the refusal comes from the server
    // and not from a check in the library.
    EXPECT_EQ(VEXOLDAPSetMail(&user.h, "j\xC3\xB6rg@example.com"), -1);
    // 21 is LDAP's invalidAttributeSyntax, and the address from before must still be there.
    EXPECT_EQ(VEXOLDAPErrGet(), 21);
    EXPECT_EQ(Syslog::Count("Failed update [" + dn + "]'s Mail information [0x"), 1u) << Syslog::Dump();
    EXPECT_EQ(Value(dn, "mail"), "user0003@example.com");
}

TEST_F(SambaAndMail, EmptyMailIsLeftToTheServer) {
    const std::string dn = S().UserDN("user0004");
    Host user(S().HostPort(), S().BaseDN(), dn.c_str(), vexotest::kUserPassword);
    // Either answer is accepted. After a 0 no address may be left, and Value() gives "" for an
    // absent attribute as well as for an empty one. Otherwise an LDAP error code must be set.
    const int ret = VEXOLDAPSetMail(&user.h, "");
    if (ret == 0)
        EXPECT_EQ(Value(dn, "mail"), "");
    else
        EXPECT_NE(VEXOLDAPErrGet(), 0);
}

TEST_F(SambaAndMail, ArgumentChecks) {
    Host host(S().HostPort(), S().BaseDN());
    struct Case {
        // Both functions have the same signature, so one table with a function pointer covers the
        // two of them.
        int (*fn)(const VEXOLDAP_HOST *, const char *);
        const VEXOLDAP_HOST *host;
        const char *text;
        const char *condition;
    };
    const Case cases[] = {
        {VEXOLDAPSambaPasswd, nullptr, "p", "((void *)0) != pHost"},
        {VEXOLDAPSambaPasswd, &host.h, nullptr, "NULL != szClearPass"},
        {VEXOLDAPSetMail, nullptr, "m", "((void *)0) != pHost"},
        {VEXOLDAPSetMail, &host.h, nullptr, "NULL != szMail"},
    };
    for (const Case &c : cases) {
        // Log and error code are reset for every case, so each row has to produce its own message
        // and its own KELBC_ERR_ARG.
        Syslog::Clear();
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(c.fn(c.host, c.text), -1) << c.condition;
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_EQ(Syslog::Count(std::string("Invaild Argument (") + c.condition + ")=[0]\n"), 1u) << Syslog::Dump();
    }
}

}  // namespace
