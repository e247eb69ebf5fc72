// Fault injection through the library's system-call table
// (internal/sys_calls.h): for a search, a modify and a password change
// against the real slapd, and for the join's file replacement, the secret
// and the profile write, the Nth call of one entry fails as the system
// would fail it, for every N up to the last such call of the path. Each run
// either fails (-1 with the core error of the step) or, where the path can
// do without the failed step, succeeds with exactly the undisturbed result.
// Whatever happened: no descriptor is left open, nothing new is left in
// /tmp, no child is left running or unreaped, and a file that is replaced
// holds either its old content or its new one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/system_paths.h"
#include "integration/browser/browser_test_util.h"
#include "integration/passwd/passwd_test_util.h"
#include "internal/sys_calls.h"
#include "join/join_txn.h"
#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

// The join waits two seconds for SSSD to come up; the fake service manager
// is there at once. The test program's own sleep() (which the library calls
// through the dynamic linker) returns at once.
extern "C" unsigned int sleep(unsigned int) { return 0; }

namespace {

namespace sys = vexo::sys;
using browsertest::Host;

// ---- the armed fault -------------------------------------------------------

// One entry is armed at a time, and only calls from the thread that armed it
// count: the nth fails with err, the others pass to the system.
struct Fault {
    sys::Id id = sys::kCount;
    int nth = 0;  // 0: count only
    int err = 0;
    int seen = 0;
    pthread_t thread{};
};
Fault g_fault;

bool Hit(sys::Id id) {
    if (g_fault.id != id || !pthread_equal(pthread_self(), g_fault.thread)) return false;
    return ++g_fault.seen == g_fault.nth;
}

// What a failed call returns: NULL for fdopen, the error number itself for
// posix_spawn, -1 with errno for the others.
template <class R>
R FailValue(sys::Id id, int err) {
    errno = err;
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return id == sys::kPosixSpawn ? static_cast<R>(err) : static_cast<R>(-1);
    }
}

// A replacement for every entry. close closes even when it reports a
// failure, as Linux's close does.
#define FAULTY(Name, name, R, P, A)                                        \
    R Faulty##Name P {                                                     \
        if (Hit(sys::k##Name)) {                                           \
            if (sys::k##Name == sys::kClose) (void)sys::Default##Name() A; \
            return FailValue<R>(sys::k##Name, g_fault.err);                \
        }                                                                  \
        return sys::Default##Name() A;                                     \
    }
VEXO_SYS_CALLS(FAULTY)
#undef FAULTY

void Arm(sys::Id id, int nth, int err) {
    sys::ResetAll();
    g_fault = Fault{id, nth, err, 0, pthread_self()};
#define INSTALL(Name, name, R, P, A) \
    if (id == sys::k##Name) sys::Set##Name(&Faulty##Name);
    VEXO_SYS_CALLS(INSTALL)
#undef INSTALL
}

// Disarms; the calls of the armed entry seen since Arm.
int Disarm() {
    sys::ResetAll();
    const int seen = g_fault.seen;
    g_fault = Fault{};
    return seen;
}

// ---- what a run may leave behind --------------------------------------------

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

// Children of this process that are unreaped or run one of the library's
// tools (the slapd of the fixture is a child too, and stays).
std::vector<std::string> StrayChildren() {
    std::vector<std::string> stray;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != getpid()) continue;
        if (state == 'Z' || comm == "ldapsearch" || comm == "ldapmodify" || comm == "ldappasswd" || comm == "date")
            stray.push_back(comm + "(" + state + ")");
    }
    if (d) closedir(d);
    return stray;
}

std::string Joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + " ";
    return s;
}

// ---- the sweep ----------------------------------------------------------------

struct Outcome {
    int rc = 0;
    int err = 0;         // core error right after the failing call
    std::string result;  // what the path produced (compared when it succeeded)
};

Outcome Failed(int rc) { return Outcome{rc, KELBCErrGet(), ""}; }

// One row of a sweep: which entry fails, with which errno, the core errors
// a failure may report, and whether some failure must be reported (false
// for steps the path is allowed to do without).
struct Case {
    sys::Id id;
    int err;
    std::set<int> errors;
    bool mustFail = true;
};

