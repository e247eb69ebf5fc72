// Leave and reset, name-service modules, SSSD's caches, the domain section in
// use, database readiness and the refresh calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_db.h"
#include "vexosdk_join.h"

namespace join = vexotest::join;

namespace {

using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;
using Strings = std::vector<std::string>;

// Takes a joined appliance apart through the SDK and checks what is gone, what stays and in which
// order it happens. Joined builds the state that VEXOLDAPIsBinded recognizes. The reset takes sss
// out of the name-service switch, disables and stops sssd, sets Samba back and then deletes the
// account files and SSSD's caches, ending at the first step that fails. Leaving a joined domain
// surrounds the reset with two rounds of plugin calls. Later tests cover the cache tool, the
// domain section, database readiness and the refresh calls.
constexpr const char *kUserDb = "/usr/vexo/etc/private/vexoldap//db.ldap_user";
// Next to either database, a file of the same name plus ".building" marks it as not ready.
constexpr const char *kGroupDb = "/usr/vexo/etc/private/vexoldap//db.ldap_group";

class Leave : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<join::Appliance>();
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { app_.reset(); }
    // Joined as the SDK sees it: SSSD names the domain, the switch uses sss, sssd runs.
    void Joined() {
        WriteFile(join::kSssdConf, "[sssd]\ndomains = corp.test\n[domain/corp.test]\nid_provider = ldap\n", 0644);
        WriteFile(join::kNsswitch, "passwd: files sss\ngroup: files sss\nshadow: files sss\n", 0644);
        app_->systemctl.SetActive("sssd", true);
        // Confirms the starting point, so that a later 0 is known to come from the leave.
        ASSERT_EQ(1, VEXOLDAPIsBinded(0));
    }
    std::unique_ptr<join::Appliance> app_;
};

TEST_F(Leave, ModulesSwitchWinbindOffBeforeSssOn) {
    // Appends sss after files for passwd, group and shadow; the column spacing and the hosts line
    // stay as they were.
    ASSERT_EQ(0, VEXOLDAPModuleSet(1));
    EXPECT_EQ(
        "# /etc/nsswitch.conf\n"
        "passwd:         files sss\n"
        "group:          files sss\n"
        "shadow:         files sss\n"
        "hosts:          files dns\n",
        ReadFile(join::kNsswitch));
    // The bracketed action belongs to the sss before it and must go with it; left behind, it would
    // apply to files and cut off winbind. A line that held nothing but sss keeps its key and an
    // empty list.
    WriteFile(join::kNsswitch, "passwd: files sss [NOTFOUND=return] winbind\ngroup: sss\n", 0644);
    ASSERT_EQ(0, VEXOLDAPModuleSet(0));
    EXPECT_EQ("passwd: files winbind\ngroup: \n", ReadFile(join::kNsswitch));
    EXPECT_EQ(0644u, join::Mode(join::kNsswitch));
}

TEST_F(Leave, ModuleFailureIsLoggedAndStopsTheReset) {
    // The name-service switch cannot be opened: the first file the core's
    // editors open in a reset.
    KELBCFaultArm(KELBC_FAULT_OPEN, 1);
    EXPECT_EQ(-1, VEXOLDAPResetConfig());
    // Disarmed before the checks, so the armed fault cannot hit a later open.
    KELBCFaultDisarm();
    EXPECT_TRUE(Syslog::Contains("failed to disable nss_sss [0x0900 ")) << Syslog::Dump();
    EXPECT_TRUE(Syslog::Contains("ldap_module_set.cpp:"));
    // The switch is edited before any service is touched, so a failure there leaves sssd running.
    EXPECT_TRUE(app_->systemctl.Calls().empty());
}

TEST_F(Leave, ADirectoryWhereTheSwitchBelongsIsRefusedBeforeAnythingChanges) {
    ::unlink(join::kNsswitch);
    // Puts a directory at the switch's path, which the reset must refuse by name in the log.
    vexotest::MakeDirs(join::kNsswitch);
    EXPECT_EQ(-1, VEXOLDAPResetConfig());
    EXPECT_TRUE(Syslog::Contains("/etc/nsswitch.conf is not a regular file")) << Syslog::Dump();
    EXPECT_TRUE(app_->systemctl.Calls().empty());
    ::rmdir(join::kNsswitch);
}

