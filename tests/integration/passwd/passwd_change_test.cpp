// The whole password change against a real slapd: only what the entry holds
// follows the password, the server's own policy refusals change nothing, the
// owed half of an interrupted change is recorded privately and settled at the
// next opportunity, and the Active Directory way (unicodePwd) is taken only
// where the root DSE says so, never without TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "integration/passwd/passwd_test_util.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace join = vexotest::join;

namespace {

using vexotest::Syslog;

constexpr char kOld[] = "Passw0rd1";  // vexotest::kUserPassword
constexpr char kPendingDir[] = "/usr/vexo/etc/private/vexoldap_passwd";

std::string Value(const vexotest::Slapd &s, const std::string &dn, const std::string &attr) {
    for (const std::string &line : passwdtest::Lines(s.Search(dn, "(objectClass=*)", {attr}, "base")))
        if (line.rfind(attr + ": ", 0) == 0) return line.substr(attr.size() + 2);
    return "";
}

std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const std::string &line : passwdtest::Lines(vexotest::RunProcess({"ls", "-A", kPendingDir}).out))
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string Today() { return std::to_string(std::time(nullptr) / 86400); }

class PasswdChange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vexotest::SlapdOptions o;
        o.users = 3;
        server_ = new vexotest::Slapd(o);
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        Syslog::Clear();
        joined_ = std::make_unique<join::Joined>(
            join::JoinSettings{S().HostPort(), S().BaseDN(), S().AdminDN(), S().AdminPassword()});
    }
    void TearDown() override {
        joined_.reset();
        EXPECT_TRUE(passwdtest::LogFreeOf(kOld)) << Syslog::Dump();
        for (const std::string &pw : used_) EXPECT_TRUE(passwdtest::LogFreeOf(pw)) << Syslog::Dump();
        vexotest::RunProcess({"rm", "-rf", kPendingDir});
    }
    static vexotest::Slapd &S() { return *server_; }
    // uid back to the old password and hash, without history or failures.
    static void Reset(const std::string &uid, bool samba) {
        std::string ldif = "dn: " + S().UserDN(uid) +
                           "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + kOld +
                           "\n-\nreplace: pwdHistory\n-\nreplace: pwdFailureTime\n-\n";
        if (samba) ldif += "replace: sambaNTPassword\nsambaNTPassword: " + std::string(vexotest::kUserNtHash) + "\n-\n";
        S().Apply(ldif, false, true);
    }
    std::string Pw(const std::string &p) {
        used_.push_back(p);
        return p;
    }
    // Runs the change in a child process that the fake tool kills, after the
    // real tool's write (or before it).
    static void ChangeKilledBy(const std::string &tool, const char *uid, const std::string &newPw,
                               bool afterTheWrite = true) {
        vexotest::FakeTool fake(tool, "#!/bin/sh\nexit 0\n");
        if (afterTheWrite)
            std::ofstream(tool) << "#!/bin/sh\n" << fake.RealPath() << " \"$@\" >/dev/null 2>&1\nkill -9 $PPID\n";
        else
            std::ofstream(tool) << "#!/bin/sh\nkill -9 $PPID\nsleep 1\n";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(VEXOLDAPUserSetPwd(uid, kOld, newPw.c_str()) == 0 ? 0 : 1);
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
    }
    std::unique_ptr<join::Joined> joined_;
    std::vector<std::string> used_;
    static vexotest::Slapd *server_;
};
vexotest::Slapd *PasswdChange::server_ = nullptr;

