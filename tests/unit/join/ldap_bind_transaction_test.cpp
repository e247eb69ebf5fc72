// Joins and leaves as transactions: a restoring re-join that fails puts the
// earlier join back byte for byte (files, modes, owners, the secret, sssd's
// state) and tells the plug-ins RESULT -1; the plain join keeps what the
// failed step left; the preview changes nothing and matches the join that
// follows; the leave cleans up; the lock refuses files that are not the
// caller's. Real files and plug-in executables; systemctl is the stateful
// stand-in (no service manager runs in the sandbox).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/syslog_capture.h"
#include "unit/join/join_state.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace join = vexotest::join;

namespace {

using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;
using Strings = std::vector<std::string>;

constexpr const char *kJournal = "/usr/vexo/etc/private/vexoldap_journal/journal";
constexpr const char *kLock = "/run/vexoldap_join.lock";

std::vector<std::string> Entries(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

class Transaction : public ::testing::Test {
public:
    void SetUp() override {
        app_ = std::make_unique<join::Appliance>();
        ::unlink(kJournal);
        Syslog::Clear();
        KELBCErrSetEx(0, nullptr, 0);
    }
    void TearDown() override { app_.reset(); }
    // Joins A (plain join) and returns the state it leaves.
    joinstate::State JoinA() {
        VEXOLDAP_BIND_INFO a = joinstate::kA.Info();
        EXPECT_EQ(0, VEXOLDAPBind(&a)) << Syslog::Dump();
        EXPECT_EQ(1, VEXOLDAPIsBinded(0));
        return Take();
    }
    joinstate::State Take() const { return joinstate::Take(app_->systemctl); }
    // Writes a recorded state back (files and sssd's state), without a join.
    void Put(const joinstate::State &s) {
        for (const auto &[path, f] : s.files) {
            ::unlink(path.c_str());
            if (f.exists) {
                WriteFile(path, f.content, f.mode);
                ::chmod(path.c_str(), f.mode);
            }
        }
        app_->systemctl.SetActive("sssd", s.sssdActive);
        std::string enabled = std::string(join::kSystemctlDir) + "/enabled/sssd";
        if (s.sssdEnabled) {
            WriteFile(enabled, "");
        } else {
            ::unlink(enabled.c_str());
        }
    }
    std::unique_ptr<join::Appliance> app_;
};

// A failure put into the world before the re-join, and taken out after it.
struct Failure {
    const char *name;
    std::function<void(join::Appliance &)> make;
    std::function<void(join::Appliance &)> heal;
};

TEST_F(Transaction, FailedRestoringRejoinPutsTheEarlierJoinBack) {
    const joinstate::State a = JoinA();
    const Failure failures[] = {
        {"sssd cannot start", [](join::Appliance &app) { app.systemctl.Fail("start", "sssd"); },
         [](join::Appliance &app) { app.systemctl.Heal("start", "sssd"); }},
        {"SSSD's cache cannot be cleared",
         [](join::Appliance &) {
             vexotest::RemoveTree("/var/lib/sss/db");
             WriteFile("/var/lib/sss/db", "not a directory", 0600);
         },
         [](join::Appliance &) {
             ::unlink("/var/lib/sss/db");
             vexotest::MakeDirs("/var/lib/sss/db");
         }},
        {"the template is missing", [](join::Appliance &) { ::unlink(join::kSssdTemplate); },
         [](join::Appliance &) { WriteFile(join::kSssdTemplate, join::kTemplateText, 0644); }},
        {"SSSD's directory is full",
         [](join::Appliance &) {
             // A small tmpfs over /etc/sssd holding A's files, then filled up.
             std::string conf = ReadFile(join::kSssdConf), profile = ReadFile(join::kProfile);
             ASSERT_EQ(0, ::mount("full", "/etc/sssd", "tmpfs", 0, "size=64k,mode=0755"));
             vexotest::MakeDirs("/etc/sssd/conf.d");
             WriteFile(join::kSssdConf, conf, 0644);
             WriteFile(join::kProfile, profile, 0644);
             ::chmod(join::kSssdConf, 0644);
             ::chmod(join::kProfile, 0644);
             std::string filler(4096, 'x');
             for (int i = 0;; ++i) {
                 FILE *f = std::fopen(("/etc/sssd/filler." + std::to_string(i)).c_str(), "w");
                 if (!f) break;
                 bool full = std::fwrite(filler.data(), 1, filler.size(), f) != filler.size();
                 full = (std::fclose(f) != 0) || full;
                 if (full) break;
             }
         },
         [](join::Appliance &) { ::umount2("/etc/sssd", MNT_DETACH); }},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        Put(a);
        f.make(*app_);
        const joinstate::State before = Take();
        app_->plugins.Clear();
        Syslog::Clear();
        VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
        EXPECT_EQ(-1, VEXOLDAPBindOrRestore(&b));
        const joinstate::State after = Take();
        EXPECT_EQ("", before.Diff(after));
        EXPECT_EQ(1, VEXOLDAPIsBinded(0)) << Syslog::Dump();
        char domain[64] = "";
        EXPECT_EQ(0, VEXOLDAPDomainName(domain, sizeof domain));
        EXPECT_STREQ("alpha.test", domain);
        EXPECT_EQ(joinstate::kA.password, joinstate::Secret());
        Strings plugins = app_->plugins.Lines();
        ASSERT_FALSE(plugins.empty());
        EXPECT_NE(std::string::npos, plugins.back().find("dirsvs_join after")) << plugins.back();
        EXPECT_NE(std::string::npos, plugins.back().find("RESULT=-1")) << plugins.back();
        EXPECT_FALSE(PathExists(kJournal));
        EXPECT_TRUE(Entries("/etc/sssd", "sssd.conf.").empty());
        EXPECT_TRUE(Entries("/usr/vexo/etc/private", "ldap.secret.").empty());
        f.heal(*app_);
    }
}

TEST_F(Transaction, PlainJoinKeepsWhatTheFailedStepLeft) {
    const joinstate::State a = JoinA();
    app_->systemctl.Fail("start", "sssd");
    VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
    EXPECT_EQ(-1, VEXOLDAPBind(&b));
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    EXPECT_NE(std::string::npos, ReadFile(join::kSssdConf).find("[domain/beta.test]"));
    EXPECT_EQ(joinstate::kB.password, joinstate::Secret());
    EXPECT_FALSE(PathExists(kJournal));
    EXPECT_NE("", a.Diff(Take()));
}

TEST_F(Transaction, LeaveRemovesTheSecretAndGivesBackTheTemplate) {
    // Never joined: the leave makes no SSSD configuration of its own.
    ASSERT_EQ(0, VEXOLDAPUnBindOrRestore()) << Syslog::Dump();
    EXPECT_FALSE(PathExists(join::kSssdConf));
    const joinstate::State a = JoinA();
    // A leave that fails in its reset (sssd cannot be stopped) puts A back.
    app_->systemctl.Fail("stop", "sssd");
    EXPECT_EQ(-1, VEXOLDAPUnBindOrRestore());
    EXPECT_EQ("", a.Diff(Take()));
    EXPECT_EQ(1, VEXOLDAPIsBinded(0));
    app_->systemctl.Heal("stop", "sssd");

    ASSERT_EQ(0, VEXOLDAPUnBindOrRestore()) << Syslog::Dump();
    EXPECT_FALSE(PathExists(join::kSecret));
    EXPECT_EQ(join::kTemplateText, ReadFile(join::kSssdConf));
    EXPECT_EQ(0644u, join::Mode(join::kSssdConf));
    EXPECT_EQ(0, VEXOLDAPIsBinded(0));
    EXPECT_FALSE(app_->systemctl.Active("sssd"));
    EXPECT_FALSE(PathExists(kJournal));
    // The described reset alone keeps both: the next join replaces them.
    JoinA();
    ASSERT_EQ(0, VEXOLDAPResetConfig());
    EXPECT_EQ(joinstate::kA.password, joinstate::Secret());
    EXPECT_NE(std::string::npos, ReadFile(join::kSssdConf).find("[domain/alpha.test]"));
}

// The reset inside a join holds its "sss" off back for the join's one write
// of the name-service switch. A plain join that fails before that write
// still leaves the switch as its reset would; a restoring one puts the
// earlier switch back.
TEST_F(Transaction, AJoinFailingBeforeItsSwitchStillTakesSssOff) {
    const joinstate::State a = JoinA();
    ASSERT_NE(std::string::npos, ReadFile(join::kNsswitch).find(" sss"));
    ::unlink(join::kSssdTemplate);  // fails at SSSD's configuration, after the reset
    VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
    EXPECT_EQ(-1, VEXOLDAPBind(&b));
    EXPECT_EQ(std::string::npos, ReadFile(join::kNsswitch).find(" sss")) << ReadFile(join::kNsswitch);
    EXPECT_FALSE(app_->systemctl.Active("sssd"));

    Put(a);
    EXPECT_EQ(-1, VEXOLDAPBindOrRestore(&b));
    EXPECT_EQ("", a.Diff(Take()));
    WriteFile(join::kSssdTemplate, join::kTemplateText, 0644);
}

// The preview's service lines are the service calls of the join that follows.
Strings ServiceLines(const Strings &actions) {
    Strings out;
    for (const std::string &a : actions)
        if (a.rfind("service ", 0) == 0) out.push_back(a.substr(8));
    return out;
}

// Its plug-in lines as the plug-ins log them: "<name> <action> <phase>".
Strings PluginLines(const Strings &actions) {
    Strings out;
    for (const std::string &a : actions) {
        if (a.rfind("plugin ", 0) != 0) continue;
        std::string rest = a.substr(7);
        out.push_back(rest.substr(rest.rfind('/', rest.find(' ')) + 1));
    }
    return out;
}

Strings LoggedPlugins(const Strings &lines) {
    Strings out;
    for (const std::string &l : lines) {
        size_t second = l.find(' ', l.find(' ') + 1);
        size_t third = l.find(' ', second + 1);
        out.push_back(l.substr(0, third));
    }
    return out;
}

TEST_F(Transaction, PreviewChangesNothingAndMatchesTheJoinThatFollows) {
    struct Case {
        const char *name;
        std::function<void(Transaction &)> before;
    };
    const Case cases[] = {
        {"fresh", [](Transaction &) {}},
        {"joined to the same domain",
         [](Transaction &t) {
             VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
             ASSERT_EQ(0, VEXOLDAPBind(&b));
             (void)t;
         }},
        {"joined to another domain", [](Transaction &t) { t.JoinA(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        app_ = std::make_unique<join::Appliance>();
        c.before(*this);
        const joinstate::State before = Take();
        app_->systemctl.Clear();
        app_->plugins.Clear();
        KELBSzHash *files = nullptr;
        KELBSzList *actions = nullptr;
        VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
        ASSERT_EQ(0, VEXOLDAPBindPreview(&b, &files, &actions)) << Syslog::Dump();
        // Nothing changed: bytes, modes, owners and mtimes; no service
        // called, no plug-in run, nothing left in /tmp.
        const joinstate::State after = Take();
        EXPECT_EQ("", before.Diff(after));
        for (const auto &[path, f] : before.files) {
            EXPECT_EQ(f.mtime.tv_sec, after.files.at(path).mtime.tv_sec) << path;
            EXPECT_EQ(f.mtime.tv_nsec, after.files.at(path).mtime.tv_nsec) << path;
        }
        EXPECT_TRUE(app_->systemctl.Calls().empty());
        EXPECT_TRUE(app_->plugins.Lines().empty());
        EXPECT_TRUE(Entries("/tmp", "vexoldap_preview").empty());
        EXPECT_FALSE(PathExists(kJournal));
        Strings planned;
        for (int i = 0; i < actions->nItem; ++i) planned.push_back(KELBCSzListGet(actions, i));
        EXPECT_NE(planned.end(),
                  std::find(planned.begin(), planned.end(), std::string("secret ") + join::kSecret + " replace"));
        EXPECT_EQ(nullptr, KELBCSzHashGetValue(files, join::kSecret));

        ASSERT_EQ(0, VEXOLDAPBind(&b)) << Syslog::Dump();
        const joinstate::State joined = Take();
        for (const char *path : {join::kSssdConf, join::kProfile, join::kNsswitch, join::kSmbConf}) {
            const char *next = KELBCSzHashGetValue(files, path);
            if (next) {
                EXPECT_EQ(std::string(next), joined.files.at(path).content) << path;
            } else {
                EXPECT_TRUE(before.files.at(path) == joined.files.at(path)) << path << " changed unannounced";
            }
        }
        EXPECT_EQ(ServiceLines(planned), app_->systemctl.Calls());
        EXPECT_EQ(PluginLines(planned), LoggedPlugins(app_->plugins.Lines()));
        KELBCSzHashFree(files);
        KELBCSzListFree(actions);
    }
}

TEST_F(Transaction, LockFileOfSomebodyElseOrALinkIsRefused) {
    const joinstate::State before = Take();
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a link", [] { ASSERT_EQ(0, ::symlink("/tmp/elsewhere", kLock)); }},
        {"another user's file",
         [] {
             WriteFile(kLock, "", 0600);
             ASSERT_EQ(0, ::chown(kLock, 1234, 1234));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kLock);
        c.make();
        app_->systemctl.Clear();
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(-1, VEXOLDAPResetConfig());
        EXPECT_EQ(KELBC_ERR_LOCKED, KELBCErrGet());
        VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
        EXPECT_EQ(-1, VEXOLDAPBindOrRestore(&b));
        EXPECT_EQ(-1, VEXOLDAPUnBind());
        EXPECT_TRUE(app_->systemctl.Calls().empty());
        EXPECT_TRUE(app_->plugins.Lines().empty());
        EXPECT_EQ("", before.Diff(Take()));
        ::unlink(kLock);
    }
    // The lock file the library makes is the caller's, owner-only.
    ASSERT_EQ(0, VEXOLDAPResetConfig());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(kLock, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(::geteuid(), st.st_uid);
}

}  // namespace