TEST_F(Leave, ResetClearsEverythingTheDirectoryLeft) {
    Joined();
    // Drops earlier calls, so the list compared below holds the reset's own.
    app_->systemctl.Clear();
    ASSERT_EQ(0, VEXOLDAPResetConfig());
    // sssd is disabled before it is stopped, and Samba's restarts come after both.
    EXPECT_EQ(
        (Strings{"disable sssd", "stop sssd", "try-restart pkg-vexosamba-smbd", "try-restart pkg-vexosamba-nmbd"}),
        app_->systemctl.Calls());
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    EXPECT_EQ("passwd: files\ngroup: files\nshadow: files\n", ReadFile(join::kNsswitch));
    // Both account files, both databases and the SSSD caches must go, even a cache file in a
    // subdirectory.
    for (const char *f :
         {"/usr/vexo/etc/private/ldap_user", "/usr/vexo/etc/private/ldap_group", kUserDb, kGroupDb,
          "/var/lib/sss/db/cache_example.com.ldb", "/var/lib/sss/db/sub/config.ldb", "/var/lib/sss/mc/passwd"})
        EXPECT_FALSE(PathExists(f)) << f;
    // Cache directories stay; just the files in them are deleted.
    EXPECT_TRUE(PathExists("/var/lib/sss/db/sub"));
    // The SDK's own user and group lists must still hold the local root entry.
    EXPECT_NE(std::string::npos, ReadFile(SDK_USER_DB).find("root\n"));
    EXPECT_NE(std::string::npos, ReadFile(SDK_GROUP_DB).find("root\n"));
    // The configuration, the profile and the secret stay for the next join.
    EXPECT_TRUE(PathExists(join::kSssdConf));
    EXPECT_TRUE(PathExists(join::kProfile));
}

// A systemctl call made to fail, and the calls expected up to and including it.
struct StopCase {
    const char *verb;
    const char *unit;
    Strings calls;
};

TEST_F(Leave, ResetStopsAtTheFirstFailure) {
    const StopCase cases[] = {
        {"disable", "sssd", {"disable sssd"}},
        {"stop", "sssd", {"disable sssd", "stop sssd"}},
    };
    for (const StopCase &c : cases) {
        app_->systemctl.Clear();
        app_->systemctl.Fail(c.verb, c.unit);
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(-1, VEXOLDAPResetConfig()) << c.verb;
        // The error code was zeroed above, so it must have been set by this run.
        EXPECT_EQ(KELBC_ERR_SERVICE, KELBCErrGet()) << c.verb;
        EXPECT_EQ(c.calls, app_->systemctl.Calls()) << c.verb;
        // The files are deleted last, so an earlier failure leaves them in place.
        EXPECT_TRUE(PathExists("/usr/vexo/etc/private/ldap_user")) << c.verb;
        // The next case needs this call to succeed: to fail at "stop", the reset must first get
        // past "disable".
        app_->systemctl.Heal(c.verb, c.unit);
    }
    // Samba without a global section: the reset stops before the files.
    WriteFile(join::kSmbConf, "[share]\n", 0644);
    // Here sssd is already dealt with and the Samba step fails, which shows that it comes before
    // the account files and caches.
    EXPECT_EQ(-1, VEXOLDAPResetConfig());
    EXPECT_TRUE(PathExists("/usr/vexo/etc/private/ldap_user"));
    EXPECT_TRUE(PathExists("/var/lib/sss/mc/passwd"));
}

// Without Samba's configuration there is nothing of Samba to undo: the leave
// goes through, touches no Samba service and creates no smb.conf.
TEST_F(Leave, WithoutSambaConfigurationLeavesSambaAlone) {
    // In the second round nothing is joined any more, yet sssd is disabled and stopped just the
    // same.
    for (bool joined : {true, false}) {
        SCOPED_TRACE(joined);
        ::unlink(join::kSmbConf);
        if (joined) Joined();
        app_->systemctl.Clear();
        EXPECT_EQ(0, VEXOLDAPUnBind()) << Syslog::Dump();
        EXPECT_EQ((Strings{"disable sssd", "stop sssd"}), app_->systemctl.Calls());
        EXPECT_FALSE(PathExists(join::kSmbConf));
        EXPECT_FALSE(PathExists("/usr/vexo/etc/private/ldap_user"));
        EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    }
}

