// The platform services a join relies on: join state and domain names, the
// name-service switch, directory-service plug-ins, the service wrapper,
// Samba's advanced record and the local account lists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"
#include "vexosdk_plugin.h"
#include "vexosdk_samba.h"
#include "vexosystemd.h"

namespace join = vexotest::join;

namespace {

using vexotest::ReadFile;
using vexotest::WriteFile;
using Strings = std::vector<std::string>;

// Runs the SDK calls against app_, an Appliance built anew for each test and destroyed after it. A
// test seeds files at the join:: paths or sets the state of the fake systemctl, makes its SDK
// calls, then compares return codes, KELBCErrGet(), the text left in the files and the calls that
// app_->systemctl and app_->plugins recorded. The recorders add up over a test, so a test clears
// them before it checks a second phase.
class SdkJoin : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<join::Appliance>();
        // The error code outlives a call, so it is reset after the appliance is built; a code left
        // by that or by an earlier test could otherwise satisfy a check.
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { app_.reset(); }
    std::unique_ptr<join::Appliance> app_;
};

struct DomainCase {
    const char *dn;
    const char *domain;  // nullptr: refused
};

TEST_F(SdkJoin, DomainNameOfABaseDN) {
    // Parts other than dc are skipped, the attribute name matches in either case, and blanks
    // around a part are dropped while the value keeps its case: "DC=Corp ,dc=test" gives
    // "Corp.test". A DN without any dc is refused, as is a dc value that is empty or holds an
    // escaped comma or a bracket.
    const DomainCase cases[] = {
        {"dc=example,dc=com", "example.com"},
        {"ou=people, DC=Corp ,dc=test", "Corp.test"},
        {"cn=users,dc=a-b,dc=c1", "a-b.c1"},
        {"o=corp", nullptr},
        {"", nullptr},
        {"dc=a\\,b,dc=com", nullptr},
        {"dc=x]y,dc=com", nullptr},
        {"dc=,dc=com", nullptr},
        {"ou=people,nonsense", nullptr},
    };
    for (const DomainCase &c : cases) {
        // The filler makes a call that returns 0 without writing fail the string comparison.
        char buf[64] = "untouched";
        int rc = VEXOLDAPDNDomainName(c.dn, buf, sizeof buf);
        if (c.domain) {
            EXPECT_EQ(0, rc) << c.dn;
            EXPECT_STREQ(c.domain, buf) << c.dn;
        } else {
            EXPECT_LT(rc, 0) << c.dn;
            EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet()) << c.dn;
        }
    }
    // "example.com" needs 12 bytes with its terminator; a buffer of 4 must give an error, not a
    // shortened name.
    char small[4];
    EXPECT_LT(VEXOLDAPDNDomainName("dc=example,dc=com", small, sizeof small), 0);
}

TEST_F(SdkJoin, JoinedNeedsDomainSwitchAndService) {
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    char buf[64];
    EXPECT_LT(VEXOLDAPDomainName(buf, sizeof buf), 0);
    // With several domains listed, the first one is the answer.
    WriteFile(join::kSssdConf, "[sssd]\ndomains = corp.test, other.test\n", 0644);
    ASSERT_EQ(0, VEXOLDAPDomainName(buf, sizeof buf));
    EXPECT_STREQ("corp.test", buf);
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));  // the switch does not use sss
    // The conditions are added one at a time, so the result may turn to 1 only when the last of
    // them, the running service, is met.
    ASSERT_EQ(0, VEXOLDAPNssSet("passwd", "sss", 1));
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));  // sssd does not run
    app_->systemctl.SetActive("sssd", true);
    EXPECT_EQ(1, VEXOLDAPIsBinded(0));
    ::unlink(join::kSssdConf);
    // Switch and service are still in place here, so the missing configuration alone ends the
    // joined state, and the answer is worked out again on each call.
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
}