// What follows the password is what the entry's classes hold; the skipped
// parts are told only under debug.
TEST_F(PasswdChange, OnlyWhatTheEntryHoldsFollowsThePassword) {
    struct Case {
        const char *uid;
        bool samba, shadow;
    };
    const Case cases[] = {
        {"alice", true, true},     // sambaSamAccount and shadowAccount
        {"carol", false, true},    // shadowAccount only
        {"twouid", false, false},  // a plain posixAccount
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        Reset(c.uid, c.samba);
        const std::string dn = S().UserDN(c.uid);
        const std::string lastChange = Value(S(), dn, "shadowLastChange");
        const std::string newPw = Pw(std::string("Follow-") + c.uid + "-9x");
        Syslog::Clear();
        int rc = -2;
        passwdtest::WithDebug([&] { rc = VEXOLDAPUserSetPwd(c.uid, kOld, newPw.c_str()); });
        ASSERT_EQ(rc, 0) << Syslog::Dump();
        EXPECT_EQ(VEXOLDAPErrGet(), 0);
        EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, newPw));
        EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), c.samba ? passwdtest::NtHash(newPw) : "");
        EXPECT_EQ(Value(S(), dn, "sambaLMPassword") != "", c.samba);
        EXPECT_EQ(Value(S(), dn, "shadowLastChange"), c.shadow ? Today() : lastChange);
        EXPECT_EQ(Syslog::Count("is no sambaSamAccount: no Samba hashes written"), c.samba ? 0u : 1u) << Syslog::Dump();
        EXPECT_EQ(Syslog::Count("is no shadowAccount: no shadowLastChange written"), c.shadow ? 0u : 1u);
        EXPECT_TRUE(Records().empty());
        for (const std::string &n : passwdtest::NewTmpNames({})) {
            if (n.find(".ldif") != std::string::npos) ::unlink(("/tmp/" + n).c_str());  // debug keeps LDIF files
        }
    }
    // Without debug the skipped parts leave no line.
    Reset("twouid", false);
    Syslog::Clear();
    ASSERT_EQ(VEXOLDAPUserSetPwd("twouid", kOld, Pw("Plain-Acc0unt-2").c_str()), 0);
    EXPECT_FALSE(Syslog::Contains("no Samba hashes written")) << Syslog::Dump();
}

// The server's own refusals leave the password, the Samba hash and the
// record store as they were, and the result is the server's own.
TEST_F(PasswdChange, PolicyRefusalsChangeNothing) {
    Reset("alice", true);
    const std::string dn = S().UserDN("alice");
    const std::string first = Pw("Hist0ry-First-1");
    ASSERT_EQ(VEXOLDAPUserSetPwd("alice", kOld, first.c_str()), 0);
    struct Case {
        const char *what;
        const char *current;
        const char *next;
        int result;
        const char *diagnostic;
    };
    const Case cases[] = {
        {"quality (shorter than pwdMinLength)", first.c_str(), "Sh0rt", 19, "Password fails quality checking policy"},
        {"history (the password before)", first.c_str(), kOld, 19, "Password is in history of old passwords"},
        {"the same password again", first.c_str(), first.c_str(), 19,
         "Password is not being changed from existing value"},
        {"wrong current password", "Wr0ng-Current-1", "Never-Set-Pw-1", 49, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Syslog::Clear();
        VEXOLDAPErrReset();
        EXPECT_EQ(VEXOLDAPUserSetPwd("alice", c.current, c.next), c.result) << Syslog::Dump();
        if (*c.diagnostic) {
            EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find(c.diagnostic), std::string::npos)
                << VEXOLDAPErrGetDiagnostic();
        }
        EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, first));
        EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), passwdtest::NtHash(first));
        EXPECT_TRUE(Records().empty());
    }
    Reset("alice", true);
}

// A caller killed between the two writes leaves a private record without
// the password in clear; the next change of that user settles it first.
TEST_F(PasswdChange, InterruptedChangeIsSettledByTheNextOne) {
    Reset("bob", true);
    const std::string dn = S().UserDN("bob");
    const std::string first = Pw("Killed-Betw33n");
    ChangeKilledBy("/usr/bin/ldappasswd", "bob", first);
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, first));
    EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), vexotest::kUserNtHash);  // owed

    // The record: owner-only, in an owner-only directory, no password or
    // hash in clear.
    const std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    struct stat dirSt {
    }, fileSt{};
    ASSERT_EQ(::lstat(kPendingDir, &dirSt), 0);
    EXPECT_EQ(dirSt.st_mode & 0777, 0700u);
    const std::string path = std::string(kPendingDir) + "/" + records[0];
    ASSERT_EQ(::lstat(path.c_str(), &fileSt), 0);
    EXPECT_EQ(fileSt.st_mode & 0777, 0600u);
    const std::string text = vexotest::ReadFile(path);
    EXPECT_EQ(text.find(first), std::string::npos);
    EXPECT_EQ(text.find(passwdtest::NtHash(first)), std::string::npos);
    EXPECT_EQ(text.rfind("vexoldap-passwd-pending 1\nsamba shadow\n", 0), 0u) << text;

    // The next change is refused by the policy (the password before is in
    // the history), yet the owed half of the earlier one is written first.
    EXPECT_EQ(VEXOLDAPUserSetPwd("bob", first.c_str(), kOld), 19);
    EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), passwdtest::NtHash(first));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(Syslog::Count("Completed the owed Samba and shadow half"), 1u) << Syslog::Dump();
    Reset("bob", true);
}

