// Fault injection through the core stand-in's test seam (kelbc_fault.h): for
// the search, modify, join and profile-write paths, the Nth allocation, list
// append, file open or process start fails, for every N up to the last such
// event of the path. Each run must either fail (-1) with the core error of
// the failure, or, when the path can do without the failed step, succeed
// with exactly the result of an undisturbed run. Whatever happened, no
// temporary or password file is left, no configuration file is half
// written, and (in the ASan build) nothing leaks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace join = vexotest::join;

// The join waits two seconds for SSSD to come up; the fake service manager
// is there at once. The test program's own sleep() (which the library calls
// through the dynamic linker) returns at once, so a sweep over hundreds of
// failed joins stays quick.
extern "C" unsigned int sleep(unsigned int) { return 0; }

namespace {

using browsertest::Host;
using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::WriteFile;

const char *KindName(int kind) {
    switch (kind) {
    case KELBC_FAULT_ALLOC:
        return "allocation";
    case KELBC_FAULT_LIST_APPEND:
        return "list append";
    case KELBC_FAULT_OPEN:
        return "file open";
    default:
        return "process start";
    }
}

const int kKinds[] = {KELBC_FAULT_ALLOC, KELBC_FAULT_LIST_APPEND, KELBC_FAULT_OPEN, KELBC_FAULT_SPAWN};

// The core error each kind of failure reports.
int CoreErrorOf(int kind) {
    return (kind == KELBC_FAULT_ALLOC || kind == KELBC_FAULT_LIST_APPEND) ? KELBC_ERR_ALLOC : KELBC_ERR_OPEN;
}

struct Outcome {
    int rc = 0;
    int err = 0;         // core error right after the failing call
    std::string result;  // what the path produced (compared when it succeeded)
};

Outcome Failed(int rc) { return Outcome{rc, KELBCErrGet(), ""}; }

// Names below dir that start with one of the prefixes.
std::vector<std::string> Leftovers(const std::string &dir, const std::vector<std::string> &prefixes) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        for (const auto &p : prefixes)
            if (n.rfind(p, 0) == 0) found.push_back(dir + "/" + n);
    }
    if (d) closedir(d);
    return found;
}

std::string Joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + " ";
    return s;
}

// Runs `run` once undisturbed, then once for every N with the Nth event of
// `kind` failing, until a run no longer reaches its Nth event. `check` sees
// every run (n, outcome, reference) after the generic expectations.
// `remapped` lists the core errors the path itself sets for a failed step
// (beyond the failure's own code), as its description says.
void Sweep(const char *path, int kind, const std::function<void()> &prepare, const std::function<Outcome()> &run,
           const std::function<void(const std::string &where, const Outcome &)> &check,
           const std::set<int> &remapped = {}) {
    prepare();
    KELBCFaultArm(kind, 0);
    Outcome reference = run();
    const int events = KELBCFaultCount(kind);
    KELBCFaultDisarm();
    ASSERT_EQ(0, reference.rc) << path << ": the undisturbed run succeeds";
    check(std::string(path) + " undisturbed", reference);
    int failures = 0;
    for (int n = 1; n <= events; ++n) {
        prepare();
        KELBCErrSetEx(0, nullptr, 0);
        KELBCFaultArm(kind, n);
        Outcome o = run();
        const int seen = KELBCFaultCount(kind);
        KELBCFaultDisarm();
        std::ostringstream where;
        where << path << ", " << KindName(kind) << " " << n << " of " << events << " fails";
        ASSERT_GE(seen, n) << where.str() << ": the run took another course than the undisturbed one";
        if (o.rc == 0) {
            // The path could do without the failed step: then its result is whole.
            EXPECT_EQ(reference.result, o.result) << where.str() << ": succeeded with another result";
        } else {
            ++failures;
            EXPECT_EQ(-1, o.rc) << where.str();
            EXPECT_TRUE(o.err == CoreErrorOf(kind) || remapped.count(o.err))
                << where.str() << ": core error 0x" << std::hex << o.err;
        }
        check(where.str(), o);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // A sweep in which no failure shows would prove nothing.
    if (events > 0) {
        EXPECT_GT(failures, 0) << path << ": no " << KindName(kind) << " failure is ever reported";
    }
}

// ---- search ------------------------------------------------------------------

std::string EntryText(const VEXOLDAP_RESULT &r) {
    std::string s;
    for (int i = 0; i < VEXOLDAPResultGetAttrCount(&r); ++i) {
        const char *v = nullptr;
        const char *a = VEXOLDAPResultGetAt(&r, i, &v);
        s += std::string(a) + "=" + v + ";";
    }
    return s + "\n";
}

class FaultInjection : public ::testing::Test {
protected:
    static vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }
    void SetUp() override { KELBCFaultDisarm(); }
    void TearDown() override { KELBCFaultDisarm(); }

    static void ExpectNoSearchFiles(const std::string &where) {
        EXPECT_EQ("", Joined(Leftovers("/tmp", {"ldapsearch.", "ldapmodify.", "ldappasswd."}))) << where;
    }
};