std::string Where(const char *path, const Case &c, int n, int events) {
    std::ostringstream w;
    w << path << ": " << sys::g_table[c.id].name << " " << n << " of " << events << " fails with "
      << std::strerror(c.err);
    return w.str();
}

// Runs `run` once with c's entry counted only, then once for every N with the
// Nth call failing. `check` sees every run after the generic expectations.
void Sweep(const char *path, const Case &c, const std::function<void()> &prepare, const std::function<Outcome()> &run,
           const std::function<void(const std::string &, const Outcome &)> &check) {
    prepare();
    Arm(c.id, 0, c.err);
    const Outcome reference = run();
    const int events = Disarm();
    ASSERT_EQ(0, reference.rc) << path << ": the undisturbed run succeeds";
    check(std::string(path) + " undisturbed", reference);
    if (c.mustFail) {
        ASSERT_GT(events, 0) << path << " makes no " << sys::g_table[c.id].name << " call";
    }
    int failures = 0;
    for (int n = 1; n <= events; ++n) {
        prepare();
        const int fdsBefore = OpenDescriptors();
        const std::set<std::string> tmpBefore = passwdtest::TmpNames();
        KELBCErrSetEx(0, nullptr, 0);
        Arm(c.id, n, c.err);
        const Outcome o = run();
        const int seen = Disarm();
        const std::string where = Where(path, c, n, events);
        if (seen < n) {
            // A run that made fewer such calls (reads and waits depend on how
            // the tool's output arrives) never met the fault: it is whole.
            EXPECT_EQ(0, o.rc) << where << ": failed without meeting the fault";
            EXPECT_EQ(reference.result, o.result) << where;
        } else if (o.rc == 0) {
            EXPECT_EQ(reference.result, o.result) << where << ": succeeded with another result";
        } else {
            ++failures;
            EXPECT_EQ(-1, o.rc) << where;
            EXPECT_TRUE(c.errors.count(o.err)) << where << ": core error 0x" << std::hex << o.err;
        }
        EXPECT_EQ(fdsBefore, OpenDescriptors()) << where << ": descriptor left open";
        EXPECT_EQ("", Joined(passwdtest::NewTmpNames(tmpBefore))) << where << ": left in /tmp";
        EXPECT_EQ("", Joined(StrayChildren())) << where << ": child left";
        check(where, o);
        if (::testing::Test::HasFatalFailure()) return;
    }
    if (c.mustFail) {
        EXPECT_GT(failures, 0) << path << ": no failure of " << sys::g_table[c.id].name << " is ever reported";
    }
}

class SysCallFaults : public ::testing::Test {
protected:
    static vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }
    void SetUp() override {
        Disarm();
        Ldap();  // started before any descriptor is counted
    }
    void TearDown() override { Disarm(); }
};

// ---- search ---------------------------------------------------------------------

std::string EntryText(const VEXOLDAP_RESULT &r) {
    std::string s;
    for (int i = 0; i < VEXOLDAPResultGetAttrCount(&r); ++i) {
        const char *v = nullptr;
        const char *a = VEXOLDAPResultGetAt(&r, i, &v);
        s += std::string(a) + "=" + v + ";";
    }
    return s + "\n";
}

TEST_F(SysCallFaults, Search) {
    Host host = browsertest::Admin(Ldap());
    auto run = [&] {
        VEXOLDAP_SEARCH_REQUEST req;
        if (VEXOLDAPSearchRequestInit(&req, 1) < 0) return Failed(-1);
        for (const char *a : {"cn", "uid", "description"}) KELBCSzListPush(&req.plistAttrs, a);
        req.szBase = "ou=people";
        req.szFilter = "(|(uid=alice)(uid=jose)(uid=longuser)(uid=user00*))";
        VEXOLDAP_RESULT r{};
        Outcome o;
        if (VEXOLDAPSearchInit(&host.h, &req, &r) < 0) {
            o = Failed(-1);
        } else {
            int rc;
            while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) o.result += EntryText(r);
            if (rc < 0) o = Failed(-1);
        }
        VEXOLDAPSearchFree(&req, &r);
        return o;
    };
    const std::set<int> start = {KELBC_ERR_OPEN};
    const std::set<int> reading = {KELBC_ERR_READ};
    const Case cases[] = {
        {sys::kPipe2, EMFILE, start},             // the tool's output
        {sys::kMemfdCreate, ENOMEM, start},       // the password's anonymous file
        {sys::kWrite, EIO, start},                // the password into it
        {sys::kFchmod, EPERM, start},             // its mode
        {sys::kLseek, EIO, start},                // its rewind
        {sys::kFcntl, EMFILE, start},             // seals, descriptor copies, pipe flags
        {sys::kPosixSpawn, EAGAIN, start},        // the tool itself
        {sys::kFdopen, ENOMEM, start, false},     // no stream: the search's session reads its pipe
        {sys::kRead, EIO, reading},               // the output
        {sys::kOpen, ENOSPC, start, false},       // the error file: the tool's errors go to /dev/null
        {sys::kPoll, EINTR, start, false},        // waiting for output: waited again
        {sys::kWaitpid, EINTR, start, false},     // the tool's end: waited again
        {sys::kPidfdOpen, EMFILE, start, false},  // the deadline of the wait at the end
        {sys::kClose, EIO, start, false},         // closed anyway
    };
    for (const Case &c : cases) {
        Sweep(
            "search", c, [] {}, run, [](const std::string &, const Outcome &) {});
        if (HasFatalFailure()) return;
    }
}

