// A hostile world, second pass: what the library trusts and what it leaves.
// A server list too long for a tool's argument, OpenLDAP settings planted in
// the caller's working directory or environment, ID numbers that are not
// numbers, a change file on a full /tmp, callers killed while their files
// exist, and a server that floods the membership listings. Everything is the
// real slapd and the real tools; a fake ldapsearch prints only what slapd
// would refuse to store (a uidNumber of "abc") or more entries than any test
// directory holds.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "integration/hardening/loopback_ldap.h"
#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/process.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

using browsertest::Host;
using hardeningtest::LoopbackLdap;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

constexpr const char *kAlice = "uid=alice,ou=people,dc=example,dc=com";

// One modify of the entry at dn (a description), 0 or -1.
int ModifyDescription(const VEXOLDAP_HOST &host, const std::string &dn, const char *value = "hostile") {
    VEXOLDAP_LDIF ldif;
    if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return -1;
    VEXOLDAPLdifTargetDN(&ldif, dn.c_str());
    VEXOLDAPLdifChangeType(&ldif, "modify");
    VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", value);
    return VEXOLDAPModify(&host, &ldif, 0);
}

// A search read to its end: the last result of VEXOLDAPSearchGetNext (or
// -1 when the search did not start).
int SearchToEnd(const VEXOLDAP_HOST &host, const char *filter = "(uid=alice)") {
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.szFilter = filter;
    VEXOLDAP_RESULT r{};
    int rc = VEXOLDAPSearchInit(&host, &req, &r);
    if (rc == 0) {
        while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
        }
    }
    VEXOLDAPSearchFree(&req, &r);
    return rc;
}

// The three tools as the library runs them, against one host.
struct ToolCall {
    const char *name;
    std::function<int(const VEXOLDAP_HOST &)> run;
};
const ToolCall kToolCalls[] = {
    {"search", [](const VEXOLDAP_HOST &h) { return SearchToEnd(h); }},
    {"modify", [](const VEXOLDAP_HOST &h) { return ModifyDescription(h, kAlice); }},
    {"password change", [](const VEXOLDAP_HOST &h) { return VEXOLDAPPasswd(&h, kAlice, "N3w-secret"); }},
};

class HostileWorldTrust : public ::testing::Test {
protected:
    void SetUp() override { Ldap(); }
    void TearDown() override { VEXOLDAPTimeoutSet(0, 0); }
};

// ---- A server list longer than a tool's argument ------------------------------------

// A comma list whose "-H" form ("ldap://a ldap://b ...") is `size` characters
// long up to the end of "ldap://" + last, and which goes on with `tail`: a
// long unresolvable name first, then servers that refuse at once.
std::string ListEndingAt(size_t size, const std::string &last, const std::string &tail) {
    const std::string refusing = "127.0.0.1:1";
    const size_t fixed = std::string("ldap://").size() + last.size();
    size_t k = 40;
    // "ldap://" + first + " " + k * ("ldap://127.0.0.1:1 ") + fixed == size
    const size_t firstSize = size - fixed - k * (7 + refusing.size() + 1) - 8;
    std::string first = "x.invalid";
    while (first.size() < firstSize) {
        const size_t n = std::min<size_t>(50, firstSize - first.size());
        first = (n >= 2 ? std::string(n - 1, 'a') + "." : std::string("a")) + first;
    }
    std::string list = first;
    for (size_t i = 0; i < k; ++i) list += "," + refusing;
    return list + "," + last + tail;
}