TEST_F(FaultInjection, Search) {
    Host host = browsertest::Admin(Ldap());
    auto run = [&] {
        VEXOLDAP_SEARCH_REQUEST req;
        if (VEXOLDAPSearchRequestInit(&req, 1) < 0) return Failed(-1);
        for (const char *a : {"cn", "description", "memberUid"}) {
            if (KELBCSzListPush(&req.plistAttrs, a) < 0) {
                Outcome o = Failed(-1);
                VEXOLDAPSearchRequestFree(&req);
                return o;
            }
        }
        req.szBase = "ou=people";
        req.szFilter = "(|(uid=alice)(uid=jose)(uid=longuser)(uid=st\\2ar))";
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
    for (int kind : kKinds)
        Sweep(
            "search", kind, [] {}, run, [](const std::string &where, const Outcome &) { ExpectNoSearchFiles(where); });
}

TEST_F(FaultInjection, SearchConveniencesAndLookups) {
    Host host = browsertest::Admin(Ldap());
    // The caller's lists are made before the failures are armed.
    std::unique_ptr<browsertest::List> dns, uids, values;
    auto prepare = [&] {
        dns = std::make_unique<browsertest::List>();
        uids = std::make_unique<browsertest::List>();
        values = std::make_unique<browsertest::List>();
    };
    const std::string twouid = Ldap().UserDN("twouid");
    auto run = [&] {
        Outcome o;
        VEXOLDAP_SEARCH_REQUEST req{};
        req.szBase = "ou=people";
        req.szFilter = "(|(uid=alice)(uid=bob)(uid=twouid))";
        if (VEXOLDAPSearchEachValue(&host.h, &req, "uid", &dns->p, &uids->p) < 0) return Failed(-1);
        for (int i = 0; i < dns->p->nItem; ++i)
            o.result += std::string(dns->p->rgszItem[i]) + "|" + uids->p->rgszItem[i] + "\n";
        char dn[1024] = "";
        int n = VEXOLDAPBrowserGetDNByUserUID(&host.h, "st*r", dn, sizeof dn, nullptr);
        if (n < 0) return Failed(-1);
        o.result += std::to_string(n) + " " + dn + "\n";
        VEXOLDAP_SEARCH_REQUEST multi{};
        multi.szBase = twouid.c_str();
        multi.blAbsoluteBase = 1;
        if (VEXOLDAPSearchMultiValue(&host.h, &multi, "uid", &values->p) < 0) return Failed(-1);
        for (const auto &v : values->Items()) o.result += v + ",";
        char uid[256] = "";
        if (VEXOLDAPPosixGetUserUID(&host.h, Ldap().UserDN("alice").c_str(), uid, sizeof uid) < 0) return Failed(-1);
        o.result += std::string(";") + uid;
        return o;
    };
    for (int kind : kKinds)
        Sweep("conveniences", kind, prepare, run,
              [](const std::string &where, const Outcome &) { ExpectNoSearchFiles(where); });
}

TEST_F(FaultInjection, SearchToolThatCannotStart) {
    // The engine starts ldapsearch itself: a tool that cannot be executed.
    vexotest::FakeTool fake("/usr/bin/ldapsearch", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(0, chmod("/usr/bin/ldapsearch", 0644));
    Host host = browsertest::Admin(Ldap());
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAP_RESULT r{};
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(-1, VEXOLDAPSearchInit(&host.h, &req, &r));
    EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet());
    EXPECT_EQ(nullptr, r.pOutput);
    EXPECT_STREQ("", r.szErrFile);
    EXPECT_STREQ("", r.szPwFile);
    VEXOLDAPSearchFree(&req, &r);
    ExpectNoSearchFiles("a tool that cannot start");
}

// ---- modify ------------------------------------------------------------------

TEST_F(FaultInjection, Modify) {
    Host host = browsertest::Admin(Ldap());
    const std::string dn = Ldap().UserDN("dave");
    int counter = 0;
    std::string value;
    auto current = [&] {
        std::string out = Ldap().Search(dn, "(objectClass=*)", {"description"}, "base");
        size_t p = out.find("description:");
        return p == std::string::npos ? std::string() : out.substr(p, out.find('\n', p) - p);
    };
    std::string before;
    auto prepare = [&] {
        value = "Grüße " + std::to_string(++counter);  // not ASCII: written in base64 form
        before = current();
    };
    auto run = [&] {
        VEXOLDAP_LDIF ldif;
        if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return Failed(-1);
        Outcome o;
        if (VEXOLDAPLdifTargetDN(&ldif, dn.c_str()) < 0 || VEXOLDAPLdifChangeType(&ldif, "modify") < 0 ||
            VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", value.c_str()) < 0 ||
            VEXOLDAPLdifAttrReplace(&ldif, "title", "%s", "plain") < 0) {
            o = Failed(-1);
            VEXOLDAPLdifClose(&ldif);
            VEXOLDAPLdifUnlink(&ldif);
            return o;
        }
        if (VEXOLDAPModify(&host.h, &ldif, 0) < 0) return Failed(-1);
        o.result = "changed";
        return o;
    };
    auto check = [&](const std::string &where, const Outcome &o) {
        ExpectNoSearchFiles(where);
        EXPECT_EQ("", Joined(Leftovers("/tmp", {std::to_string(getpid()) + "_"}))) << where << ": LDIF file left";
        std::string now = current();
        if (o.rc == 0) {
            EXPECT_NE(before, now) << where << ": the change is in the directory";
        } else {
            EXPECT_EQ(before, now) << where << ": a failed modify changed the directory";
        }
    };
    for (int kind : kKinds) Sweep("modify", kind, prepare, run, check);
}

// ---- join --------------------------------------------------------------------

struct ConfigFiles {
    std::map<std::string, std::string> content;  // path -> content of the files present
    static ConfigFiles Take() {
        ConfigFiles c;
        for (const char *f : {join::kSssdConf, join::kProfile, join::kNsswitch, join::kSmbConf})
            if (PathExists(f)) c.content[f] = ReadFile(f);
        return c;
    }
};

std::vector<std::string> LinesOf(const std::string &s) { return join::Lines(s); }

std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The switch without "winbind": the join switches winbind off first and,
// as described, goes on when that fails.
std::string WithoutWinbind(std::string text) {
    for (size_t p; (p = text.find(" winbind")) != std::string::npos;) text.erase(p, 8);
    return text;
}

TEST_F(FaultInjection, Join) {
    std::unique_ptr<join::Appliance> app;
    ConfigFiles original, joined;
    bool haveJoined = false;
    auto prepare = [&] {
        app.reset();
        app = std::make_unique<join::Appliance>();
        original = ConfigFiles::Take();
    };
    VEXOLDAP_BIND_INFO info{};
    info.szHost = "dir.corp.test:389";
    info.szBaseDN = "dc=corp,dc=test";
    info.szBindDN = "cn=admin,dc=corp,dc=test";
    info.szBindPW = "bind secret";
    info.szSSL = "start_tls";
    info.nUidMapMin = 10000;
    info.nUidMapMax = 20000;
    info.nGidMapMin = 30000;
    info.nGidMapMax = 40000;
    info.nNestedGroupLevel = 2;
    auto run = [&] {
        if (VEXOLDAPBind(&info) < 0) return Failed(-1);
        Outcome o;
        for (const auto &[path, text] : ConfigFiles::Take().content)
            o.result += path + ":\n" + (path == std::string(join::kNsswitch) ? WithoutWinbind(text) : text);
        return o;
    };
    auto check = [&](const std::string &where, const Outcome &o) {
        ConfigFiles now = ConfigFiles::Take();
        if (!haveJoined) {
            joined = now;
            haveJoined = true;
        }
        // No temporary copy beside any configuration file, no password file in /tmp.
        for (const char *dir : {"/etc/sssd", "/etc/sssd/conf.d", "/etc", "/etc/samba", "/usr/vexo/etc/private"})
            for (const char *base : {"sssd.conf.", "profile.conf.", "nsswitch.conf.", "smb.conf.", "ldap.secret."})
                EXPECT_EQ("", Joined(Leftovers(dir, {base}))) << where;
        ExpectNoSearchFiles(where);
        for (const auto &[path, text] : now.content) {
            const std::string old = original.content.count(path) ? original.content[path] : std::string("\x01");
            const std::string fresh = joined.content.count(path) ? joined.content[path] : std::string("\x01");
            if (text == old || text == fresh) continue;
            EXPECT_TRUE(text.empty() || text.back() == '\n') << where << ": " << path << " ends mid-line";
            if (path == std::string(join::kNsswitch)) {
                // Switched database by database: each line its old database
                // with some of its old modules and SSSD's.
                std::vector<std::string> was = LinesOf(old), is = LinesOf(text);
                ASSERT_EQ(was.size(), is.size()) << where << ": " << path << ":\n" << text;
                for (size_t i = 0; i < is.size(); ++i) {
                    std::vector<std::string> w = Words(was[i]), n = Words(is[i]);
                    ASSERT_FALSE(n.empty()) << where << ": " << path << " line " << i;
                    EXPECT_EQ(w.empty() ? "" : w[0], n[0]) << where << ": " << path << " line " << i;
                    for (size_t k = 1; k < n.size(); ++k)
                        EXPECT_TRUE(n[k] == "sss" || std::find(w.begin(), w.end(), n[k]) != w.end())
                            << where << ": " << path << " line " << i << ": " << is[i];
                }
                continue;
            }
            if (path != std::string(join::kSssdConf)) {
                ADD_FAILURE() << where << ": " << path << " is neither old nor new:\n" << text;
                continue;
            }
            // SSSD's main file is edited in several steps: whole lines of the
            // template, the old or the new file only.
            std::set<std::string> known;
            for (const auto &src : {std::string(join::kTemplateText), old, fresh})
                for (const auto &l : LinesOf(src)) known.insert(l);
            for (const auto &l : LinesOf(text))
                EXPECT_TRUE(known.count(l)) << where << ": " << path << " holds a line of neither: [" << l << "]";
        }
        if (o.rc == 0) {
            // Joined: SSSD answers for every database.
            for (const auto &l : LinesOf(now.content[join::kNsswitch])) {
                auto w = Words(l);
                if (!w.empty() && w[0] != "hosts:" && w[0][0] != '#') {
                    EXPECT_NE(std::find(w.begin(), w.end(), "sss"), w.end()) << where << ": " << l;
                }
            }
        }
        // The secret is there whole or not at all.
        if (PathExists(join::kSecret)) {
            EXPECT_EQ(0600u, join::Mode(join::kSecret)) << where;
            char secret[256] = "";
            EXPECT_EQ(0, VEXOLDAPSecretGet(secret, sizeof secret))
                << where << ": the secret file is there but cannot be read back: [" << ReadFile(join::kSecret) << "]";
            EXPECT_STREQ("bind secret", secret) << where;
        }
    };
    // What the join itself reports for a failed step: a section that cannot
    // be merged or caches that cannot be cleared (0x2A00), a template that
    // cannot be copied (0x0700), a service that cannot be driven (0xD200).
    const std::set<int> remapped = {KELBC_ERR_ATTR, KELBC_ERR_TEMPLATE, KELBC_ERR_SERVICE};
    for (int kind : kKinds) {
        haveJoined = false;
        Sweep("join", kind, prepare, run, check, remapped);
    }
    app.reset();
}

// ---- profile write -------------------------------------------------------------

TEST_F(FaultInjection, ProfileWrite) {
    join::EnsureDefaultsRoot();
    vexotest::MakeDirs("/etc/sssd/conf.d");
    const std::string conf = "[sssd]\ndomains = corp.test\n\n[domain/corp.test]\nid_provider = ldap\n";
    const std::string old = "[domain/corp.test]\nldap_user_name = uid\n";
    KELBSzHash *filters = KELBCSzHashAlloc(16), *maps = KELBCSzHashAlloc(16);
    KELBCSzHashSetValue(&filters, "passwd", "(&(objectClass=posixAccount)(uid=*))");
    KELBCSzHashSetValue(&filters, "group", "(objectClass=posixGroup)");
    KELBCSzHashSetValue(&filters, "shadow", "");
    KELBCSzHashSetValue(&maps, "passwd uid", "sAMAccountName");
    KELBCSzHashSetValue(&maps, "group memberUid", "member");
    std::string fresh;
    auto prepare = [&] {
        WriteFile("/etc/sssd/sssd.conf", conf, 0644);
        WriteFile(join::kProfile, old, 0644);
    };
    auto run = [&] {
        if (VEXOLDAPSSSDProfileSet(join::kProfile, filters, maps) < 0) return Failed(-1);
        Outcome o;
        o.result = ReadFile(join::kProfile);
        return o;
    };
    auto check = [&](const std::string &where, const Outcome &o) {
        std::string now = ReadFile(join::kProfile);
        if (fresh.empty()) fresh = now;
        if (o.rc == 0) {
            EXPECT_EQ(fresh, now) << where;
            EXPECT_EQ(0644u, join::Mode(join::kProfile)) << where;
        } else {
            EXPECT_EQ(old, now) << where << ": a failed write changed the profile";
        }
        EXPECT_EQ("", Joined(Leftovers("/etc/sssd/conf.d", {"profile.conf."}))) << where << ": temporary file left";
    };
    // The copy is made in-process, through the library's system-call table:
    // its failures are swept there (sys_call_faults_whitebox_test,
    // ProfileWrite), with the same checks. No process starts.
    for (int kind : kKinds)
        if (kind != KELBC_FAULT_SPAWN) Sweep("profile write", kind, prepare, run, check);
    KELBCSzHashFree(filters);
    KELBCSzHashFree(maps);
}

}  // namespace
