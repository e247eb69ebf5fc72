// Modify runner: real changes and refusals through ldapmodify against slapd;
// a fake ldapmodify only for the argument vector, signals and exit statuses.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelbc_error.h"
#include "search_test_util.h"
#include "support/fake_recorder.h"
#include "support/fake_tool.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Password files of the runner still lying in /tmp.
int PasswordFilesLeft() {
    int n = 0;
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) n += std::string(e->d_name).rfind("ldapmodify.pw.", 0) == 0;
    if (d) closedir(d);
    return n;
}

// A bind account on the test directory's base.
struct Host : vexotest::HostRecord {
    Host(const std::string &uri, const char *bindDN, const char *bindPW, int ssl = LDAP_SSL_NONE)
        : HostRecord(uri, vexotest::kBaseDN, bindDN, bindPW, ssl) {}
};

// Writes the change with `body`, applies it and checks that the file is gone.
template <class F>
int Apply(const VEXOLDAP_HOST *host, F body, int add = 0, VEXOLDAP_LDIF *pOut = nullptr) {
    VEXOLDAP_LDIF ldif;
    EXPECT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
    body(&ldif);
    std::string name = ldif.szFileName;
    int rc = VEXOLDAPModify(host, &ldif, add);
    EXPECT_STREQ(ldif.szFileName, "");
    EXPECT_EQ(ldif.pFile, nullptr);
    if (!VEXOLDAPDebugEnabled()) {
        EXPECT_NE(access(name.c_str(), F_OK), 0) << name;
    }
    EXPECT_EQ(PasswordFilesLeft(), 0);
    if (pOut) *pOut = ldif;
    return rc;
}

class ModifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ldap_ = new vexotest::Slapd(); }
    static void TearDownTestSuite() {
        delete ldap_;
        ldap_ = nullptr;
    }
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *ModifyTest::ldap_ = nullptr;

TEST_F(ModifyTest, ChangesTheDirectory) {
    Host admin(ldap_->HostPort(), vexotest::kAdminDN, vexotest::kAdminPassword);
    const std::string alice = ldap_->UserDN("alice"), dev = ldap_->GroupDN("dev");

    EXPECT_EQ(Apply(&admin.h,
                    [&](VEXOLDAP_LDIF *p) {
                        VEXOLDAPLdifTargetDN(p, alice.c_str());
                        VEXOLDAPLdifChangeType(p, "modify");
                        VEXOLDAPLdifAttrReplace(p, "mail", "%s", "alice@new.example.com");
                        VEXOLDAPLdifAttrReplace(p, "description", "%s", "first\ndescription: injected");
                        VEXOLDAPLdifTargetDN(p, dev.c_str());
                        VEXOLDAPLdifChangeType(p, "modify");
                        VEXOLDAPLdifAttrDelete(p, "memberUid", "%s", "bob");
                        VEXOLDAPLdifAttrDelete(p, "description", nullptr);
                    }),
              0);
    EXPECT_NE(ldap_->Search(alice, "(objectClass=*)", {"mail"}, "base").find("mail: alice@new.example.com"),
              std::string::npos);
    // The value with a line end arrived as one value, nothing was injected.
    char value[256] = "";
    EXPECT_EQ(VEXOLDAPSearchGetValueByDN(&admin.h, alice.c_str(), nullptr, "description", value, sizeof value), 1);
    EXPECT_STREQ(value, "first\ndescription: injected");
    std::string group = ldap_->Search(dev, "(objectClass=*)", {"memberUid", "description"}, "base");
    EXPECT_EQ(group.find("memberUid"), std::string::npos) << group;
    EXPECT_EQ(group.find("description"), std::string::npos) << group;

    // "-a": a record without change type adds the entry.
    const std::string added = "cn=added,ou=groups," + std::string(vexotest::kBaseDN);
    EXPECT_EQ(Apply(
                  &admin.h,
                  [&](VEXOLDAP_LDIF *p) {
                      VEXOLDAPLdifTargetDN(p, added.c_str());
                      VEXOLDAPLdifAttr(p, "objectClass", "%s", "posixGroup");
                      VEXOLDAPLdifAttr(p, "cn", "%s", "added");
                      VEXOLDAPLdifAttr(p, "gidNumber", "%d", 4242);
                  },
                  1),
              0);
    EXPECT_NE(ldap_->Search(added, "(objectClass=*)", {"gidNumber"}, "base").find("gidNumber: 4242"),
              std::string::npos);
}