TEST_F(HostileWorldTrust, ServerListIsRefusedNeverCut) {
    LoopbackLdap listener(LoopbackLdap::kSilent);
    ASSERT_EQ(0, VEXOLDAPTimeoutSet(2, 4));
    // Cut at 1024 characters, the list's last server "127.0.0.1:P9" would be
    // the listener at port P, which nobody named.
    const std::string list = ListEndingAt(1024, listener.HostPort(), "9");
    for (int ssl : {LDAP_SSL_NONE, LDAP_SSL_START_TLS}) {
        Host host(list, "dc=example,dc=com", vexotest::kAdminDN, "cut-list-pw-5531", ssl);
        for (const ToolCall &call : kToolCalls) {
            SCOPED_TRACE(std::string(call.name) + (ssl ? " StartTLS" : ""));
            const int before = listener.Connections();
            KELBCErrSetEx(0, "", 0);
            EXPECT_NE(0, call.run(host.h));
            EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet()) << "refused as an argument error";
            EXPECT_EQ(before, listener.Connections()) << "a server nobody named was asked";
        }
        VEXOLDAP_SEARCH_REQUEST req{};
        char cmd[8192] = "";
        EXPECT_EQ(-1, VEXOLDAPSearchBuildRequestCmd(&host.h, &req, cmd, sizeof cmd, nullptr));
    }
    // The join refuses it too, before anything changes.
    VEXOLDAP_BIND_INFO *info = nullptr;
    ASSERT_EQ(0, VEXOLDAPBindInfoAlloc(&info));
    info->szHost = list.c_str();
    info->szBaseDN = "dc=example,dc=com";
    info->szSSL = "no";
    KELBSzHash *files = nullptr;
    KELBSzList *actions = nullptr;
    KELBCErrSetEx(0, "", 0);
    EXPECT_EQ(-1, VEXOLDAPBindPreview(info, &files, &actions));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    KELBCErrSetEx(0, "", 0);
    EXPECT_EQ(-1, VEXOLDAPBindOrRestore(info));
    EXPECT_EQ(KELBC_ERR_ARG, KELBCErrGet());
    struct stat st {};
    EXPECT_NE(0, stat("/etc/sssd/sssd.conf", &st)) << "the join wrote its configuration";
    VEXOLDAPBindInfoFree(info);
    if (files) KELBCSzHashFree(files);
    if (actions) KELBCSzListFree(actions);

    // A list that fits exactly is handed over whole.
    const std::string fits = ListEndingAt(1024, "127.0.0.1:2", "");
    Host whole(fits, "dc=example,dc=com");
    VEXOLDAP_SEARCH_REQUEST req{};
    char cmd[8192] = "";
    ASSERT_EQ(0, VEXOLDAPSearchBuildRequestCmd(&whole.h, &req, cmd, sizeof cmd, nullptr));
    const std::string rendered = cmd;
    const size_t open = rendered.find(" -H '") + 5;
    EXPECT_EQ(rendered.find('\'', open) - open, 1024u) << rendered;
    EXPECT_NE(rendered.find("ldap://127.0.0.1:2' -b"), std::string::npos) << rendered;
}

// ---- OpenLDAP settings planted around the caller ---------------------------------------

// A CA that did not sign the server's certificate, made once.
const std::string &UntrustedCa() {
    static const std::string path = [] {
        const std::string file = vexotest::MakeTempDir("untrusted-ca.") + "/ca.pem";
        auto made = vexotest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                          file + ".key", "-out", file, "-days", "1", "-subj", "/CN=other"});
        if (made.status != 0) throw std::runtime_error(made.err);
        return file;
    }();
    return path;
}

