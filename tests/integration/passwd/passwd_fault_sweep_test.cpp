// The password change under faults, at every point of the change: the caller
// killed (SIGKILL), the connection cut (the tool dies with nothing reported,
// after or before its write reached the server), slapd killed (and started
// again). After each fault the caller's result is checked against the entry,
// then the next opportunity settles what is owed (VEXOLDAPUserSetPwdComplete),
// and the real consumers must agree: an LDAP bind, PAM through the real SSSD
// and smbclient through the real smbd (ldapsam) accept exactly one of the old
// and the new password, the same one.
//
// The table of outcomes is printed, one line per case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "integration/passwd/passwd_test_util.h"
#include "support/appliance.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

using vexotest::Appliance;
using vexotest::Slapd;

constexpr char kOld[] = "Passw0rd1";  // vexotest::kUserPassword
constexpr char kPendingDir[] = "/usr/vexo/etc/private/vexoldap_passwd";

enum class Fault { kNone, kCallerKilled, kConnectionCut, kSlapdKilled };
enum class When { kBefore, kAfter };

struct Case {
    const char *name;
    Fault fault;
    const char *tool;  // the write the fault hits: ldappasswd (the password) or ldapmodify (the Samba half)
    When when;         // before the tool sends anything, or after its write reached the server
};

// The fake's script: the fault, and the real tool before or after it.
std::string Script(const Case &c, const std::string &real, const std::string &slapdPid) {
    std::string fault;
    switch (c.fault) {
    case Fault::kNone:
        return "#!/bin/sh\nexec " + real + " \"$@\"\n";
    case Fault::kCallerKilled:
        fault = "kill -9 $PPID; sleep 1; exit 1";
        break;
    case Fault::kConnectionCut:
        fault = "kill -9 $$";
        break;
    case Fault::kSlapdKilled:
        fault = "kill -9 " + slapdPid;
        break;
    }
    if (c.when == When::kBefore) {
        if (c.fault == Fault::kSlapdKilled) return "#!/bin/sh\n" + fault + "\nsleep 0.2\nexec " + real + " \"$@\"\n";
        return "#!/bin/sh\n" + fault + "\n";
    }
    // After: the real tool's write has reached the server (and been answered)
    // when the fault strikes; its report never reaches the library.
    if (c.fault == Fault::kSlapdKilled) return "#!/bin/sh\n" + real + " \"$@\"\nrc=$?\n" + fault + "\nexit $rc\n";
    return "#!/bin/sh\n" + real + " \"$@\" >/dev/null 2>&1\n" + fault + "\n";
}

std::string Value(const Slapd &s, const std::string &dn, const std::string &attr) {
    for (const std::string &line : passwdtest::Lines(s.Search(dn, "(objectClass=*)", {attr}, "base")))
        if (line.rfind(attr + ": ", 0) == 0) return line.substr(attr.size() + 2);
    return "";
}

#ifndef LDAP_ERR_PASSWD_PARTIAL
// Without the owed-half record (a build of the library before it) the
// sweep still runs and shows what the faults leave.
#define LDAP_ERR_PASSWD_PARTIAL (-65700)
#define LDAP_ERR_PASSWD_IN_DOUBT (-65702)
#define VEXO_SWEEP_WITHOUT_RECORD 1
#endif

std::string Code(int rc) {
    if (rc == LDAP_ERR_PASSWD_PARTIAL) return "partial";
    if (rc == LDAP_ERR_PASSWD_IN_DOUBT) return "in-doubt";
    if (rc == -1000) return "killed";
    return std::to_string(rc);
}

size_t PendingRecords() {
    size_t n = 0;
    for (const std::string &line : passwdtest::Lines(vexotest::RunProcess({"ls", "-A", kPendingDir}).out))
        if (line.size() == 64) ++n;
    return n;
}

class FaultSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vexotest::SlapdOptions o;
        o.users = 3;
        server_ = new Slapd(o);
        Appliance::StopDaemons();
        Appliance::Install();
        VEXOLDAP_BIND_INFO *info = nullptr;
        ASSERT_EQ(VEXOLDAPBindInfoAlloc(&info), 0);
        const std::string host = server_->HostPort(), base = server_->BaseDN();
        info->szHost = host.c_str();
        info->szBaseDN = base.c_str();
        info->szBindDN = vexotest::kAdminDN;
        info->szBindPW = vexotest::kAdminPassword;
        info->szSSL = "start_tls";
        ASSERT_EQ(VEXOLDAPBind(info), 0);
        VEXOLDAPBindInfoFree(info);
        ASSERT_TRUE(Appliance::WaitForUser("alice", 15));
        Appliance::StartSmbd();
        ASSERT_EQ(VEXOLDAPSetSMBSupportLdapsam(), 0);
    }
    static void TearDownTestSuite() {
        VEXOLDAPUnBind();
        Appliance::StopDaemons();
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", Appliance::Diagnostics().c_str());
    }

    // alice back to the old password and its hash, no failures or history.
    static void Reset() {
        const Slapd &s = *server_;
        s.Apply("dn: " + s.UserDN("alice") + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + kOld +
                    "\n-\nreplace: sambaNTPassword\nsambaNTPassword: " + vexotest::kUserNtHash +
                    "\n-\nreplace: pwdFailureTime\n-\nreplace: pwdHistory\n-\nreplace: pwdAccountLockedTime\n-\n",
                false, true);
    }

    // The checks themselves bind with the wrong password on purpose: the
    // failures they count never lock the account (pwdMaxFailure 5).
    static void ClearFailures() {
        const Slapd &s = *server_;
        s.Apply("dn: " + s.UserDN("alice") +
                    "\nchangetype: modify\nreplace: pwdFailureTime\n-\nreplace: pwdAccountLockedTime\n-\n",
                false, true);
    }

    // SSSD tries the server again at once after a restart instead of after
    // its offline back-off.
    static void WakeSssd() {
        std::ifstream in("/run/sssd.pid");
        pid_t pid = 0;
        if (in >> pid && pid > 1) ::kill(pid, SIGUSR2);
    }

    // Which password every consumer accepts: "new", "old", or a description
    // of the disagreement.
    static std::string Agreement(const std::string &newPw) {
        const Slapd &s = *server_;
        const std::string dn = s.UserDN("alice");
        ClearFailures();
        const bool bindNew = passwdtest::CanBind(s.Uri(), dn, newPw), bindOld = passwdtest::CanBind(s.Uri(), dn, kOld);
        const std::string hash = Value(s, dn, "sambaNTPassword");
        const bool smbHashNew = hash == passwdtest::NtHash(newPw), smbHashOld = hash == vexotest::kUserNtHash;
        // PAM through SSSD, given time to come back online after a restart.
        int pamNew = -1, pamOld = -1;
        for (int i = 0; i < 60; ++i) {
            ClearFailures();
            pamNew = Appliance::PamLogin("alice", newPw);
            pamOld = Appliance::PamLogin("alice", kOld);
            if (pamNew == 0 || pamOld == 0) break;
            WakeSssd();
            ::usleep(500 * 1000);
        }
        ClearFailures();
        const bool smbNew = Appliance::SmbLogin("alice", newPw).status == 0;
        const bool smbOld = Appliance::SmbLogin("alice", kOld).status == 0;
        if (bindNew && !bindOld && smbHashNew && pamNew == 0 && pamOld != 0 && smbNew && !smbOld) return "new";
        if (bindOld && !bindNew && smbHashOld && pamOld == 0 && pamNew != 0 && smbOld && !smbNew) return "old";
        return std::string("DISAGREE bind=") + (bindNew ? "new" : "") + (bindOld ? "old" : "") + " samba-hash=" +
               (smbHashNew   ? "new"
                : smbHashOld ? "old"
                             : "other") +
               " pam=" + (pamNew == 0 ? "new" : "") + (pamOld == 0 ? "old" : "") +
               " smbclient=" + (smbNew ? "new" : "") + (smbOld ? "old" : "");
    }

    // The entry right after the call (before anything settles it): "new",
    // "old" or "split" (password and Samba hash disagree).
    static std::string EntryState(const std::string &newPw) {
        const Slapd &s = *server_;
        const std::string dn = s.UserDN("alice");
        ClearFailures();
        const bool pwNew = passwdtest::CanBind(s.Uri(), dn, newPw);
        const std::string hash = Value(s, dn, "sambaNTPassword");
        const bool hashNew = hash == passwdtest::NtHash(newPw);
        if (pwNew && hashNew) return "new";
        if (!pwNew && !hashNew) return "old";
        return pwNew ? "split (new password, old Samba hash)" : "split (old password, new Samba hash)";
    }

    static Slapd *server_;
};
Slapd *FaultSweep::server_ = nullptr;