// The login check of the user settles the owed half too.
TEST_F(PasswdChange, LoginCheckSettlesTheOwedHalf) {
    Reset("alice", true);
    const std::string dn = S().UserDN("alice");
    const std::string first = Pw("Settled-At-L0gin");
    ChangeKilledBy("/usr/bin/ldapmodify", "alice", first, false);
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), vexotest::kUserNtHash);
    int days = -1;
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("bob", &days), 0);  // another user's check leaves it
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(VEXOLDAPUserIsNeedLoginNotify("alice", &days), 0);  // no notice on this directory
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), passwdtest::NtHash(first));
    EXPECT_EQ(Value(S(), dn, "shadowLastChange"), Today());
    Reset("alice", true);
}

// A record the caller wrote but whose password never reached the directory
// (killed before the extended operation) settles as "nothing owed"; a
// damaged record is kept and reported.
TEST_F(PasswdChange, RecordsThatOweNothingOrCannotBeRead) {
    Reset("alice", true);
    const std::string dn = S().UserDN("alice");
    {
        vexotest::FakeTool fake("/usr/bin/ldappasswd", "#!/bin/sh\nkill -9 $PPID\nsleep 1\n");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(VEXOLDAPUserSetPwd("alice", kOld, "Never-Arrived-1") == 0 ? 0 : 1);
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
    }
    used_.push_back("Never-Arrived-1");
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(VEXOLDAPUserSetPwdComplete(NULL), 0) << Syslog::Dump();
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), dn, kOld));
    EXPECT_EQ(Value(S(), dn, "sambaNTPassword"), vexotest::kUserNtHash);
    EXPECT_EQ(Syslog::Count("never reached the directory; nothing is owed"), 1u) << Syslog::Dump();

    // A record altered on disk cannot be decrypted: kept, the call says so.
    ChangeKilledBy("/usr/bin/ldappasswd", "alice", Pw("Altered-Rec0rd"));
    ASSERT_EQ(Records().size(), 1u);
    const std::string path = std::string(kPendingDir) + "/" + Records()[0];
    std::string text = vexotest::ReadFile(path);
    text[text.size() - 5] = text[text.size() - 5] == 'A' ? 'B' : 'A';
    vexotest::WriteFile(path, text, 0600);
    Syslog::Clear();
    EXPECT_EQ(VEXOLDAPUserSetPwdComplete("alice"), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_PASSWD_PARTIAL);
    EXPECT_EQ(Syslog::Count("cannot be read; kept"), 1u) << Syslog::Dump();
    EXPECT_EQ(Records().size(), 1u);
    Reset("alice", true);
}