// Runs `body` with the working directory `dir` and the environment variable
// name=value (value nullptr: unset), putting both back afterwards.
void WithWorld(const std::string &dir, const char *name, const char *value, const std::function<void()> &body) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const char *old = name ? std::getenv(name) : nullptr;
    const std::string saved = old ? old : "";
    ASSERT_EQ(0, chdir(dir.c_str()));
    if (name) value ? setenv(name, value, 1) : unsetenv(name);
    body();
    if (name) old ? setenv(name, saved.c_str(), 1) : unsetenv(name);
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(HostileWorldTrust, CertificateCheckingIsTheLibrarysAlone) {
    // A directory anyone can write, holding what libldap reads from a
    // working directory, and a configuration file to name.
    const std::string shared = vexotest::MakeTempDir("shared-cwd.");
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    const std::string off = "TLS_REQCERT never\n";
    const std::string conf = shared + "/evil.conf";
    vexotest::WriteFile(conf, off, 0644);
    const std::string home = vexotest::MakeTempDir("home.");
    vexotest::WriteFile(home + "/.ldaprc", off, 0644);
    struct World {
        const char *name;
        std::function<void()> plant, remove;
        const char *env = nullptr, *value = nullptr;
    } worlds[] = {
        {"ldaprc in the working directory", [&] { vexotest::WriteFile(shared + "/ldaprc", off, 0644); },
         [&] { unlink((shared + "/ldaprc").c_str()); }},
        {".ldaprc in the working directory", [&] { vexotest::WriteFile(shared + "/.ldaprc", off, 0644); },
         [&] { unlink((shared + "/.ldaprc").c_str()); }},
        {".ldaprc in HOME", [] {}, [] {}, "HOME", home.c_str()},
        {"LDAPRC", [] {}, [] {}, "LDAPRC", conf.c_str()},
        {"LDAPCONF", [] {}, [] {}, "LDAPCONF", conf.c_str()},
        {"LDAPTLS_REQCERT", [] {}, [] {}, "LDAPTLS_REQCERT", "never"},
        {"LDAPTLS_REQCERT allow", [] {}, [] {}, "LDAPTLS_REQCERT", "allow"},
    };
    // The caller trusts a CA that did not sign the server's certificate:
    // every run must fail its certificate check, whatever was planted.
    setenv("LDAPTLS_CACERT", UntrustedCa().c_str(), 1);
    Host host(Ldap().HostPort(), Ldap().BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword, LDAP_SSL_START_TLS);
    for (const World &w : worlds) {
        w.plant();
        WithWorld(shared, w.env, w.value, [&] {
            for (const ToolCall &call : kToolCalls) {
                SCOPED_TRACE(std::string(w.name) + ", " + call.name);
                VEXOLDAPErrReset();
                EXPECT_NE(0, call.run(host.h)) << "the certificate was not checked";
                EXPECT_EQ(LDAP_ERR_CERTIFICATE_NOT_VERIFIED, VEXOLDAPErrGet());
            }
        });
        w.remove();
    }
    setenv("LDAPTLS_CACERT", Ldap().CaFile().c_str(), 1);

    // What the caller may say: the CA it trusts, by an absolute or a
    // relative name; such a CA that others can write does not count.
    const std::string caDir = vexotest::MakeTempDir("ca-dir.");
    vexotest::WriteFile(caDir + "/ca.pem", vexotest::ReadFile(Ldap().CaFile()), 0644);
    vexotest::WriteFile(caDir + "/open-ca.pem", vexotest::ReadFile(Ldap().CaFile()), 0666);
    ASSERT_EQ(0, chmod((caDir + "/open-ca.pem").c_str(), 0666));
    WithWorld(caDir, "LDAPTLS_CACERT", "ca.pem",
              [&] { EXPECT_EQ(0, SearchToEnd(host.h)) << "a relative CA name of the caller's working directory"; });
    // What a tool is given, seen by a fake that records its working
    // directory and environment.
    const std::string record = vexotest::MakeTempDir("seen.") + "/env";
    vexotest::FakeTool fake("/usr/bin/ldapsearch", "#!/bin/sh\n{ echo \"cwd=$(pwd)\"; env; } > " + record + "\n");
    struct Seen {
        const char *ca;
        const char *caLine;  // the tool's LDAPTLS_CACERT, "" for none
    } seen[] = {
        {"ca.pem", "ca.pem"}, {"open-ca.pem", ""},  // writable by others: the system's CA instead
    };
    for (const Seen &c : seen) {
        SCOPED_TRACE(c.ca);
        WithWorld(caDir, "LDAPTLS_CACERT", c.ca, [&] {
            setenv("LDAPRC", conf.c_str(), 1);
            setenv("LDAPTLS_REQCERT", "never", 1);
            setenv("LDAPNOINIT", "1", 1);
            const char *oldHome = std::getenv("HOME");
            const std::string savedHome = oldHome ? oldHome : "";
            setenv("HOME", home.c_str(), 1);
            SearchToEnd(host.h);
            oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
            unsetenv("LDAPRC");
            unsetenv("LDAPTLS_REQCERT");
            unsetenv("LDAPNOINIT");
        });
        std::vector<std::string> ldap;
        std::string cwd;
        bool hasHome = false;
        std::istringstream in(vexotest::ReadFile(record));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("LDAP", 0) == 0) ldap.push_back(line);
            if (line.rfind("cwd=", 0) == 0) cwd = line.substr(4);
            if (line.rfind("HOME=", 0) == 0) hasHome = true;
        }
        std::sort(ldap.begin(), ldap.end());
        std::vector<std::string> expected;
        if (*c.caLine) expected.push_back("LDAPTLS_CACERT=" + caDir + "/" + c.caLine);
        expected.push_back("LDAPTLS_REQCERT=demand");
        EXPECT_EQ(expected, ldap);
        EXPECT_EQ("/", cwd);
        EXPECT_FALSE(hasHome);
    }
}