TEST_F(FaultSweep, EveryFaultAtEveryPointLeavesOnePasswordEverywhere) {
    const Case cases[] = {
        {"no fault", Fault::kNone, "/usr/bin/ldappasswd", When::kBefore},
        {"caller SIGKILL before the password write", Fault::kCallerKilled, "/usr/bin/ldappasswd", When::kBefore},
        {"caller SIGKILL after the password write", Fault::kCallerKilled, "/usr/bin/ldappasswd", When::kAfter},
        {"caller SIGKILL before the Samba write", Fault::kCallerKilled, "/usr/bin/ldapmodify", When::kBefore},
        {"caller SIGKILL after the Samba write", Fault::kCallerKilled, "/usr/bin/ldapmodify", When::kAfter},
        {"connection cut before the password write", Fault::kConnectionCut, "/usr/bin/ldappasswd", When::kBefore},
        {"connection cut after the password write", Fault::kConnectionCut, "/usr/bin/ldappasswd", When::kAfter},
        {"connection cut before the Samba write", Fault::kConnectionCut, "/usr/bin/ldapmodify", When::kBefore},
        {"connection cut after the Samba write", Fault::kConnectionCut, "/usr/bin/ldapmodify", When::kAfter},
        {"slapd killed before the password write", Fault::kSlapdKilled, "/usr/bin/ldappasswd", When::kBefore},
        {"slapd killed after the password write", Fault::kSlapdKilled, "/usr/bin/ldappasswd", When::kAfter},
        {"slapd killed before the Samba write", Fault::kSlapdKilled, "/usr/bin/ldapmodify", When::kBefore},
        {"slapd killed after the Samba write", Fault::kSlapdKilled, "/usr/bin/ldapmodify", When::kAfter},
    };
    std::string table = "\n| case | result | entry after the call | after the next opportunity |\n|---|---|---|---|\n";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        WakeSssd();
        ASSERT_EQ(Agreement("unused-Pw-0"), "old") << "before " << c.name;
        const std::string newPw = "Sweep-" + std::to_string(++n) + "-Passw0rd";
        int rc = 0;
        {
            vexotest::FakeTool fake(c.tool, "#!/bin/sh\nexit 0\n");
            std::ofstream(c.tool) << Script(c, fake.RealPath(), std::to_string(server_->Pid()));
            if (c.fault == Fault::kCallerKilled) {
                std::fflush(nullptr);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) _exit(VEXOLDAPUserSetPwd("alice", kOld, newPw.c_str()) == 0 ? 0 : 1);
                int st = 0;
                ASSERT_EQ(::waitpid(child, &st, 0), child);
                EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
                rc = -1000;
            } else {
                rc = VEXOLDAPUserSetPwd("alice", kOld, newPw.c_str());
            }
        }
        if (c.fault == Fault::kSlapdKilled) {
            server_->Restart();
            WakeSssd();
        }
        const std::string right = EntryState(newPw);
        // What the caller was told matches the entry: success means all new;
        // a failure that is neither partial nor in doubt means all old.
        if (rc == 0) {
            EXPECT_EQ(right, "new");
        } else if (rc == LDAP_ERR_PASSWD_PARTIAL) {
            EXPECT_NE(right, "old");
        } else if (rc != -1000 && rc != LDAP_ERR_PASSWD_IN_DOUBT) {
            EXPECT_EQ(right, "old");
        }

        // The next opportunity settles whatever is owed, without a password.
        ClearFailures();
#ifndef VEXO_SWEEP_WITHOUT_RECORD
        EXPECT_EQ(VEXOLDAPUserSetPwdComplete("alice"), 0);
#endif
        EXPECT_EQ(PendingRecords(), 0u);
        const std::string settled = Agreement(newPw);
        EXPECT_TRUE(settled == "new" || settled == "old") << settled;
        table += std::string("| ") + c.name + " | " + Code(rc) + " | " + right + " | " + settled + " |\n";
    }
    std::printf("%s", table.c_str());
}

}  // namespace