// ---- modify -----------------------------------------------------------------------

TEST_F(SysCallFaults, Modify) {
    Host host = browsertest::Admin(Ldap());
    const std::string dn = Ldap().UserDN("dave");
    int counter = 0;
    std::string value, before;
    auto current = [&] {
        std::string out = Ldap().Search(dn, "(objectClass=*)", {"description"}, "base");
        size_t p = out.find("description: ");
        return p == std::string::npos ? std::string() : out.substr(p, out.find('\n', p) - p);
    };
    auto prepare = [&] {
        value = "changed " + std::to_string(++counter);
        before = current();
    };
    auto run = [&] {
        VEXOLDAP_LDIF ldif;
        if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return Failed(-1);
        if (VEXOLDAPLdifTargetDN(&ldif, dn.c_str()) < 0 || VEXOLDAPLdifChangeType(&ldif, "modify") < 0 ||
            VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", value.c_str()) < 0) {
            Outcome o = Failed(-1);
            VEXOLDAPLdifClose(&ldif);
            VEXOLDAPLdifUnlink(&ldif);
            return o;
        }
        if (VEXOLDAPModify(&host.h, &ldif, 0) < 0) return Failed(-1);
        return Outcome{0, 0, "changed"};
    };
    bool toolStarted = false;  // whether the failing step comes after the tool's start
    auto check = [&](const std::string &where, const Outcome &o) {
        const std::string now = current();
        if (o.rc == 0) {
            EXPECT_EQ("description: " + value, now) << where << ": the change is in the directory";
        } else if (!toolStarted) {
            EXPECT_EQ(before, now) << where << ": a modify that failed before the tool ran changed the directory";
        }
    };
    const std::set<int> start = {KELBC_ERR_OPEN};
    const struct {
        Case c;
        bool afterStart;
    } cases[] = {
        {{sys::kOpen, ENOSPC, start}, false},         // the LDIF file
        {{sys::kFdopen, ENOMEM, start}, false},       // its stream
        {{sys::kMemfdCreate, EMFILE, start}, false},  // the password's file (and the tool's errors)
        {{sys::kWrite, ENOSPC, start}, false},        // the password into it
        {{sys::kPipe2, ENFILE, start}, false},        // the tool's output
        {{sys::kPosixSpawn, ENOMEM, start}, false},   // the tool
        {{sys::kFcntl, EMFILE, start}, false},
        {{sys::kRead, EIO, start, false}, true},  // the tool's output (only logged in debug)
        {{sys::kPoll, EINTR, start, false}, true},
        {{sys::kWaitpid, EINTR, start, false}, true},
        {{sys::kPread, EIO, start, false}, true},  // the tool's errors (only for a failure's text)
    };
    for (const auto &row : cases) {
        toolStarted = row.afterStart;
        Sweep("modify", row.c, prepare, run, check);
        if (HasFatalFailure()) return;
    }
}

// ---- password change ---------------------------------------------------------------

