// A hostile world around the files the library keeps and the waits of its
// join: a bind secret that is there but gives no password, two processes
// writing the secret at once, journals that are damaged, crafted or dropped
// by a killed leave, links and FIFOs where the join's files belong, files
// with ACLs and extended attributes, a join lock somebody else holds, a
// service manager that never answers, and a Samba tool that does not take
// the password. Real files, plug-ins and the real slapd; the service
// manager, SSSD's cache tool and smbpasswd are the sandbox's stand-ins.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/join/join_processes.h"
#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "support/slapd_fixture.h"
#include "vexosdk_config.h"

namespace join = vexotest::join;

namespace {

using joinproc::kJournal;
using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;

constexpr const char *kJournalDir = "/usr/vexo/etc/private/vexoldap_journal";
constexpr const char *kLock = "/run/vexoldap_join.lock";
const std::string kCli = VEXO_BINARY_DIR "/tools/vexoldap/vexoldap";

// ---- helpers ----------------------------------------------------------------------

// What a library call in a child process ended with.
struct ChildOutcome {
    bool ended = false;  // false: still running at the bound, then killed
    int rc = 0;
    int libraryError = 0;
    int coreError = 0;
    std::string diagnostic;
};

// Runs call in a child process of its own and waits for it at most
// boundSeconds (generous: the bound only keeps a call that never returns from
// hanging the test; what is checked is that it returned at all).
ChildOutcome InChild(const std::function<int()> &call, int boundSeconds = 120) {
    int p[2];
    if (::pipe(p) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::setpgid(0, 0);
        int rc = call();
        std::ostringstream out;
        out << rc << " " << VEXOLDAPErrGet() << " " << KELBCErrGet() << " " << VEXOLDAPErrGetDiagnostic();
        std::string text = out.str();
        ssize_t ignored = ::write(p[1], text.data(), text.size());
        (void)ignored;
        std::_Exit(0);
    }
    ::setpgid(pid, pid);
    ::close(p[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    bool eof = false;
    while (!eof) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd pfd = {p[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) eof = true;
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    ChildOutcome o;
    if (!eof) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!eof || text.empty()) return o;
    o.ended = true;
    std::istringstream in(text);
    in >> o.rc >> o.libraryError >> o.coreError;
    std::getline(in, o.diagnostic);
    if (!o.diagnostic.empty() && o.diagnostic[0] == ' ') o.diagnostic.erase(0, 1);
    return o;
}

// Pids of the processes in this sandbox whose command line is exactly argv.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string> &argv) {
    std::string want;
    for (const std::string &a : argv) want += a + '\0';
    std::vector<pid_t> found;
    if (DIR *d = ::opendir("/proc")) {
        while (dirent *e = ::readdir(d)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::string cmd = vexotest::PathExists("/proc/" + std::string(e->d_name) + "/cmdline")
                                  ? ReadFile("/proc/" + std::string(e->d_name) + "/cmdline")
                                  : "";
            if (cmd == want) found.push_back(pid);
        }
        ::closedir(d);
    }
    return found;
}

// The files of a directory, by name, with their contents.
std::map<std::string, std::string> DirFiles(const std::string &dir) {
    std::map<std::string, std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            struct stat st {};
            if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[n] = ReadFile(dir + "/" + n);
        }
        ::closedir(d);
    }
    return out;
}