// With no domain there is nobody to tell, so no plugin runs, but the files are still removed.
TEST_F(Leave, NotJoinedResetsWithoutAnnouncing) {
    ASSERT_EQ(0, VEXOLDAPUnBind());
    EXPECT_TRUE(app_->plugins.Lines().empty());
    EXPECT_FALSE(PathExists("/usr/vexo/etc/private/ldap_user"));
    EXPECT_FALSE(Syslog::Contains("fail to get domain name"));
}

// Each round runs the plugins in the order of their numbers, and the first round is complete
// before the second starts. The domain is still named in the round after the reset.
TEST_F(Leave, JoinedTellsThePluginsAroundTheReset) {
    Joined();
    ASSERT_EQ(0, VEXOLDAPUnBind());
    EXPECT_EQ((Strings{
                  "10-first dirsvs_leave before DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave before DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "10-first dirsvs_leave after DOMAIN=corp.test RESULT=0 TYPE=ldap",
                  "20-second dirsvs_leave after DOMAIN=corp.test RESULT=0 TYPE=ldap",
              }),
              app_->plugins.Lines());
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
}

// The second round runs even though the reset failed, and carries its result: RESULT=-1 where a
// good leave has 0.
TEST_F(Leave, AFailedResetIsReportedToThePluginsAndTheCaller) {
    Joined();
    app_->systemctl.Fail("stop", "sssd");
    EXPECT_EQ(-1, VEXOLDAPUnBind());
    Strings lines = app_->plugins.Lines();
    // Two plugins in two rounds make four lines; index 3 below relies on that.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("20-second dirsvs_leave after DOMAIN=corp.test RESULT=-1 TYPE=ldap", lines[3]);
}

TEST_F(Leave, CacheRemovalKeepsDirectoriesAndLinksTargets) {
    WriteFile("/var/lib/outside", "keep", 0644);
    // A link inside the cache that points out of it: the link itself must go, its target must keep
    // its content.
    ASSERT_EQ(0, symlink("/var/lib/outside", "/var/lib/sss/mc/link"));
    ASSERT_EQ(0, VEXOLDAPSSSDCacheRemove());
    EXPECT_TRUE(PathExists("/var/lib/sss/db/sub"));
    EXPECT_TRUE(PathExists("/var/lib/sss/mc"));
    EXPECT_FALSE(PathExists("/var/lib/sss/mc/link"));
    EXPECT_FALSE(PathExists("/var/lib/sss/db/sub/config.ldb"));
    EXPECT_EQ("keep", ReadFile("/var/lib/outside"));
    ::unlink("/var/lib/outside");
    vexotest::RemoveTree("/var/lib/sss");
    // A cache that does not exist counts as removed.
    EXPECT_EQ(0, VEXOLDAPSSSDCacheRemove());
}

struct CacheToolCase {
    int status;
    int signal;
    int expected;
};