TEST_F(SysCallFaults, PasswordChange) {
    Host host = browsertest::Admin(Ldap());
    const std::string dn = Ldap().UserDN("user0100");
    int counter = 0;
    std::string password = vexotest::kUserPassword, next;
    auto prepare = [&] { next = "Sweep-Passw0rd-" + std::to_string(++counter); };
    auto run = [&] {
        const int rc = VEXOLDAPPasswd(&host.h, dn.c_str(), next.c_str());
        if (rc != 0) return Failed(rc);
        return Outcome{0, 0, "set"};
    };
    bool toolStarted = false;
    auto check = [&](const std::string &where, const Outcome &o) {
        if (o.rc == 0) {
            EXPECT_TRUE(passwdtest::CanBind(Ldap().Uri(), dn, next)) << where << ": the new password binds";
            password = next;
        } else if (!toolStarted) {
            EXPECT_TRUE(passwdtest::CanBind(Ldap().Uri(), dn, password)) << where << ": the old password binds";
        } else if (passwdtest::CanBind(Ldap().Uri(), dn, next)) {
            password = next;  // the tool set it before the failure
        }
    };
    const std::set<int> start = {KELBC_ERR_OPEN};
    const struct {
        Case c;
        bool afterStart;
    } cases[] = {
        {{sys::kMemfdCreate, EMFILE, start}, false},  // the passwords' files, the tool's errors
        {{sys::kWrite, EIO, start}, false},          {{sys::kFcntl, EMFILE, start}, false},
        {{sys::kPipe2, EMFILE, start}, false},       {{sys::kPosixSpawn, EAGAIN, start}, false},
        {{sys::kRead, EIO, start, false}, true},     {{sys::kWaitpid, EINTR, start, false}, true},
        {{sys::kClose, EIO, start, false}, true},
    };
    for (const auto &row : cases) {
        toolStarted = row.afterStart;
        Sweep("password change", row.c, prepare, run, check);
        if (HasFatalFailure()) return;
    }
}

// ---- files the join replaces ---------------------------------------------------------

// The join's one way to replace a file: written beside, synced, given its
// mode and owner, renamed over. A failure at any step leaves the old file
// exactly as it was and nothing beside it.
TEST_F(SysCallFaults, JoinFileReplacement) {
    vexotest::MakeDirs("/etc/sssd");
    const std::string path = "/etc/sssd/sweep.conf";
    const std::string old = "[sssd]\ndomains = old.test\n";
    int counter = 0;
    std::string fresh;
    auto prepare = [&] {
        vexotest::WriteFile(path, old, 0640);
        fresh = "[sssd]\ndomains = new" + std::to_string(++counter) + ".test\n";
    };
    auto run = [&] {
        if (vexo::join::ReplaceFile(path, fresh, 0600, getuid(), getgid()) < 0) return Failed(-1);
        return Outcome{0, 0, "replaced"};
    };
    auto check = [&](const std::string &where, const Outcome &o) {
        const std::string now = vexotest::ReadFile(path);
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st)) << where;
        if (o.rc == 0) {
            EXPECT_EQ(fresh, now) << where;
            EXPECT_EQ(0600u, st.st_mode & 07777) << where;
        } else {
            EXPECT_EQ(old, now) << where << ": a failed replacement changed the file";
            EXPECT_EQ(0640u, st.st_mode & 07777) << where;
        }
        EXPECT_FALSE(vexotest::PathExists(path + vexo::join::kStagingSuffix)) << where << ": staging file left";
    };
    const std::set<int> errors = {KELBC_ERR_OPEN, KELBC_ERR_ATTR, KELBC_ERR_RENAME};
    const Case cases[] = {
        {sys::kOpen, ENOSPC, errors},       {sys::kWrite, ENOSPC, errors}, {sys::kFsync, EIO, errors},
        {sys::kFchmod, EPERM, errors},      {sys::kClose, EIO, errors},    {sys::kRename, EXDEV, errors},
        {sys::kUnlink, EIO, errors, false},
    };
    for (const Case &c : cases) {
        Sweep("join file replacement", c, prepare, run, check);
        if (HasFatalFailure()) return;
    }
}