// A directory whose root DSE is Active Directory's (no password modify
// operation, forestFunctionality, the AD capability): the change goes
// through unicodePwd in one modify, never without TLS. The root DSE is
// played by a wrapper around the real ldapsearch; the modify reaches the
// real slapd, whose own refusal (it has no unicodePwd) is the result.
TEST_F(PasswdChange, ActiveDirectoryWayThroughUnicodePwd) {
    const std::string dir = vexotest::MakeTempDir("adway.");
    vexotest::FakeTool search("/usr/bin/ldapsearch", "#!/bin/sh\nexit 0\n");
    std::ofstream("/usr/bin/ldapsearch")
        << "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n"
           "  if [ \"$prev\" = -b ] && [ -z \"$a\" ]; then\n"
           "    printf 'dn:\\nforestFunctionality: 7\\nsupportedCapabilities: 1.2.840.113556.1.4.800\\n"
           "supportedExtension: 1.3.6.1.4.1.1466.20037\\n\\n'; exit 0\n"
           "  fi\n  prev=$a\ndone\nexec "
        << search.RealPath() << " \"$@\"\n";
    vexotest::FakeTool modify("/usr/bin/ldapmodify", "#!/bin/sh\nexit 0\n");
    std::ofstream("/usr/bin/ldapmodify") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir << "/args\ncat /dev/fd/4 > "
                                         << dir << "/ldif\nexec " << modify.RealPath() << " \"$@\"\n";
    // ldappasswd answers as Active Directory does: protocol error.
    vexotest::FakeRecorder passwd("/usr/bin/ldappasswd");
    passwd.SetStatus(2);

    // Without TLS: refused before anything is sent.
    Syslog::Clear();
    EXPECT_EQ(VEXOLDAPUserSetPwd("alice", kOld, "Ad-W4y-New"), LDAP_ERR_PASSWD_NEEDS_TLS);
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_PASSWD_NEEDS_TLS);
    EXPECT_FALSE(vexotest::PathExists(dir + "/ldif"));
    EXPECT_EQ(passwd.Calls().size(), 0u);  // no password went out in clear
    EXPECT_EQ(Syslog::Count("takes a new password only over TLS"), 1u) << Syslog::Dump();

    // Over StartTLS: one modify, the old value deleted and the new added, in
    // base64 of the quoted UTF-16LE text; the server's own result comes back.
    joined_.reset();
    joined_ = std::make_unique<join::Joined>(
        join::JoinSettings{S().HostPort(), S().BaseDN(), S().AdminDN(), S().AdminPassword(), "start_tls"});
    VEXOLDAPErrReset();
    const int rc = VEXOLDAPUserSetPwd("alice", kOld, "Ad-W4y-Né");
    EXPECT_EQ(rc, 17) << Syslog::Dump();  // slapd: undefined attribute type
    EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find("unicodePwd"), std::string::npos)
        << VEXOLDAPErrGetDiagnostic();
    EXPECT_EQ(passwd.Calls().size(), 1u);  // the operation first, refused as AD refuses it
    const std::string ldif = vexotest::ReadFile(dir + "/ldif");
    // "\"Passw0rd1\"" and "\"Ad-W4y-Né\"" in UTF-16LE, base64.
    EXPECT_EQ(ldif, "dn: " + S().UserDN("alice") +
                        "\nchangetype: modify\ndelete: unicodePwd\nunicodePwd:: IgBQAGEAcwBzAHcAMAByAGQAMQAiAA==\n-\n"
                        "add: unicodePwd\nunicodePwd:: IgBBAGQALQBXADQAeQAtAE4A6QAiAA==\n");
    const std::string args = vexotest::ReadFile(dir + "/args");
    EXPECT_EQ(args.find(kOld), std::string::npos);
    EXPECT_TRUE(passwdtest::CanBind(S().Uri(), S().UserDN("alice"), kOld));
    used_.push_back("Ad-W4y-New");
    used_.push_back("Ad-W4y-Né");
    vexotest::RemoveTree(dir);
}

}  // namespace

namespace {

// On a directory of the appliance's own make with the expire-on-change
// switch on, the reset mark is written with the appliance's identity only
// after the user proved the current password.
TEST(PasswdChangeOwnMake, WrongCurrentPasswordMarksNothing) {
    vexotest::SlapdOptions o;
    o.vexoconf = true;
    o.users = 3;
    o.provider_addr = "localhost";
    vexotest::Slapd s(o);
    join::Joined joined({s.HostPort(), s.BaseDN(), s.AdminDN(), s.AdminPassword()});
    s.Apply("dn: cn=vexopwpolicy,cn=vexoconf," + s.BaseDN() +
            "\nchangetype: modify\nreplace: pwdVexoExpireChange\npwdVexoExpireChange: TRUE\n");
    const std::string dn = s.UserDN("bob");
    Syslog::Clear();
    EXPECT_EQ(VEXOLDAPUserSetPwd("bob", "Wr0ng-Current-1", "Never-Set-Pw-2"), 49) << Syslog::Dump();
    EXPECT_EQ(Value(s, dn, "pwdReset"), "");
    EXPECT_EQ(Syslog::Count("User[bob] change pwd failed[49]"), 1u) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::CanBind(s.Uri(), dn, kOld));
    // An empty one binds unauthenticated, which proves nothing.
    EXPECT_NE(VEXOLDAPUserSetPwd("bob", "", "Never-Set-Pw-2"), 0);
    EXPECT_EQ(Value(s, dn, "pwdReset"), "");

    // The right one: marked, then changed.
    EXPECT_EQ(VEXOLDAPUserSetPwd("bob", kOld, "Marked-Then-Set-3"), 0) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::CanBind(s.Uri(), dn, "Marked-Then-Set-3"));
    EXPECT_FALSE(Syslog::Contains("VEXOLDAPModify failed to cnonfig policy")) << Syslog::Dump();
    EXPECT_TRUE(passwdtest::LogFreeOf("Marked-Then-Set-3"));
}

}  // namespace
