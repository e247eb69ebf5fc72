// The library's own allocations failing: this test program replaces the
// global operator new, and for the search, conveniences, modify, profile and
// configuration paths the Nth allocation made on behalf of libvexoldap's
// code throws std::bad_alloc, for every N (or, on long paths, every Nth of
// them) up to the last. No exception may come out of a library call; each
// run fails with the allocation error 0x0200 or succeeds with exactly the
// undisturbed result; no temporary file is left and, in the ASan build,
// nothing leaks. (The core stand-in's allocations are swept by
// fault_injection_test through the core's own seam.)
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "kelbc_hash.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

thread_local bool t_active = false;
thread_local bool t_inHook = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;

const void *LibraryBase() {
    // The library's own copy of one of its functions (the address taken in
    // this program may be a stub of the program's).
    static const void *base = [] {
        void *lib = dlopen("libvexoldap.so.7", RTLD_LAZY | RTLD_NOLOAD);
        void *fn = lib ? dlsym(lib, "VEXOLDAPSearchInit") : nullptr;
        Dl_info info{};
        return fn && dladdr(fn, &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

const void *ProgramBase() {
    static const void *base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void *>(&LibraryBase), &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

// True when the nearest caller that is either libvexoldap or this program
// is libvexoldap: the allocation is made for the library (directly or in
// the standard library on its behalf), not for this program's helpers.
bool ForTheLibrary() {
    void *frames[32];
    int n = backtrace(frames, 32);
    // The innermost frames are the unwinder's (libasan's too in that build),
    // then this hook's own, in this program; the caller comes after them.
    int phase = 0;
    for (int i = 0; i < n; ++i) {
        Dl_info info{};
        if (!dladdr(frames[i], &info)) continue;
        const bool program = info.dli_fbase == ProgramBase();
        if (phase == 0) {
            if (program) phase = 1;
            continue;
        }
        if (phase == 1) {
            if (program) continue;
            phase = 2;
        }
        if (info.dli_fbase == LibraryBase()) return true;
        if (program) return false;
    }
    return false;
}

bool ShouldFail() {
    if (!t_active || t_inHook) return false;
    t_inHook = true;
    bool mine = ForTheLibrary();
    t_inHook = false;
    return mine && ++t_count == t_failAt;
}

void *Allocate(std::size_t n) {
    if (ShouldFail()) throw std::bad_alloc();
    void *p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void *operator new(std::size_t n) { return Allocate(n); }
void *operator new[](std::size_t n) { return Allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using browsertest::Host;

struct Outcome {
    int rc = 0;
    int err = 0;
    std::string result;
    std::string escaped;  // an exception that came out of a library call
};

Outcome Failed() { return Outcome{-1, KELBCErrGet(), "", ""}; }

std::string LibraryFilesInTmp() {
    std::string found;
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.rfind("ldapsearch.", 0) == 0 || n.rfind("ldapmodify.", 0) == 0 ||
            n.rfind(std::to_string(getpid()) + "_", 0) == 0)
            found += n + " ";
    }
    if (d) closedir(d);
    return found;
}

Outcome Guarded(const std::function<Outcome()> &run) {
    try {
        return run();
    } catch (const std::exception &e) {
        t_active = false;
        return Outcome{-1, 0, "", e.what()};
    } catch (...) {
        t_active = false;
        return Outcome{-1, 0, "", "unknown exception"};
    }
}

// Sweeps the allocations of `run`: at most about kMaxRuns runs per path.
constexpr long kMaxRuns = 250;

// `remapped`: core errors the path reports for a failed step by its own rule
// (a tool that cannot be started is 0x0900, whatever stopped it; a section
// that cannot be merged is 0x2A00).
void Sweep(const char *path, const std::set<int> &remapped, const std::function<void()> &prepare,
           const std::function<Outcome()> &run,
           const std::function<void(const std::string &, const Outcome &)> &check = {}) {
    prepare();
    t_count = 0;
    t_failAt = 0;
    t_active = true;
    Outcome reference = Guarded(run);
    t_active = false;
    const long allocations = t_count;
    ASSERT_EQ(0, reference.rc) << path << ": the undisturbed run succeeds " << reference.escaped;
    ASSERT_GT(allocations, 0) << path << ": the library allocates nothing?";
    const long step = allocations / kMaxRuns + 1;
    int failures = 0;
    for (long n = 1; n <= allocations; n += step) {
        prepare();
        KELBCErrSetEx(0, nullptr, 0);
        t_count = 0;
        t_failAt = n;
        t_active = true;
        Outcome o = Guarded(run);
        t_active = false;
        const std::string where =
            std::string(path) + ", allocation " + std::to_string(n) + " of " + std::to_string(allocations) + " fails";
        EXPECT_EQ("", o.escaped) << where << ": an exception came out of the library";
        if (o.rc == 0) {
            EXPECT_EQ(reference.result, o.result) << where << ": succeeded with another result";
        } else if (o.escaped.empty()) {
            ++failures;
            EXPECT_EQ(-1, o.rc) << where;
            EXPECT_TRUE(o.err == KELBC_ERR_ALLOC || remapped.count(o.err))
                << where << ": core error 0x" << std::hex << o.err;
        }
        const std::string left = LibraryFilesInTmp();
        EXPECT_EQ("", left) << where;
        if (!left.empty()) {  // one leftover must not show in every later run
            std::istringstream names(left);
            for (std::string n; names >> n;) ::unlink(("/tmp/" + n).c_str());
        }
        if (check) check(where, o);
    }
    EXPECT_GT(failures, 0) << path << ": no allocation failure is ever reported";
}

class AllocationFailure : public ::testing::Test {
protected:
    static vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }
    void TearDown() override { t_active = false; }
};

TEST_F(AllocationFailure, Search) {
    Host host = browsertest::Admin(Ldap());
    Sweep(
        "search", {KELBC_ERR_OPEN}, [] {},
        [&] {
            VEXOLDAP_SEARCH_REQUEST req;
            if (VEXOLDAPSearchRequestInit(&req, 1) < 0) return Failed();
            for (const char *a : {"cn", "description", "memberUid"}) KELBCSzListPush(&req.plistAttrs, a);
            req.szBase = "ou=people";
            req.szFilter = "(|(uid=alice)(uid=jose)(uid=longuser))";
            VEXOLDAP_RESULT r{};
            Outcome o;
            if (VEXOLDAPSearchInit(&host.h, &req, &r) < 0) {
                o = Failed();
            } else {
                int rc;
                while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
                    for (int i = 0; i < VEXOLDAPResultGetAttrCount(&r); ++i) {
                        const char *v = nullptr;
                        const char *a = VEXOLDAPResultGetAt(&r, i, &v);
                        o.result += std::string(a) + "=" + v + ";";
                    }
                }
                if (rc < 0) o = Failed();
            }
            VEXOLDAPSearchFree(&req, &r);
            return o;
        });
}

TEST_F(AllocationFailure, ConveniencesAndLookups) {
    Host host = browsertest::Admin(Ldap());
    std::unique_ptr<browsertest::List> dns, uids, groups;
    const std::string alice = Ldap().UserDN("alice");
    Sweep(
        "conveniences", {KELBC_ERR_OPEN},
        [&] {
            dns = std::make_unique<browsertest::List>();
            uids = std::make_unique<browsertest::List>();
            groups = std::make_unique<browsertest::List>();
        },
        [&] {
            Outcome o;
            VEXOLDAP_SEARCH_REQUEST req{};
            req.szBase = "ou=people";
            req.szFilter = "(|(uid=alice)(uid=bob))";
            if (VEXOLDAPSearchEachValue(&host.h, &req, "uid", &dns->p, &uids->p) < 0) return Failed();
            for (const auto &d : dns->Items()) o.result += d + "\n";
            char dn[1024] = "";
            if (VEXOLDAPBrowserGetDNByUserUID(&host.h, "st*r", dn, sizeof dn, nullptr) != 1) return Failed();
            o.result += dn;
            if (VEXOLDAPBrowserGroupEnumByUserDN(&host.h, alice.c_str(), &groups->p, nullptr) < 0) return Failed();
            for (const auto &g : groups->Items()) o.result += "," + g;
            return o;
        });
}

TEST_F(AllocationFailure, Modify) {
    Host host = browsertest::Admin(Ldap());
    const std::string dn = Ldap().UserDN("dave");
    int counter = 0;
    std::string value;
    Sweep(
        "modify", {KELBC_ERR_OPEN}, [&] { value = "Grüße " + std::to_string(++counter); },
        [&] {
            VEXOLDAP_LDIF ldif;
            if (VEXOLDAPLdifInit(&ldif, nullptr) < 0) return Failed();
            if (VEXOLDAPLdifTargetDN(&ldif, dn.c_str()) < 0 || VEXOLDAPLdifChangeType(&ldif, "modify") < 0 ||
                VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", value.c_str()) < 0) {
                Outcome o = Failed();
                VEXOLDAPLdifClose(&ldif);
                VEXOLDAPLdifUnlink(&ldif);
                return o;
            }
            if (VEXOLDAPModify(&host.h, &ldif, 0) < 0) return Failed();
            return Outcome{0, 0, "changed", ""};
        });
}

TEST_F(AllocationFailure, ProfilesAndConfiguration) {
    const std::string dir = vexotest::MakeTempDir("alloc-fail.", "/run");
    const std::string nslcd = dir + "/nslcd.conf", sssd = dir + "/profile.conf", conf = dir + "/edit.conf";
    vexotest::WriteFile(nslcd, "filter passwd (objectClass=posixAccount)\nmap passwd uid sAMAccountName\n");
    vexotest::WriteFile(sssd, "[domain/x]\nldap_user_object_class = user\nldap_group_member = member\n");
    const std::string before = "uri ldap://old\n[sec]\na = 1\n";
    Sweep(
        "profiles and configuration", {KELBC_ERR_ATTR}, [&] { vexotest::WriteFile(conf, before, 0644); },
        [&] {
            Outcome o;
            KELBSzHash *f = KELBCSzHashAlloc(16), *m = KELBCSzHashAlloc(16);
            int rc = VEXOLDAPNslcdProfileGet(nslcd.c_str(), &f, &m);
            if (rc == 0) rc = VEXOLDAPSSSDProfileGet(sssd.c_str(), &f, &m);
            if (rc == 0) rc = VEXOLDAPConfSetOne(conf.c_str(), nullptr, "uri", "ldap://new", 0);
            if (rc == 0) rc = VEXOLDAPConfSectionSetOne(conf.c_str(), nullptr, "sec", "b", "2", nullptr, 0);
            if (rc < 0) o = Failed();
            if (rc == 0) {
                o.result = std::string(KELBCSzHashGetValue(f, "passwd")) + KELBCSzHashGetValue(m, "group memberUid") +
                           vexotest::ReadFile(conf);
            }
            KELBCSzHashFree(f);
            KELBCSzHashFree(m);
            return o;
        },
        [&](const std::string &where, const Outcome &) {
            std::string others;
            DIR *d = opendir(dir.c_str());
            while (dirent *e = d ? readdir(d) : nullptr) {
                std::string n = e->d_name;
                if (n != "." && n != ".." && n != "nslcd.conf" && n != "profile.conf" && n != "edit.conf") {
                    others += n + " ";
                    ::unlink((dir + "/" + n).c_str());  // one leftover must not show in every later run
                }
            }
            if (d) closedir(d);
            EXPECT_EQ("", others) << where << ": temporary copy left";
        });
    vexotest::RemoveTree(dir);
}

}  // namespace