// The bind secret: whole old secret or whole new one, never another file.
TEST_F(SysCallFaults, SecretReplacement) {
    ASSERT_EQ(0, VEXOLDAPSecretSet("old secret"));
    int counter = 0;
    std::string fresh, stored = "old secret";
    auto prepare = [&] { fresh = "new secret " + std::to_string(++counter); };
    auto run = [&] {
        if (VEXOLDAPSecretSet(fresh.c_str()) < 0) return Failed(-1);
        return Outcome{0, 0, "set"};
    };
    auto check = [&](const std::string &where, const Outcome &o) {
        char secret[256] = "";
        ASSERT_EQ(0, VEXOLDAPSecretGet(secret, sizeof secret)) << where << ": the secret cannot be read back";
        if (o.rc == 0) stored = fresh;
        EXPECT_EQ(stored, secret) << where;
        struct stat st {};
        ASSERT_EQ(0, stat(VEXO_PATH_SECRET_FILE, &st)) << where;
        EXPECT_EQ(0600u, st.st_mode & 07777) << where;
        EXPECT_FALSE(vexotest::PathExists(std::string(VEXO_PATH_SECRET_FILE) + vexo::join::kStagingSuffix))
            << where << ": staging file left";
    };
    const std::set<int> errors = {KELBC_ERR_ATTR, KELBC_ERR_RENAME, KELBC_ERR_OPEN};
    const Case cases[] = {
        {sys::kChmod, EPERM, errors},
        {sys::kChown, EPERM, errors},
        {sys::kFsync, EIO, errors},
        {sys::kRename, EIO, errors},
    };
    for (const Case &c : cases) {
        Sweep("secret", c, prepare, run, check);
        if (HasFatalFailure()) return;
    }
}

// ---- Samba's directory back end ------------------------------------------------------

// The stored configuration of a joined appliance whose directory is never
// asked (the Samba switch only reads it).
constexpr char kCorpSssdConf[] =
    "[sssd]\ndomains = corp.test\n\n[domain/corp.test]\nldap_uri = ldap://dir.corp.test\n"
    "ldap_search_base = dc=corp,dc=test\nldap_default_bind_dn = cn=admin,dc=corp,dc=test\n"
    "ssl = no\n";

// Switching Samba to the directory hands the bind password to Samba's tool on
// a pipe; when the tool does not take it (it cannot start, its input breaks)
// the switch fails and Samba's configuration is as it was, and nothing of the
// tool (pipe, child) is left behind.
TEST_F(SysCallFaults, SambaToolRun) {
    std::unique_ptr<vexotest::join::Appliance> app;
    auto prepare = [&] {
        app.reset();
        app = std::make_unique<vexotest::join::Appliance>();
        vexotest::WriteFile(vexotest::join::kSssdConf, kCorpSssdConf, 0644);
        ASSERT_EQ(0, VEXOLDAPSecretSet("samba-pw-5772"));
    };
    auto run = [&] {
        const int rc = VEXOLDAPSetSMBSupportLdapsam();
        return Outcome{rc, rc < 0 ? KELBCErrGet() : 0, vexotest::ReadFile(vexotest::join::kSmbConf)};
    };
    const std::set<int> open = {KELBC_ERR_OPEN};
    const Case cases[] = {
        {sys::kPipe2, EMFILE, open, false},  {sys::kPosixSpawn, EAGAIN, open, false}, {sys::kWrite, EPIPE, open, false},
        {sys::kWaitpid, EINTR, open, false}, {sys::kClose, EIO, open, false},
    };
    for (const Case &c : cases) {
        Sweep("samba back end", c, prepare, run, [](const std::string &where, const Outcome &o) {
            if (o.rc != 0) {
                EXPECT_EQ(vexotest::join::kSmbText, o.result) << where << ": Samba's mode was not put back";
            }
        });
        if (HasFatalFailure()) break;
    }
    app.reset();
}