TEST_F(SdkJoin, NameServiceSwitchEditsKeepTheRestOfTheFile) {
    // The seed holds what a careless edit would damage: a comment that contains "passwd:", tabs as
    // separators, and an action in brackets that belongs to the sss entry before it.
    WriteFile(join::kNsswitch,
              "# comment: passwd: x\npasswd:\tcompat\tsss [NOTFOUND=return] files\ngroup: files\nnetgroup: nis\n",
              0644);
    ASSERT_EQ(0, VEXOLDAPNssSet("passwd", "sss", 1));  // already there
    ASSERT_EQ(0, VEXOLDAPNssSet("group", "sss", 1));
    // There is no shadow line yet, so the first call appends one that starts with "files"; the
    // second must not add sss twice.
    ASSERT_EQ(0, VEXOLDAPNssSet("shadow", "sss", 1));
    ASSERT_EQ(0, VEXOLDAPNssSet("shadow", "sss", 1));
    // Removing sss must take its [NOTFOUND=return] along. Left behind, the action would apply to
    // compat and end the lookup before files.
    ASSERT_EQ(0, VEXOLDAPNssSet("passwd", "sss", 0));
    ASSERT_EQ(0, VEXOLDAPNssSet("hosts", "sss", 0));  // no line: nothing to switch off
    EXPECT_EQ("# comment: passwd: x\npasswd:\tcompat files\ngroup: files sss\nnetgroup: nis\nshadow: files sss\n",
              ReadFile(join::kNsswitch));
    // A blank would split the service into two entries and a line break would start a new line in
    // the file, so such names are refused, like an empty or null one.
    const char *bad[][2] = {{"passwd", "ss s"}, {"pass\nwd", "sss"}, {"", "sss"}, {"passwd", nullptr}};
    for (const auto &b : bad) {
        EXPECT_LT(VEXOLDAPNssSet(b[0], b[1], 1), 0);
        EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    }
    ::unlink(join::kNsswitch);
    // Without a file, switching off succeeds and creates nothing, while switching on creates the
    // file with "files" ahead of the new service.
    ASSERT_EQ(0, VEXOLDAPNssSet("passwd", "sss", 0));
    EXPECT_FALSE(vexotest::PathExists(join::kNsswitch));
    ASSERT_EQ(0, VEXOLDAPNssSet("passwd", "sss", 1));
    EXPECT_EQ("passwd: files sss\n", ReadFile(join::kNsswitch));
    EXPECT_EQ(0644u, join::Mode(join::kNsswitch));
}

TEST_F(SdkJoin, PluginsRunInNameOrderWithTheirEnvironment) {
    // A variable with the plug-in prefix in the caller's own environment must not reach the
    // plug-ins; the lines expected below do not show it.
    setenv("PLUGIN_ARG_STALE", "from the caller", 1);
    KELB_PLUGIN *h = nullptr;
    ASSERT_EQ(0, KELBPluginSDKInit("dirsvs", "dirsvs_join", &h));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, KELBPluginSetArg(h, "TYPE", "ldap"));
    EXPECT_EQ(0, KELBPluginSetArgByInt(h, "RESULT", 0));
    // Setting a name again replaces its value: the plug-ins see RESULT=-1 once and never the 0.
    EXPECT_EQ(0, KELBPluginSetArgByInt(h, "RESULT", -1));
    // A refused argument leaves the handle usable and adds nothing to it, which is why no DOMAIN
    // shows up in the recorded lines.
    EXPECT_LT(KELBPluginSetArg(h, "BAD NAME", "x"), 0);
    EXPECT_LT(KELBPluginSetArg(h, "DOMAIN", "a\nb"), 0);
    EXPECT_EQ(0, KELBPluginAction(PLUGIN_PHASE_AFTER, h));
    EXPECT_LT(KELBPluginAction(3, h), 0);
    EXPECT_EQ(
        (Strings{"10-first dirsvs_join after RESULT=-1 TYPE=ldap", "20-second dirsvs_join after RESULT=-1 TYPE=ldap"}),
        app_->plugins.Lines());
    // The next check expects no lines at all, so those of the first run have to go.
    app_->plugins.Clear();
    // A disabled handle still reports success from an action, but runs no plug-in.
    EXPECT_EQ(0, KELBPluginDisable(h));
    EXPECT_EQ(0, KELBPluginAction(PLUGIN_PHASE_BEFORE, h));
    EXPECT_TRUE(app_->plugins.Lines().empty());
    KELBPluginExit(h);
    unsetenv("PLUGIN_ARG_STALE");
    // A NULL handle does nothing.
    KELBCErrSetEx(0, nullptr, 0);
    // The error was reset just before, so the check for 0 below proves that calls on a null handle
    // fail without setting an error code.
    EXPECT_LT(KELBPluginSetArg(nullptr, "TYPE", "ldap"), 0);
    EXPECT_LT(KELBPluginAction(PLUGIN_PHASE_BEFORE, nullptr), 0);
    EXPECT_LT(KELBPluginDisable(nullptr), 0);
    KELBPluginExit(nullptr);
    EXPECT_EQ(0, KELBCErrGet());
    // A name that climbs out of the plug-in directory is refused. h still holds the pointer
    // released above, so the null check shows that a failed init overwrites it.
    EXPECT_LT(KELBPluginSDKInit("dirsvs/..", "x", &h), 0);
    EXPECT_EQ(nullptr, h);
}