// ---- A change file on a full /tmp -----------------------------------------------------

// A small tmpfs over /tmp, filled to the last byte, for the life of the object.
class FullTmp {
public:
    FullTmp() {
        if (mount("vexo-full-tmp", "/tmp", "tmpfs", 0, "size=128k,mode=1777") != 0)
            throw std::runtime_error(std::string("cannot mount a small /tmp: ") + std::strerror(errno));
        int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    ~FullTmp() { umount2("/tmp", MNT_DETACH); }
};

// The first value of attr in the entry dn, "" when none.
std::string ValueOf(const std::string &dn, const std::string &attr) {
    const std::string out = Ldap().Search(dn, "(objectClass=*)", {attr}, "base");
    const size_t at = out.find("\n" + attr + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + attr.size() + 3;
    return out.substr(start, out.find('\n', start) - start);
}

TEST_F(HostileWorldTrust, NoChangeIsReportedDoneWhenItsFileCannotBeWritten) {
    const std::string bob = Ldap().UserDN("bob");
    struct Case {
        const char *name;
        std::function<int(const VEXOLDAP_HOST &)> change;
        const char *attr, *value;  // what the directory holds after a change that was made
        int expected;              // the call's result
    } cases[] = {
        // The library's own change needs no file: it is applied.
        {"mail", [](const VEXOLDAP_HOST &h) { return VEXOLDAPSetMail(&h, "full-tmp@example.com"); }, "mail",
         "full-tmp@example.com", 0},
        // A caller's change file that could not be written whole: refused,
        // also when the caller closed it and ignored the result (as the
        // pwdReset mark and the mail change did).
        {"change file closed by the caller",
         [&](const VEXOLDAP_HOST &h) {
             VEXOLDAP_LDIF ldif;
             if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return -2;
             VEXOLDAPLdifTargetDN(&ldif, bob.c_str());
             VEXOLDAPLdifChangeType(&ldif, "modify");
             VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", "full-tmp");
             VEXOLDAPLdifClose(&ldif);
             return VEXOLDAPModify(&h, &ldif, 0);
         },
         nullptr, nullptr, -1},
        {"change file closed by the runner",
         [&](const VEXOLDAP_HOST &h) { return ModifyDescription(h, bob, "full-tmp"); }, nullptr, nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host self(Ldap().HostPort(), Ldap().BaseDN(), bob.c_str(), vexotest::kUserPassword);
        int rc;
        {
            FullTmp full;
            KELBCErrSetEx(0, "", 0);
            rc = c.change(self.h);
        }
        EXPECT_EQ(c.expected, rc);
        if (c.expected < 0) {
            EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
        }
        if (c.attr) {
            EXPECT_EQ(c.value, ValueOf(bob, c.attr)) << "reported done, changed nothing";
        }
        EXPECT_NE("full-tmp", ValueOf(bob, "description"));
    }
}

// ---- Callers killed while their files exist -----------------------------------------

// The pid of a process that has ended.
pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// The names in /tmp that the library's file names could be, of process pid.
std::vector<std::string> FilesOf(pid_t pid) {
    std::vector<std::string> names;
    const std::string err = "ldapsearch.err." + std::to_string(pid) + ".", ldif = std::to_string(pid) + "_";
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n.rfind(err, 0) == 0 || n.rfind(ldif, 0) == 0) names.push_back(n);
    }
    if (d) closedir(d);
    return names;
}

TEST_F(HostileWorldTrust, KilledCallersLeaveNoFilesBehind) {
    // A caller killed while its search runs and its change file is open.
    LoopbackLdap silent(LoopbackLdap::kSilent);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        VEXOLDAP_LDIF ldif;
        VEXOLDAPLdifInit(&ldif, nullptr);
        VEXOLDAPLdifTargetDN(&ldif, kAlice);
        Host host(silent.HostPort(), "dc=example,dc=com", vexotest::kAdminDN, "killed-pw");
        SearchToEnd(host.h);
        _exit(0);
    }
    setpgid(pid, pid);
    for (int i = 0; i < 1500 && silent.Connections() == 0; ++i) usleep(20000);  // up to 30 s on a loaded machine
    const std::vector<std::string> running = FilesOf(pid);
    ASSERT_EQ(1u, running.size()) << "while it runs: its change file only (standard error is anonymous)";
    EXPECT_EQ(".ldif", running[0].substr(running[0].size() - 5));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    kill(-pid, SIGKILL);  // the orphaned tool
    EXPECT_EQ(0, SearchToEnd(browsertest::Admin(Ldap()).h));
    EXPECT_EQ(std::vector<std::string>{}, FilesOf(pid)) << "the next search removed what it left";