// A Samba tool that never ends is killed at the tool-run deadline; the
// switch returns instead of waiting for it forever, fails (the password was
// not stored) and leaves Samba as it was.
TEST_F(SysCallFaults, SambaToolThatHangsIsKilledAtTheDeadline) {
    vexotest::join::Appliance app;
    vexotest::WriteFile(vexotest::join::kSssdConf, kCorpSssdConf, 0644);
    ASSERT_EQ(0, VEXOLDAPSecretSet("samba-pw-5772"));
    vexotest::FakeTool hang("/usr/local/bin/smbpasswd", "#!/bin/sh\nexec sleep 1000\n");
    ASSERT_EQ(0, VEXOLDAPTimeoutSet(0, 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, VEXOLDAPSetSMBSupportLdapsam());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(0, VEXOLDAPTimeoutSet(0, 0));
    EXPECT_EQ(vexotest::join::kSmbText, vexotest::ReadFile(vexotest::join::kSmbConf));
    EXPECT_LT(took, std::chrono::seconds(30)) << "waited for the hanging tool";
    EXPECT_EQ("", Joined(StrayChildren())) << "the hanging tool was left";
}

// ---- time conversion ------------------------------------------------------------

// /bin/date starts as every tool does; a step that fails gives -1 (or the
// tool's wait status), never a time.
TEST_F(SysCallFaults, TimeConversion) {
    int64_t seconds = 0;
    auto run = [&] {
        seconds = 42;
        const int rc = VEXOLDAPTimeToTimestamp("20240131235959Z", &seconds);
        Outcome o = rc == 0 ? Outcome{0, 0, std::to_string(seconds)} : Failed(rc);
        if (rc != 0) {
            EXPECT_EQ(42, seconds) << "a failed conversion wrote a time";
        }
        return o;
    };
    // What a failed conversion reports: the core error of a tool that cannot
    // start, none when it printed nothing.
    const std::set<int> errors = {KELBC_ERR_OPEN, 0};
    const Case cases[] = {
        {sys::kPipe2, EMFILE, errors},
        {sys::kPosixSpawn, EAGAIN, errors},
        {sys::kRead, EIO, errors},
        {sys::kMemfdCreate, EMFILE, errors, false},
        {sys::kWaitpid, EINTR, errors, false},
        {sys::kPoll, EINTR, errors, false},
    };
    for (const Case &c : cases) {
        Sweep(
            "time conversion", c, [] {}, run, [](const std::string &, const Outcome &) {});
        if (HasFatalFailure()) return;
    }
}

// ---- profile write ------------------------------------------------------------------

TEST_F(SysCallFaults, ProfileWrite) {
    vexotest::join::EnsureDefaultsRoot();
    vexotest::MakeDirs("/etc/sssd/conf.d");
    const std::string profile = vexotest::join::kProfile;
    const std::string old = "[domain/corp.test]\nldap_user_name = uid\n";
    KELBSzHash *filters = KELBCSzHashAlloc(16), *maps = KELBCSzHashAlloc(16);
    KELBCSzHashSetValue(&filters, "passwd", "(&(objectClass=posixAccount)(uid=*))");
    KELBCSzHashSetValue(&maps, "passwd uid", "sAMAccountName");
    auto prepare = [&] {
        vexotest::WriteFile("/etc/sssd/sssd.conf",
                            "[sssd]\ndomains = corp.test\n\n[domain/corp.test]\nid_provider = ldap\n", 0644);
        vexotest::WriteFile(profile, old, 0644);
    };
    auto run = [&] {
        if (VEXOLDAPSSSDProfileSet(profile.c_str(), filters, maps) < 0) return Failed(-1);
        return Outcome{0, 0, vexotest::ReadFile(profile)};
    };
    auto check = [&](const std::string &where, const Outcome &o) {
        if (o.rc != 0) {
            EXPECT_EQ(old, vexotest::ReadFile(profile)) << where << ": a failed write changed the profile";
        }
        DIR *d = opendir("/etc/sssd/conf.d");
        while (dirent *e = d ? readdir(d) : nullptr)
            EXPECT_NE(0, std::strncmp(e->d_name, "profile.conf.", 13)) << where << ": temporary file " << e->d_name;
        if (d) closedir(d);
    };
    const std::set<int> errors = {KELBC_ERR_ATTR, KELBC_ERR_RENAME};
    const Case cases[] = {
        {sys::kChmod, EPERM, errors},
        {sys::kRename, EIO, errors},
        {sys::kFsync, EIO, errors, false},  // best effort: the rename is atomic without it
        {sys::kUnlink, EIO, errors, false},
        // The temporary copy cannot be filled (its in-process copy cannot
        // read): the copy's error, and the old profile stays.
        {sys::kRead, EIO, {KELBC_ERR_OPEN}},
    };
    for (const Case &c : cases) {
        Sweep("profile write", c, prepare, run, check);
        if (HasFatalFailure()) break;
    }
    KELBCSzHashFree(filters);
    KELBCSzHashFree(maps);
}

}  // namespace