TEST_F(ModifyTest, RefusalsBecomeTheLibraryError) {
    const std::string alice = ldap_->UserDN("alice"), bob = ldap_->UserDN("bob");
    struct Case {
        const char *name;
        std::string uri;
        const char *bindDN, *bindPW;
        std::string dn;
        bool add;
        int status;
        const char *key;
    } cases[] = {
        {"no such object", ldap_->HostPort(), vexotest::kAdminDN, vexotest::kAdminPassword,
         "uid=nobody,ou=people,dc=example,dc=com", false, 32, "ldap_no_such_object"},
        {"already exists", ldap_->HostPort(), vexotest::kAdminDN, vexotest::kAdminPassword, alice, true, 68,
         "ldap_already_exists"},
        {"another user's mail", ldap_->HostPort(), bob.c_str(), vexotest::kUserPassword, alice, false, 50,
         "ldap_insufficient_access"},
        {"wrong password", ldap_->HostPort(), vexotest::kAdminDN, "wrong", alice, false, 49,
         "ldap_invalid_credentials"},
        {"the schema entry", ldap_->HostPort(), vexotest::kAdminDN, vexotest::kAdminPassword, "cn=Subschema", false, 53,
         "ldap_insufficient_access"},
        // strongerAuthRequired ("modifications require authentication") has a key of its own.
        {"anonymous", ldap_->HostPort(), nullptr, nullptr, alice, false, 8, "ldap_stronger_auth_required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.uri, c.bindDN, c.bindPW);
        VEXOLDAPErrReset();
        VEXOLDAP_LDIF after;
        int rc = Apply(
            &host.h,
            [&](VEXOLDAP_LDIF *p) {
                VEXOLDAPLdifTargetDN(p, c.dn.c_str());
                if (c.add) {
                    VEXOLDAPLdifAttr(p, "objectClass", "account");
                    VEXOLDAPLdifAttr(p, "uid", "alice");
                } else {
                    VEXOLDAPLdifChangeType(p, "modify");
                    VEXOLDAPLdifAttrReplace(p, "mail", "x@example.com");
                }
            },
            c.add, &after);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(after.nExitStatus, c.status);
        EXPECT_EQ(VEXOLDAPErrGet(), c.status);
        EXPECT_STREQ(VEXOLDAPErrGetString(VEXOLDAPErrGet(), nullptr), c.key);
    }
    EXPECT_EQ(ldap_->Search(alice, "(objectClass=*)", {"mail"}, "base").find("x@example.com"), std::string::npos);
}

TEST_F(ModifyTest, ManyChangesInOneFile) {
    // Thousands of output lines with debug off: the output is drained, never blocks.
    Host admin(ldap_->HostPort(), vexotest::kAdminDN, vexotest::kAdminPassword);
    EXPECT_EQ(Apply(&admin.h,
                    [&](VEXOLDAP_LDIF *p) {
                        for (int round = 0; round < 20; ++round) {
                            for (int n = 1; n <= 300; ++n) {
                                std::string dn = ldap_->UserDN(vexotest::GeneratedUid(n));
                                VEXOLDAPLdifTargetDN(p, dn.c_str());
                                VEXOLDAPLdifChangeType(p, "modify");
                                VEXOLDAPLdifAttrReplace(p, "description", "round %d", round);
                            }
                        }
                    }),
              0);
    EXPECT_NE(ldap_->Search(ldap_->UserDN("user0300"), "(objectClass=*)", {"description"}, "base")
                  .find("description: round 19"),
              std::string::npos);
}

// A fake ldapmodify that keeps its arguments, the password file's content and
// mode, and the LDIF file it was given.
const char kRecordingTool[] = R"(#!/bin/sh
out=/tmp/fake-ldapmodify
: > $out.args
prev=
for a in "$@"; do
  printf '%s\n' "$a" >> $out.args
  [ "$prev" = -y ] && { cat "$a" > $out.pw; stat -L -c %a "$a" > $out.mode; }
  [ "$prev" = -f ] && cat "$a" > $out.ldif
  prev=$a
done
exit 0
)";

void OneChange(VEXOLDAP_LDIF *p) {
    VEXOLDAPLdifTargetDN(p, "uid=a,dc=x");
    VEXOLDAPLdifChangeType(p, "modify");
    VEXOLDAPLdifAttrReplace(p, "mail", "m");
}