    // Files planted under the library's names: only the caller's own
    // regular files of processes that are gone are removed.
    const pid_t dead = DeadPid(), live = getppid();
    const std::string tmp = "/tmp/";
    struct Planted {
        std::string name;
        std::function<void(const std::string &)> make;
        bool removed;
    };
    auto regular = [](const std::string &path) { vexotest::WriteFile(path, "dn: x\n", 0600); };
    const std::string target = vexotest::MakeTempDir("target.") + "/kept";
    vexotest::WriteFile(target, "kept", 0600);
    const std::vector<Planted> planted = {
        {"ldapsearch.err." + std::to_string(dead) + ".7", regular, true},
        {std::to_string(dead) + "_3.ldif", regular, true},
        {"ldapsearch.err." + std::to_string(live) + ".1", regular, false},
        {std::to_string(live) + "_1.ldif", regular, false},
        {std::to_string(getpid()) + "_999.ldif", regular, false},  // this process's own
        {std::to_string(dead) + "_4.ldif",
         [&](const std::string &path) {
             regular(path);
             ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
         },
         false},
        {std::to_string(dead) + "_5.ldif",
         [&](const std::string &path) { ASSERT_EQ(0, symlink(target.c_str(), path.c_str())); }, false},
        {std::to_string(dead) + "_6.ldif",
         [&](const std::string &path) {
             regular(path);
             ASSERT_EQ(0, link(path.c_str(), (path + ".second").c_str()));
         },
         false},
        {std::to_string(dead) + "_x.ldif", regular, false},
        {"ldapsearch.err." + std::to_string(dead), regular, false},
    };
    for (const char *next : {"search", "modify"}) {
        SCOPED_TRACE(next);
        for (const Planted &p : planted) p.make(tmp + p.name);
        if (std::string(next) == "search")
            EXPECT_EQ(0, SearchToEnd(browsertest::Admin(Ldap()).h));
        else
            EXPECT_EQ(0, ModifyDescription(browsertest::Admin(Ldap()).h, kAlice));
        for (const Planted &p : planted) {
            SCOPED_TRACE(p.name);
            struct stat st {};
            EXPECT_EQ(!p.removed, lstat((tmp + p.name).c_str(), &st) == 0);
            unlink((tmp + p.name).c_str());
            unlink((tmp + p.name + ".second").c_str());
        }
        EXPECT_EQ("kept", vexotest::ReadFile(target));
    }