std::vector<std::string> Names(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

mode_t LinkMode(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string Acl(const std::string &path) { return vexotest::RunProcess({"/usr/bin/getfacl", "-n", "-p", path}).out; }

std::string Xattr(const std::string &path, const char *name) {
    char buf[256];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

class HostileFiles : public joinproc::JoinProcesses {
protected:
    void SetUp() override {
        JoinProcesses::SetUp();
        vexotest::RemoveTree(kJournalDir);
        ::unlink(kLock);
        Syslog::Clear();
        VEXOLDAPTimeoutSet(0, 0);
    }
    void TearDown() override {
        VEXOLDAPTimeoutSet(0, 0);
        vexotest::RemoveTree(kJournalDir);
        JoinProcesses::TearDown();
    }
    // Joins A (plain join) and returns the state it leaves.
    joinstate::State JoinA() {
        VEXOLDAP_BIND_INFO a = joinstate::kA.Info();
        EXPECT_EQ(0, VEXOLDAPBind(&a)) << Syslog::Dump();
        return Take();
    }
};

// ---- the bind secret -----------------------------------------------------------------

// A secret file that is there but gives no password never becomes a bind as
// the DN without one (an unauthenticated bind, LDAP result 53 from slapd):
// every call that needs it fails with an error of its own. Only a missing
// file means that no secret is stored.
TEST_F(HostileFiles, SecretThatGivesNoPasswordFailsEveryCallThatNeedsIt) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    JoinA();
    // The stored configuration names the real slapd and its admin.
    WriteFile(join::kSssdConf,
              "[sssd]\ndomains = example.com\n\n[domain/example.com]\nid_provider = ldap\nldap_uri = ldap://" +
                  ldap.HostPort() + "\nldap_search_base = " + ldap.BaseDN() +
                  "\nldap_default_bind_dn = " + ldap.AdminDN() + "\nssl = no\n",
              0644);
    char empty[256];
    ASSERT_NE(nullptr, KELBCCryptSzEncrypt("", empty, sizeof empty));
    struct SecretCase {
        const char *name;
        std::function<void()> make;
    };
    const SecretCase secrets[] = {
        {"an empty file", [] { WriteFile(join::kSecret, "", 0600); }},
        {"the version line alone", [] { WriteFile(join::kSecret, "# secret_version=2\n", 0600); }},
        {"text that does not decrypt",
         [] { WriteFile(join::kSecret, "# secret_version=2\nAAAAnot-what-was-encrypted\n", 0600); }},
        {"the empty password",
         [&] { WriteFile(join::kSecret, std::string("# secret_version=2\n") + empty + "\n", 0600); }},
        {"a directory", [] { vexotest::MakeDirs(join::kSecret); }},
    };
    struct CallCase {
        const char *name;
        std::function<int()> call;
    };
    const CallCase calls[] = {
        {"host from the stored configuration",
         [] {
             VEXOLDAP_HOST host{};
             int rc = VEXOLDAPHostInitByBindConfigOnly(&host);
             VEXOLDAPHostFree(&host);
             return rc;
         }},
        {"host with its server type",
         [] {
             VEXOLDAP_HOST host{};
             int rc = VEXOLDAPHostInitByBindConfigWithServerType(&host);
             VEXOLDAPHostFree(&host);
             return rc;
         }},
        {"Samba on the directory", [] { return VEXOLDAPSetSMBSupportLdapsam(); }},
    };
    for (const SecretCase &s : secrets) {
        SCOPED_TRACE(s.name);
        vexotest::RemoveTree(join::kSecret);
        s.make();
        app_->smbpasswd.ClearCalls();
        for (const CallCase &c : calls) {
            SCOPED_TRACE(c.name);
            VEXOLDAPErrReset();
            EXPECT_EQ(-1, c.call());
            EXPECT_EQ(LDAP_ERR_SECRET_UNREADABLE, VEXOLDAPErrGet()) << "not a bind without the password";
        }
        EXPECT_TRUE(app_->smbpasswd.Calls().empty()) << "Samba's tool was run without the password";
        EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
        auto users = vexotest::RunProcess({kCli, "users"});
        EXPECT_NE(0, users.status);
        EXPECT_NE(std::string::npos, users.err.find("ldap_secret_unreadable")) << users.err;
    }
    EXPECT_STREQ("ldap_secret_unreadable", VEXOLDAPErrGetString(LDAP_ERR_SECRET_UNREADABLE, nullptr));
    // No file at all: no secret stored, the host is built without a password.
    vexotest::RemoveTree(join::kSecret);
    VEXOLDAP_HOST host{};
    VEXOLDAPErrReset();
    EXPECT_EQ(0, VEXOLDAPHostInitByBindConfigOnly(&host));
    EXPECT_EQ(nullptr, host.szBindPW);
    EXPECT_EQ(0, VEXOLDAPErrGet());
    VEXOLDAPHostFree(&host);
    // An empty password is never stored.
    EXPECT_EQ(-1, VEXOLDAPSecretSet(""));
    EXPECT_FALSE(PathExists(join::kSecret));
}

// Two processes storing the secret at once never write into one staging
// file: every read between them sees exactly the two lines of one of the
// two passwords, every call succeeds, and nothing is left beside the file.
TEST_F(HostileFiles, ConcurrentSecretWritesNeverShareAFile) {
    ASSERT_EQ(0, VEXOLDAPSecretSet("first of the two"));
    constexpr int kWrites = 300;
    std::vector<pid_t> writers;
    for (const char *pw : {"first of the two", "second of the two"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kWrites; ++i) failed += VEXOLDAPSecretSet(pw) != 0;
            std::_Exit(failed == 0 ? 0 : 1);
        }
        writers.push_back(pid);
    }
    int reads = 0, bad = 0;
    std::string example;
    // Reads while the writers run (their end, not a time, ends the loop).
    std::vector<int> statuses;
    for (bool more = true; more;) {
        int fd = ::open(join::kSecret, O_RDONLY);
        if (fd >= 0) {
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
            ::close(fd);
            ++reads;
            char pw[64] = "";
            std::vector<std::string> lines = join::Lines(text);
            bool whole = lines.size() == 2 && lines[0] == "# secret_version=2" &&
                         KELBCCryptSzDecrypt(lines[1].c_str(), pw, sizeof pw) != nullptr &&
                         (std::strcmp(pw, "first of the two") == 0 || std::strcmp(pw, "second of the two") == 0);
            if (!whole) {
                ++bad;
                if (example.empty()) example = text;
            }
        }
        more = false;
        for (pid_t pid : writers) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == 0) more = true;
            if (r == pid) statuses.push_back(status);
        }
        if (!more) break;
    }
    ASSERT_EQ(2u, statuses.size());
    for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    EXPECT_GT(reads, 0);
    EXPECT_EQ(0, bad) << bad << " of " << reads << " reads saw a file that is not one whole secret, e.g. [" << example
                      << "]";
    EXPECT_EQ(std::vector<std::string>{}, Names("/usr/vexo/etc/private", "ldap.secret."));
    std::printf("%d reads beside two writers of %d secrets each: %d not whole\n", reads, kWrites, bad);
}