TEST(ModifyFake, ArgumentVector) {
    vexotest::FakeTool tool("/usr/bin/ldapmodify", kRecordingTool);
    struct Case {
        const char *name;
        int ssl, add;
        const char *bindDN, *bindPW;
        const char *opt, *uriOpt, *uri;
    } cases[] = {
        {"plain", LDAP_SSL_NONE, 0, "cn=admin,dc=x", "s3cr'et pw", "-x", "-H", "ldap://srv"},
        {"add", LDAP_SSL_NONE, 1, "cn=admin,dc=x", "pw", "-ax", "-H", "ldap://srv"},
        {"ldaps", LDAP_SSL_LDAPS, 0, "cn=admin,dc=x", "pw", "-x", "-H", "ldaps://srv"},
        {"start_tls", LDAP_SSL_START_TLS, 0, "cn=admin,dc=x", "pw", "-x", "-ZZH", "ldap://srv"},
        {"anonymous", LDAP_SSL_NONE, 0, nullptr, nullptr, "-x", "-H", "ldap://srv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host("srv", c.bindDN, c.bindPW, c.ssl);
        VEXOLDAP_LDIF ldif;
        ASSERT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
        OneChange(&ldif);
        const std::string name = ldif.szFileName;
        ASSERT_EQ(VEXOLDAPModify(&host.h, &ldif, c.add), 0);
        std::vector<std::string> args = Lines(ReadFile("/tmp/fake-ldapmodify.args"));
        ASSERT_EQ(args.size(), 11u);
        EXPECT_EQ(args[0], c.opt);
        EXPECT_EQ(args[1], c.uriOpt);
        EXPECT_EQ(args[2], c.uri);
        EXPECT_EQ(args[3], "-D");
        EXPECT_EQ(args[4], c.bindDN ? c.bindDN : "");
        EXPECT_EQ(args[5], "-f");
        EXPECT_EQ(args[6], name);
        EXPECT_EQ(args[7], "-y");
        EXPECT_EQ(args[8], "/dev/fd/3");  // an inherited anonymous file, never a name on disk
        EXPECT_EQ(args[9], "-o");
        EXPECT_EQ(args[10], "nettimeout=10");
        EXPECT_EQ(ReadFile("/tmp/fake-ldapmodify.pw"), c.bindPW ? c.bindPW : "");  // no line end added
        EXPECT_EQ(ReadFile("/tmp/fake-ldapmodify.mode"), "600\n");
        EXPECT_EQ(ReadFile("/tmp/fake-ldapmodify.ldif"),
                  "dn: uid=a,dc=x\nchangetype: modify\nreplace: mail\nmail: m\n");  // closed before the run
        EXPECT_TRUE(enginetest::TmpFiles("ldapmodify.pw").empty());                 // no password file on disk
        EXPECT_NE(access(name.c_str(), F_OK), 0);
    }
}

TEST(ModifyFake, NothingToApplyRunsNoTool) {
    vexotest::FakeRecorder tool("/usr/bin/ldapmodify");
    Host host("srv", "cn=admin", "pw");
    EXPECT_EQ(Apply(&host.h,
                    [](VEXOLDAP_LDIF *p) {
                        VEXOLDAPLdifTargetDN(p, "cn=x");
                        VEXOLDAPLdifChangeType(p, "modify");
                    }),
              0);
    EXPECT_TRUE(tool.Calls().empty());
}

TEST(ModifyFake, ExitStatusSignalAndStartFailure) {
    vexotest::FakeRecorder tool("/usr/bin/ldapmodify");
    Host host("srv", "cn=admin", "pw");

    tool.SetStatus(50);
    VEXOLDAP_LDIF after;
    VEXOLDAPErrReset();
    vexotest::Syslog::Clear();
    EXPECT_EQ(Apply(&host.h, OneChange, 0, &after), -1);
    EXPECT_EQ(after.nExitStatus, 50);
    EXPECT_EQ(VEXOLDAPErrGet(), 50);
    EXPECT_FALSE(vexotest::Syslog::Contains("ldapmodify return"));  // debug only

    tool.SetStatus(0);
    tool.SetSignal(9);
    VEXOLDAPErrSet(1234);
    vexotest::Syslog::Clear();
    EXPECT_EQ(Apply(&host.h, OneChange, 0, &after), -1);
    EXPECT_EQ(after.nExitStatus, 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 1234);  // unchanged
    EXPECT_EQ(vexotest::Syslog::Count("ldapmodify terminate abnormal 9"), 1u) << vexotest::Syslog::Dump();

    ASSERT_EQ(chmod("/usr/bin/ldapmodify", 0644), 0);
    vexotest::Syslog::Clear();
    EXPECT_EQ(Apply(&host.h, OneChange), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_OPEN);
    EXPECT_TRUE(vexotest::Syslog::Contains("Execute [/usr/bin/ldapmodify] failed!")) << vexotest::Syslog::Dump();
    EXPECT_EQ(chmod("/usr/bin/ldapmodify", 0755), 0);
}

TEST(ModifyFake, LargeOutputIsDrainedBeforeWaiting) {
    vexotest::FakeTool tool("/usr/bin/ldapmodify",
                            "#!/bin/sh\nhead -c 4000000 /dev/zero | tr '\\0' 'x'\necho done > /tmp/fake-finished\n");
    Host host("srv", "cn=admin", "pw");
    std::remove("/tmp/fake-finished");
    EXPECT_EQ(Apply(&host.h, OneChange), 0);
    EXPECT_EQ(ReadFile("/tmp/fake-finished"), "done\n");
}

TEST(ModifyFake, DebugLogsCommandAndOutputAndKeepsTheFile) {
    vexotest::FakeRecorder tool("/usr/bin/ldapmodify");
    tool.SetOutput("modifying entry \"uid=a,dc=x\"\n\nsecond line\n");
    std::ofstream("/tmp/vexoldap_debug") << "";
    std::string kept;
    std::thread([&] {
        Host host("srv", "cn=admin,dc=x", "TopSecretPw");
        VEXOLDAP_LDIF ldif;
        ASSERT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
        OneChange(&ldif);
        kept = ldif.szFileName;
        vexotest::Syslog::Clear();
        EXPECT_EQ(VEXOLDAPModify(&host.h, &ldif, 0), 0);
        EXPECT_STREQ(ldif.szFileName, "");
    }).join();
    std::remove("/tmp/vexoldap_debug");
    ASSERT_EQ(tool.Calls().size(), 1u);
    const std::string pwFile = tool.Calls()[0].argv[9];
    const std::string cmd =
        "/usr/bin/ldapmodify -x -H 'ldap://srv' -D 'cn=admin,dc=x' -f '" + kept + "' -y '" + pwFile + "'";
    EXPECT_TRUE(vexotest::Syslog::Contains(cmd)) << vexotest::Syslog::Dump();
    EXPECT_TRUE(vexotest::Syslog::Contains(" modifying entry \"uid=a,dc=x\"")) << vexotest::Syslog::Dump();
    EXPECT_TRUE(vexotest::Syslog::Contains(" second line"));
    for (const auto &line : vexotest::Syslog::Lines()) {
        EXPECT_EQ(line.text.find("TopSecretPw"), std::string::npos) << line.text;
        EXPECT_NE(line.text.back(), ':') << line.text;  // the empty output line is not logged
    }
    EXPECT_EQ(pwFile, "/dev/fd/3");
    EXPECT_EQ(access(kept.c_str(), F_OK), 0);  // kept for inspection
    std::remove(kept.c_str());
}

TEST(ModifyFake, ArgumentChecks) {
    vexotest::FakeRecorder tool("/usr/bin/ldapmodify");
    Host host("srv", "cn=admin", "pw");
    VEXOLDAP_HOST noUri{};
    VEXOLDAPHostInit(&noUri);
    VEXOLDAP_LDIF ldif, removed{};
    ASSERT_EQ(VEXOLDAPLdifInit(&ldif, nullptr), 0);
    OneChange(&ldif);
    struct Case {
        const VEXOLDAP_HOST *host;
        VEXOLDAP_LDIF *ldif;
        const char *condition;
    } cases[] = {
        {nullptr, &ldif, "((void *)0) != pHost"},
        {&noUri, &ldif, "NULL != pHost->szUri"},
        {&host.h, nullptr, "((void *)0) != pLDIF"},
        {&host.h, &removed, "0 != strlen(pLDIF->szFileName)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        vexotest::Syslog::Clear();
        EXPECT_EQ(VEXOLDAPModify(c.host, c.ldif, 0), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]\n"));
    }
    EXPECT_TRUE(tool.Calls().empty());
    EXPECT_EQ(access(ldif.szFileName, F_OK), 0);  // left in place
    VEXOLDAPLdifClose(&ldif);
    VEXOLDAPLdifUnlink(&ldif);
    VEXOLDAPHostFree(&noUri);
}

}  // namespace