TEST_F(Leave, SssCacheStatusesZeroAndTwoAreSuccess) {
    const CacheToolCase cases[] = {{0, 0, 0}, {2, 0, 0}, {1, 0, -1}, {3, 0, -1}, {0, 9, -1}};
    for (const CacheToolCase &c : cases) {
        app_->sssCache.SetStatus(c.status);
        // The signal stays set once given, so its case comes last and its file is deleted before
        // the calls that follow.
        if (c.signal) app_->sssCache.SetSignal(c.signal);
        EXPECT_EQ(c.expected, VEXOLDAPSSSDCacheExpire()) << c.status << "/" << c.signal;
        EXPECT_EQ(c.expected, VEXOLDAPSSSDCacheExpireUser("alice")) << c.status;
    }
    app_->sssCache.ClearCalls();
    app_->sssCache.SetStatus(0);
    ::unlink((app_->sssCache.Dir() + "/signal").c_str());
    ASSERT_EQ(0, VEXOLDAPSSSDCacheExpireUser("alice"));
    ASSERT_EQ(0, VEXOLDAPSSSDCacheExpireGroup("staff"));
    ASSERT_EQ(0, VEXOLDAPSSSDCacheExpire());
    auto calls = app_->sssCache.Calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ((Strings{"/usr/bin/sss_cache", "-u", "alice"}), calls[0].argv);
    EXPECT_EQ((Strings{"/usr/bin/sss_cache", "-g", "staff"}), calls[1].argv);
    EXPECT_EQ((Strings{"/usr/bin/sss_cache", "-E"}), calls[2].argv);
    Syslog::Clear();
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(-1, VEXOLDAPSSSDCacheExpireUser(nullptr));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    EXPECT_EQ(-1, VEXOLDAPSSSDCacheExpireGroup(nullptr));
    // Still three: a null name is refused before the tool is started, and without a log line.
    EXPECT_EQ(3u, app_->sssCache.Calls().size());
    EXPECT_TRUE(Syslog::Lines().empty()) << Syslog::Dump();
}

TEST_F(Leave, DomainSectionInUse) {
    // Exactly enough for the seven characters of "domain/" and the closing NUL. That bare prefix
    // is what the caller gets, with 0, when no domain is in use.
    char small[8];
    EXPECT_EQ(0, VEXOLDAPSSSDDomainSectionGet(small, sizeof small));
    EXPECT_STREQ("domain/", small);
    Joined();
    char buf[1024];
    EXPECT_EQ(1, VEXOLDAPSSSDDomainSectionGet(buf, sizeof buf));
    EXPECT_STREQ("domain/corp.test", buf);
}

// Which of the four files exist, then the expected answers for users, groups and both together.
struct ReadyCase {
    bool userDb, userBuilding, groupDb, groupBuilding;
    int user, group, both;
};

// A database is ready when its file exists and its ".building" file does not. In the second row
// the user database is there but still being built: users 0, groups 1, both 0.
TEST_F(Leave, DatabaseReadiness) {
    const ReadyCase cases[] = {
        {true, false, true, false, 1, 1, 1},  {true, true, true, false, 0, 1, 0}, {false, false, true, false, 0, 1, 0},
        {true, false, false, false, 1, 0, 0}, {true, false, true, true, 1, 0, 0}, {false, true, false, true, 0, 0, 0},
    };
    // Creates or deletes, so each case sets all four files and inherits nothing from the one
    // before. The files are empty, as existence alone decides.
    auto put = [](const std::string &path, bool on) {
        if (on) {
            WriteFile(path, "", 0600);
        } else {
            ::unlink(path.c_str());
        }
    };
    for (const ReadyCase &c : cases) {
        put(kUserDb, c.userDb);
        put(std::string(kUserDb) + ".building", c.userBuilding);
        put(kGroupDb, c.groupDb);
        put(std::string(kGroupDb) + ".building", c.groupBuilding);
        EXPECT_EQ(c.user, VEXOLDAPIsUserDBReady());
        EXPECT_EQ(c.group, VEXOLDAPIsGroupDBReady());
        EXPECT_EQ(c.both, VEXOLDAPIsDBReady());
    }
    for (const char *f : {kUserDb, kGroupDb}) {
        put(f, false);
        put(std::string(f) + ".building", false);
    }
}

// Both calls restart the same daemon. They answer 1 for success and 0 for failure, unlike the 0
// and -1 of the calls tested above.
TEST_F(Leave, RefreshRestartsTheClientDaemonAndAnswersOne) {
    EXPECT_EQ(1, KELBLdapRefreshUser());
    EXPECT_EQ(1, KELBLdapRefreshGroup());
    EXPECT_EQ((Strings{"restart vexoldapclientd", "restart vexoldapclientd"}), app_->systemctl.Calls());
    app_->systemctl.Fail("restart", "vexoldapclientd");
    EXPECT_EQ(0, KELBLdapRefreshUser());
    EXPECT_EQ(0, KELBLdapRefreshGroup());
}

}  // namespace