TEST_F(SdkJoin, AFailingPluginDoesNotStopTheOthers) {
    // The name sorts between 10-first and 20-second, so two recorded lines prove that 20-second
    // still ran after the failure, although the action as a whole reports an error.
    WriteFile(std::string(join::kPluginDir) + "/15-fails", "#!/bin/sh\nexit 3\n", 0755);
    ::chmod((std::string(join::kPluginDir) + "/15-fails").c_str(), 0755);
    KELB_PLUGIN *h = nullptr;
    ASSERT_EQ(0, KELBPluginSDKInit("dirsvs", "dirsvs_leave", &h));
    EXPECT_LT(KELBPluginAction(PLUGIN_PHASE_BEFORE, h), 0);
    EXPECT_EQ(2u, app_->plugins.Lines().size());
    KELBPluginExit(h);
    // A plug-in directory that does not exist counts as nothing to run, not as a failure.
    vexotest::RemoveTree(join::kPluginDir);
    ASSERT_EQ(0, KELBPluginSDKInit("dirsvs", "dirsvs_leave", &h));
    EXPECT_EQ(0, KELBPluginAction(PLUGIN_PHASE_BEFORE, h));  // no plug-ins at all
    KELBPluginExit(h);
}

TEST_F(SdkJoin, ServiceWrapperRunsSystemctl) {
    EXPECT_TRUE(VEXOCSystemdEnable("sssd"));
    EXPECT_TRUE(VEXOCSystemdStart("sssd"));
    EXPECT_TRUE(VEXOCSystemdIsActive("sssd"));
    EXPECT_TRUE(VEXOCSystemdTryRestart("pkg-vexosamba-smbd"));
    EXPECT_TRUE(VEXOCSystemdRestart("vexoldapclientd"));
    EXPECT_TRUE(VEXOCSystemdStop("sssd"));
    EXPECT_FALSE(VEXOCSystemdIsActive("sssd"));
    EXPECT_TRUE(VEXOCSystemdDisable("sssd"));
    // is-active is expected twice, once after start and once after stop, because each query runs
    // systemctl again and no state is remembered.
    EXPECT_EQ((Strings{"enable sssd", "start sssd", "is-active sssd", "try-restart pkg-vexosamba-smbd",
                       "restart vexoldapclientd", "stop sssd", "is-active sssd", "disable sssd"}),
              app_->systemctl.Calls(true));
    // Clearing first lets the empty call list below prove that a bad unit name is refused before
    // systemctl is run; "--all" would be read there as an option.
    app_->systemctl.Clear();
    for (const char *bad : {"--all", "a b", "", "x;y", "../x"}) EXPECT_FALSE(VEXOCSystemdStart(bad)) << bad;
    EXPECT_FALSE(VEXOCSystemdStart(nullptr));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    EXPECT_TRUE(app_->systemctl.Calls(true).empty());
    // A valid name whose command fails gives KELBC_ERR_SERVICE, which tells it apart from the
    // KELBC_ERR_ARG of a refused name.
    app_->systemctl.Fail("start", "sssd", 5);
    EXPECT_FALSE(VEXOCSystemdStart("sssd"));
    EXPECT_EQ(KELBC_ERR_SERVICE, KELBCErrGet());
}