    // With debug on, LDIF files stay for inspection.
    vexotest::WriteFile("/tmp/vexoldap_debug", "", 0600);
    const std::string kept = tmp + std::to_string(dead) + "_8.ldif";
    regular(kept);
    std::thread([] { SearchToEnd(browsertest::Admin(Ldap()).h); }).join();  // debug is looked up per thread
    unlink("/tmp/vexoldap_debug");
    struct stat st {};
    EXPECT_EQ(0, lstat(kept.c_str(), &st)) << "kept with debug on";
    unlink(kept.c_str());
}

// ---- ID numbers that are not numbers --------------------------------------------------

// An ldapsearch that prints one user or group entry with the given numbers
// (slapd itself refuses such values; some servers do not).
std::string EntryTool(const std::string &lines) { return "#!/bin/sh\nprintf '%s\\n\\n' '" + lines + "'\n"; }

TEST_F(HostileWorldTrust, IdNumbersThatAreNotNumbersAreNone) {
    struct Case {
        const char *value;
        int32_t expected;  // the record's field
        const char *json;  // the listing's "uid"
    } cases[] = {
        {"1001", 1001, "1001"},
        {"0", 0, "0"},
        {"4294967294", -2, "4294967294"},  // the top of the range keeps its 32 bits
        {"abc", -1, "null"},
        {"0x1F4", -1, "null"},
        {" -0", -1, "null"},
        {"-0", -1, "null"},
        {"+5", -1, "null"},
        {"12abc", -1, "null"},
        {"4294967295", -1, "null"},  // the system calls' "no ID"
        {"4294967296", -1, "null"},  // 2^32: would wrap to 0
        {"18446744073709551616", -1, "null"},
        {"", -1, "null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("[") + c.value + "]");
        const std::string user = std::string("dn: uid=bob,ou=people,dc=example,dc=com\nobjectClass: posixAccount\n") +
                                 "uid: bob\nuidNumber: " + c.value + "\ngidNumber: " + c.value +
                                 "\nhomeDirectory: /home/bob";
        {
            vexotest::FakeTool fake("/usr/bin/ldapsearch", EntryTool(user));
            Host host("srv", "dc=example,dc=com");
            VEXO_USER *u = nullptr;
            ASSERT_EQ(1, VEXOLDAPBrowserUserGet(&host.h, "uid=bob,ou=people,dc=example,dc=com", &u, nullptr, nullptr,
                                                nullptr));
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(c.expected, u->nUid);
            EXPECT_EQ(c.expected, u->nGid);
            VEXOUserFree(u);

            auto listing = vexotest::RunProcess({VEXO_BINARY_DIR "/tools/vexoldap/vexoldap", "--json", "users",
                                                 "--host", "srv", "--base", "dc=example,dc=com"});
            EXPECT_EQ(0, listing.status) << listing.err;
            EXPECT_NE(listing.out.find(std::string("\"uid\":") + c.json + ","), std::string::npos) << listing.out;
            EXPECT_NE(listing.out.find(std::string("\"gid\":") + c.json + ","), std::string::npos) << listing.out;
        }
        const std::string group =
            std::string("dn: cn=dev,ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: dev\ngidNumber: ") +
            c.value;
        vexotest::FakeTool fake("/usr/bin/ldapsearch", EntryTool(group));
        Host host("srv", "dc=example,dc=com");
        VEXO_GROUP *g = nullptr;
        ASSERT_EQ(1, VEXOLDAPBrowserGroupGet(&host.h, "cn=dev,ou=groups,dc=example,dc=com", &g, nullptr, 0));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(c.expected, g->nGid);
        VEXOGroupFree(g);
    }
}

}  // namespace