// ---- the journal --------------------------------------------------------------------

// A journal that cannot be read back is neither undone nor thrown away: it
// and its copies (the undo of a killed join) stay, byte for byte, and no
// transaction starts over them.
TEST_F(HostileFiles, UnreadableJournalAndItsCopiesStay) {
    const joinstate::State before = Take();
    const std::string copy0 = "[sssd]\ndomains = kept.test\n", copy4 = "# secret_version=2\nkept-secret\n";
    struct Case {
        const char *name;
        std::string journal;
    };
    const Case cases[] = {
        {"not a journal", "vexoldap-journal 9\ngarbage\n"},
        {"a damaged file line", "vexoldap-journal 1\npid 1\noperation join\nfile 0 1 06x4 0 0 /etc/sssd/sssd.conf\n"},
        {"a copy missing",
         "vexoldap-journal 1\npid 1\noperation join\nservice sssd 1 1\nfile 0 1 0644 0 0 /etc/sssd/sssd.conf\n"
         "file 1 1 0644 0 0 /etc/sssd/conf.d/profile.conf\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexotest::RemoveTree(kJournalDir);
        vexotest::MakeDirs(kJournalDir);
        ::chmod(kJournalDir, 0700);
        WriteFile(kJournal, c.journal, 0600);
        WriteFile(std::string(kJournalDir) + "/0.old", copy0, 0600);
        WriteFile(std::string(kJournalDir) + "/4.old", copy4, 0600);
        const auto kept = DirFiles(kJournalDir);
        Syslog::Clear();
        EXPECT_EQ(-1, VEXOLDAPResetConfig());
        EXPECT_EQ(kept, DirFiles(kJournalDir)) << "the journal or its copies went";
        EXPECT_TRUE(Syslog::Contains("are kept until it is undone or an operator removes them")) << Syslog::Dump();
        EXPECT_EQ("", before.Diff(Take())) << "a transaction started over the journal";
    }
    // Once an operator removes it, the next reset runs.
    vexotest::RemoveTree(kJournalDir);
    EXPECT_EQ(0, VEXOLDAPResetConfig()) << Syslog::Dump();
}

// A journal is trusted only as the transaction's own: its own files (each
// at its place), sane modes, owners root or the caller, its own services, a
// journal file private to the caller. Anything else is kept and not applied.
TEST_F(HostileFiles, CraftedJournalIsNotApplied) {
    vexotest::MakeDirs("/etc/cron.d");
    const std::string crafted = "crafted by somebody\n";
    struct Case {
        const char *name;
        std::string lines;                    // after the header
        std::function<void()> after = [] {};  // done to the journal file
    };
    const Case cases[] = {
        {"a set-uid mode", "file 0 1 4755 0 0 /etc/sssd/sssd.conf\n"},
        {"a path of its own", "file 0 1 0644 0 0 /etc/cron.d/vexo-crafted\n"},
        {"another user as owner", "file 0 1 0644 1234 0 /etc/sssd/sssd.conf\n"},
        {"writable by everybody", "file 0 1 0666 0 0 /etc/sssd/sssd.conf\n"},
        {"a service of its own", "service cron 1 1\nfile 0 1 0644 0 0 /etc/sssd/sssd.conf\n"},
        {"another user's journal", "file 0 1 0644 0 0 /etc/sssd/sssd.conf\n",
         [] { ASSERT_EQ(0, ::chown(kJournal, 1234, 1234)); }},
        {"a journal others may write", "file 0 1 0644 0 0 /etc/sssd/sssd.conf\n",
         [] { ASSERT_EQ(0, ::chmod(kJournal, 0666)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const joinstate::State before = Take();
        vexotest::RemoveTree(kJournalDir);
        vexotest::MakeDirs(kJournalDir);
        ::chmod(kJournalDir, 0700);
        WriteFile(kJournal, "vexoldap-journal 1\npid 1\noperation join\n" + c.lines, 0600);
        WriteFile(std::string(kJournalDir) + "/0.old", crafted, 0600);
        c.after();
        app_->systemctl.Clear();
        EXPECT_EQ(-1, VEXOLDAPResetConfig());
        EXPECT_FALSE(PathExists("/etc/cron.d/vexo-crafted"));
        EXPECT_EQ("", before.Diff(Take())) << "the crafted journal was applied";
        if (PathExists(join::kSssdConf)) {
            EXPECT_NE(crafted, ReadFile(join::kSssdConf));
        }
        EXPECT_TRUE(app_->systemctl.Calls().empty()) << "a service was changed for the journal";
        EXPECT_TRUE(PathExists(kJournal)) << "the journal was thrown away";
        ::unlink("/etc/cron.d/vexo-crafted");
    }
}

// A leave killed at each removal of a file in turn (strace injects SIGKILL at
// the Kth unlink): the copy of the left directory's secret never outlives the
// journal that needs it. Either the journal is still whole (the next call
// undoes the leave) or no copy of the secret is left.
TEST_F(HostileFiles, LeaveKilledWhileDroppingItsJournalLeavesNoSecretBehind) {
    const joinstate::State a = JoinA();
    const std::string secret = a.files.at(join::kSecret).content;
    ASSERT_FALSE(secret.empty());
    int killed = 0, afterJournal = 0, secretGone = 0;
    for (int k = 1; k <= 400; ++k) {
        SCOPED_TRACE("killed at unlink " + std::to_string(k));
        vexotest::RemoveTree(kJournalDir);
        Put(a);
        std::vector<std::string> argv = {"/usr/bin/strace",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "inject=unlink:signal=KILL:when=" + std::to_string(k),
                                         "/usr/bin/env",
                                         std::string(joinproc::kChildVar) + "=leave",
                                         exe_,
                                         "--gtest_filter=JoinChild.Run"};
        vexotest::ProcessResult r = vexotest::RunProcess(argv);
        if (r.status == 0) break;  // the leave ran past its last unlink
        ASSERT_EQ(128 + SIGKILL, r.status) << r.err;
        ++killed;
        const auto files = DirFiles(kJournalDir);
        if (!files.empty()) ++afterJournal;
        if (files.count("journal")) continue;  // still whole: the next call undoes the leave
        // Killed before the leave removed the secret, nothing of the leave
        // took effect; once it has, no copy of it may be left.
        if (PathExists(join::kSecret)) continue;
        ++secretGone;
        for (const auto &[name, content] : files)
            EXPECT_NE(secret, content) << name << " holds the left directory's secret without a journal";
        if (HasFailure()) break;
    }
    EXPECT_GT(killed, 0);
    EXPECT_GT(afterJournal, 0) << "no kill came while the journal existed";
    EXPECT_GT(secretGone, 0) << "no kill came after the leave removed the secret";
    std::printf(
        "leave killed at each of its %d unlinks: %d with journal files present, %d after the secret went "
        "without a journal\n",
        killed, afterJournal, secretGone);
}

// Links and FIFOs where the join's files (or SSSD's template) belong: a
// restoring join never replaces a link it could not put back, and a FIFO
// never blocks it. The join fails at once, nothing of it changed.
TEST_F(HostileFiles, LinksAndFifosWhereTheJoinsFilesBelongAreRefused) {
    const joinstate::State a = JoinA();
    struct Case {
        const char *name;
        std::string path;
        bool fifo;
    };
    const Case cases[] = {
        {"a link as SSSD's configuration", join::kSssdConf, false},
        {"a link as Samba's configuration", join::kSmbConf, false},
        {"a FIFO as the profile", join::kProfile, true},
        {"a FIFO as SSSD's template", join::kSssdTemplate, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Put(a);
        const std::string target = c.path + ".real";
        const std::string saved = ReadFile(c.path);
        ::unlink(c.path.c_str());
        if (c.fifo) {
            ASSERT_EQ(0, ::mkfifo(c.path.c_str(), 0644));
        } else {
            WriteFile(target, saved, 0644);
            ASSERT_EQ(0, ::symlink(target.c_str(), c.path.c_str()));
        }
        app_->systemctl.Fail("start", "sssd");  // a failing join, put back
        ChildOutcome o = InChild([] {
            VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
            return VEXOLDAPBindOrRestore(&b);
        });
        app_->systemctl.Heal("start", "sssd");
        EXPECT_TRUE(o.ended) << "the join waited for ever";
        EXPECT_EQ(-1, o.rc);
        if (c.fifo) {
            EXPECT_TRUE(S_ISFIFO(LinkMode(c.path))) << "the FIFO was replaced";
        } else {
            EXPECT_TRUE(S_ISLNK(LinkMode(c.path))) << "the link was replaced by a file";
            EXPECT_EQ(saved, ReadFile(target));
        }
        ::unlink(c.path.c_str());
        ::unlink(target.c_str());
        WriteFile(c.path, saved, 0644);
        EXPECT_EQ("", a.Diff(Take())) << "the refused join changed something";
        EXPECT_EQ(joinstate::kA.password, joinstate::Secret());
    }
}

// POSIX ACLs and extended attributes of the files a join replaces are kept
// on the new files, and a restore puts them back exactly: the ACL, the
// attribute and the mode, whose group bits stay the ACL's mask instead of
// becoming the owning group's rights.
TEST_F(HostileFiles, AclsAndAttributesAreKeptAndRestoredExactly) {
    JoinA();
    const std::vector<std::string> paths = {join::kSssdConf, join::kSmbConf};
    std::map<std::string, std::string> acl, attr;
    std::map<std::string, mode_t> mode;
    for (const std::string &p : paths) {
        ASSERT_EQ(0, ::chmod(p.c_str(), 0640));
        auto set = vexotest::RunProcess({"/usr/bin/setfacl", "-m", "u:65534:rw-", p});
        ASSERT_EQ(0, set.status) << set.err;
        ASSERT_EQ(0, ::setxattr(p.c_str(), "user.vexo-test", "kept", 4, 0));
        acl[p] = Acl(p);
        attr[p] = Xattr(p, "user.vexo-test");
        mode[p] = LinkMode(p) & 07777;
        ASSERT_NE(std::string::npos, acl[p].find("user:65534:rw-")) << acl[p];
        ASSERT_NE(std::string::npos, acl[p].find("group::r--")) << acl[p];
    }
    // A restoring re-join that fails puts them back exactly.
    app_->systemctl.Fail("start", "sssd");
    VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
    EXPECT_EQ(-1, VEXOLDAPBindOrRestore(&b));
    app_->systemctl.Heal("start", "sssd");
    for (const std::string &p : paths) {
        SCOPED_TRACE("restored " + p);
        EXPECT_EQ(acl[p], Acl(p));
        EXPECT_EQ("kept", Xattr(p, "user.vexo-test"));
        EXPECT_EQ(mode[p], LinkMode(p) & 07777) << std::oct << "mode " << (LinkMode(p) & 07777);
    }
    // A join that succeeds keeps them on the files it writes anew.
    ASSERT_EQ(0, VEXOLDAPBind(&b)) << Syslog::Dump();
    for (const std::string &p : paths) {
        SCOPED_TRACE("rejoined " + p);
        EXPECT_NE(std::string::npos, Acl(p).find("user:65534:rw-")) << Acl(p);
        EXPECT_EQ("kept", Xattr(p, "user.vexo-test"));
    }
}

// ---- waits ----------------------------------------------------------------------------

// While somebody else holds the join lock, the caller's deadline (--timeout,
// VEXOLDAPTimeoutSet) bounds the wait, and the failure names the lock; it
// never says that an earlier configuration was put back.
TEST_F(HostileFiles, HeldJoinLockEndsAtTheCallersDeadlineAndIsNamed) {
    const joinstate::State before = Take();
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = ::open(kLock, O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::_Exit(1);
        ssize_t ignored = ::write(ready[1], "x", 1);
        (void)ignored;
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1)) << "the holder took the lock";
    ::close(ready[0]);
    ::close(ready[1]);

    ChildOutcome o = InChild([] {
        VEXOLDAPTimeoutSet(0, 2);
        return VEXOLDAPResetConfig();
    });
    EXPECT_TRUE(o.ended) << "the reset waited past the caller's deadline";
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(LDAP_ERR_JOIN_LOCKED, o.libraryError);
    EXPECT_EQ(KELBC_ERR_LOCKED, o.coreError);
    EXPECT_NE(std::string::npos, o.diagnostic.find(kLock)) << o.diagnostic;
    EXPECT_STREQ("ldap_join_locked", VEXOLDAPErrGetString(LDAP_ERR_JOIN_LOCKED, nullptr));

    // The tool's --timeout is the caller's deadline; the holder still holds
    // the lock when the tool has ended.
    for (const char *command : {"leave", "join"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv = {kCli, "--timeout", "2", command};
        if (std::string(command) == "join")
            argv.insert(argv.end(), {"--host", "127.0.0.1:1", "--base", "dc=example,dc=com", "--no-check"});
        auto r = vexotest::RunProcess(argv);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find(kLock)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("nothing was changed")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("back in place")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("0x0B00")) << r.err;
    }
    EXPECT_EQ(0, ::waitpid(holder, nullptr, WNOHANG)) << "the holder is still there";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ("", before.Diff(Take()));
}

// A service manager call that never returns (a "systemctl start sssd" that
// hangs) ends at the caller's deadline: the join fails and is put back, the
// hung tool is stopped with what it started, and the lock is free again.
TEST_F(HostileFiles, ServiceCallThatNeverReturnsEndsAtTheDeadline) {
    const joinstate::State a = JoinA();
    app_->systemctl.Hang("start", "sssd");
    ChildOutcome o = InChild([] {
        VEXOLDAPTimeoutSet(0, 3);
        VEXOLDAP_BIND_INFO b = joinstate::kB.Info();
        return VEXOLDAPBindOrRestore(&b);
    });
    app_->systemctl.Unhang("start", "sssd");
    EXPECT_TRUE(o.ended) << "the join waited for the service manager for ever";
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(KELBC_ERR_SERVICE, o.coreError);
    const std::vector<pid_t> left = ProcessesRunning({"sleep", "100000"});
    EXPECT_TRUE(left.empty()) << left.size() << " hung service calls left running";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ("", a.Diff(Take())) << "the failed join was not put back";
    // Nobody holds the lock: the next call takes it at once.
    ChildOutcome next = InChild([] {
        VEXOLDAPTimeoutSet(0, 5);
        return VEXOLDAPResetConfig();
    });
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(0, next.rc) << next.libraryError;
}

// ---- Samba -----------------------------------------------------------------------------

// When smbpasswd does not store the LDAP admin password, Samba cannot use the
// directory: the switch fails, and Samba's earlier mode is put back.
TEST_F(HostileFiles, SambaSwitchFailsAndIsPutBackWhenSmbpasswdDoesNotTakeThePassword) {
    JoinA();
    ASSERT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
    struct Case {
        const char *name;
        std::function<void(vexotest::FakeRecorder &)> make;
    };
    const Case cases[] = {
        {"smbpasswd exits 1", [](vexotest::FakeRecorder &t) { t.SetStatus(1); }},
        {"smbpasswd dies of a signal", [](vexotest::FakeRecorder &t) { t.SetSignal(SIGKILL); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((app_->smbpasswd.Dir() + "/signal").c_str());
        c.make(app_->smbpasswd);
        EXPECT_EQ(-1, VEXOLDAPSetSMBSupportLdapsam());
        EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf)) << "Samba's earlier mode was not put back";
        EXPECT_EQ(LDAP_SMB_SUPPORT_DISABLE, VEXOLDAPIsSMBSupportEnable());
        auto r = vexotest::RunProcess({kCli, "samba", "ldapsam"});
        EXPECT_NE(0, r.status) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("samba is now: ldapsam")) << r.out;
        EXPECT_EQ(join::kSmbText, ReadFile(join::kSmbConf));
    }
    // A tool that takes the password: the switch holds.
    ::unlink((app_->smbpasswd.Dir() + "/signal").c_str());
    app_->smbpasswd.SetStatus(0);
    EXPECT_EQ(0, VEXOLDAPSetSMBSupportLdapsam());
    EXPECT_EQ(LDAP_SMB_SUPPORT_LDAPSAM, VEXOLDAPIsSMBSupportEnable());
}

}  // namespace