TEST_F(SdkJoin, AbsentSystemctlIsFailure) {
    vexotest::FakeTool absent("/usr/bin/systemctl", "#!/bin/sh\nexit 0\n");
    ::unlink("/usr/bin/systemctl");
    EXPECT_FALSE(VEXOCSystemdStart("sssd"));
    EXPECT_FALSE(VEXOCSystemdIsActive("sssd"));
    // This script kills itself, so it ends by a signal and has no exit status; that must not pass
    // for an exit status of 0.
    WriteFile("/usr/bin/systemctl", "#!/bin/sh\nkill -9 $$\n", 0755);
    ::chmod("/usr/bin/systemctl", 0755);
    EXPECT_FALSE(VEXOCSystemdStop("sssd"));
}

TEST_F(SdkJoin, SambaAdvancedRecordLivesInTheGlobalSection) {
    VEXOSMB_ADV_CONF conf{};
    ASSERT_EQ(0, VEXOSMBAdvConfGet(&conf));
    EXPECT_EQ(1, conf.blSmb2);
    EXPECT_EQ(1, conf.blUnixExtensions);
    // Only this field changes; blSmb2 is read back below to show that writing the record leaves it
    // at 1.
    conf.blUnixExtensions = 0;
    ASSERT_EQ(0, VEXOSMBAdvConfSet(VEXOSMB_ADV_GLOBAL, conf));
    EXPECT_NE(std::string::npos, ReadFile(join::kSmbConf).find("\tunix extensions = no\n"));
    VEXOSMB_ADV_CONF back{};
    ASSERT_EQ(0, VEXOSMBAdvConfGet(&back));
    EXPECT_EQ(1, back.blSmb2);
    EXPECT_EQ(0, back.blUnixExtensions);
    back.blUnixExtensions = 1;
    ASSERT_EQ(0, VEXOSMBAdvConfSet(VEXOSMB_ADV_GLOBAL, back));
    // Setting the option back to 1 must restore the text byte for byte, with no leftover line from
    // the earlier edit.
    EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
    // A scope of 1 is not VEXOSMB_ADV_GLOBAL and is refused as an argument.
    EXPECT_LT(VEXOSMBAdvConfSet(1, back), 0);
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    // The record needs a global section to go into. None is made up: a file without one and a
    // missing file both give KELBC_ERR_TEMPLATE.
    WriteFile(join::kSmbConf, "[share]\n", 0644);
    EXPECT_LT(VEXOSMBAdvConfSet(VEXOSMB_ADV_GLOBAL, back), 0);
    EXPECT_EQ(KELBC_ERR_TEMPLATE, KELBCErrGet());
    ::unlink(join::kSmbConf);
    EXPECT_LT(VEXOSMBAdvConfSet(VEXOSMB_ADV_GLOBAL, back), 0);
    EXPECT_EQ(KELBC_ERR_TEMPLATE, KELBCErrGet());
    EXPECT_LT(VEXOSMBAdvConfGet(&back), 0);
}

TEST_F(SdkJoin, AccountListsHoldTheLocalNames) {
    // The test overwrites the system's own account file, so its text is kept here and put back
    // before the group list is built.
    std::string passwd = ReadFile("/etc/passwd");
    // The comment and the "+nis" entry are no local accounts and must not be listed; alice must
    // be, although her line has no line break at its end.
    WriteFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n# comment\n+nis\nalice:x:1000:1000::/home/a:/bin/sh",
              0644);
    ASSERT_EQ(0, KELBUserDbBuild());
    EXPECT_EQ("root\nalice\n", ReadFile(SDK_USER_DB));
    EXPECT_EQ(0644u, join::Mode(SDK_USER_DB));
    WriteFile("/etc/passwd", passwd, 0644);
    ASSERT_EQ(0, KELBGroupDbBuild());
    // The group file is not seeded, so only a name that is expected on the system is looked for.
    EXPECT_NE(std::string::npos, ReadFile(SDK_GROUP_DB).find("root\n"));
}

}  // namespace
