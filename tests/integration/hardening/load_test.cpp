// Load: 16 threads at once, each running 500 rounds of a search, a modify
// and ID lookups against the slapd fixture. Every call succeeds; the
// library error and the core error of each thread are its own (a thread's
// deliberate failures never show in another thread); the ID map gives every
// identifier one number, whichever thread asked; and afterwards /tmp holds
// no file of the library.
//
// The ASan and ThreadSanitizer builds run fewer rounds: the same
// interleavings, in a time that suits a test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_error.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_SLOW_BUILD 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXO_SLOW_BUILD 1
#endif
#endif

namespace {

constexpr int kThreads = 16;
#ifdef VEXO_SLOW_BUILD
constexpr int kRounds = 150;
#else
constexpr int kRounds = 500;
#endif
constexpr int kFailEvery = 50;  // a deliberate failure every so many rounds
constexpr int kIds = 40;        // identifiers shared by all threads

// Files the library makes in /tmp.
std::vector<std::string> LibraryFilesInTmp() {
    std::vector<std::string> found;
    const std::string ldifPrefix = std::to_string(getpid()) + "_";
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.rfind("ldapsearch.", 0) == 0 || n.rfind("ldapmodify.", 0) == 0 || n.rfind("ldappasswd.", 0) == 0 ||
            n.rfind(ldifPrefix, 0) == 0)
            found.push_back(n);
    }
    if (d) closedir(d);
    return found;
}

std::string Description(const vexotest::Slapd &ldap, const std::string &dn) {
    std::string out = ldap.Search(dn, "(objectClass=*)", {"description"}, "base");
    size_t p = out.find("description: ");
    return p == std::string::npos ? "" : out.substr(p + 13, out.find('\n', p) - p - 13);
}

struct ThreadReport {
    std::vector<std::string> failures;
    std::map<std::string, uint32_t> ids;
};

void Worker(int t, const vexotest::Slapd &ldap, std::barrier<> &start, ThreadReport &report) {
    auto fail = [&](const std::string &what) {
        if (report.failures.size() < 20) report.failures.push_back("thread " + std::to_string(t) + ": " + what);
    };
    browsertest::Host host = browsertest::Admin(ldap);
    char uid[32];
    std::snprintf(uid, sizeof uid, "user%04d", t + 1);
    const std::string dn = ldap.UserDN(uid);
    // This thread's own marks in both error channels.
    const int ownLibError = 70000 + t;
    const int ownCoreError = 0x7000 + t;
    VEXOLDAPErrSet(ownLibError);
    KELBCErrSetEx(ownCoreError, "load", t);
    start.arrive_and_wait();

    for (int round = 0; round < kRounds; ++round) {
        const std::string where = " (round " + std::to_string(round) + ")";
        // A search: the thread's user by its UID.
        char found[1024] = "";
        int n = VEXOLDAPBrowserGetDNByUserUID(&host.h, uid, found, sizeof found, nullptr);
        if (n != 1 || dn != found) fail("search gave " + std::to_string(n) + " [" + found + "]" + where);

        // A modify of the thread's own entry.
        VEXOLDAP_LDIF ldif;
        const std::string value = "thread " + std::to_string(t) + " round " + std::to_string(round);
        if (VEXOLDAPLdifInit(&ldif, nullptr) != 0 || VEXOLDAPLdifTargetDN(&ldif, dn.c_str()) != 0 ||
            VEXOLDAPLdifChangeType(&ldif, "modify") != 0 ||
            VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", value.c_str()) != 0 ||
            VEXOLDAPModify(&host.h, &ldif, 0) != 0)
            fail("modify failed, library error " + std::to_string(VEXOLDAPErrGet()) + where);

        // ID lookups: a name of this round, shared with the other threads.
        const std::string id = "uid=shared" + std::to_string((round + t) % kIds) + ",ou=people,dc=example,dc=com";
        uint32_t num = VEXONslcdResolveUidNumber(id.c_str());
        if (num == 0 || num == 4294967295u) fail("no number for " + id + where);
        auto [it, fresh] = report.ids.emplace(id, num);
        if (!fresh && it->second != num) fail("another number for " + id + where);
        char back[256] = "";
        if (VEXONslcdResolveRealUid(num, back, sizeof back) != 0 || id != back)
            fail("number " + std::to_string(num) + " resolves to [" + back + "]" + where);

        // Nothing of another thread in this one's error state.
        if (VEXOLDAPErrGet() != ownLibError)
            fail("library error " + std::to_string(VEXOLDAPErrGet()) + " after successful calls" + where);
        // The core error may hold what the core left inside a successful
        // call (a key not yet in the ID store, say), never another thread's mark.
        const int core = KELBCErrGet();
        if (core != ownCoreError && core >= 0x7000 && core < 0x7000 + kThreads)
            fail("core error of thread " + std::to_string(core - 0x7000) + where);

        if (round % kFailEvery == kFailEvery - 1) {
            // A failure of this thread's own: a base that does not exist (32).
            VEXOLDAP_SEARCH_REQUEST req{};
            req.szBase = "ou=missing";
            VEXOLDAP_RESULT r{};
            int rc = VEXOLDAPSearchInit(&host.h, &req, &r);
            while (rc == 0 && (rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
            }
            VEXOLDAPSearchFree(&req, &r);
            if (rc != -1 || VEXOLDAPErrGet() != 32) fail("missing base gave " + std::to_string(rc) + where);
            VEXOLDAPErrSet(ownLibError);
        }
        KELBCErrSetEx(ownCoreError, "load", t);
    }
    if (Description(ldap, dn) != "thread " + std::to_string(t) + " round " + std::to_string(kRounds - 1))
        fail("the last modify is not in the directory: [" + Description(ldap, dn) + "]");
}

TEST(Load, SixteenThreadsOfSearchesModifiesAndIdLookups) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    vexotest::MakeDirs("/usr/vexo/etc/private");
    std::barrier<> start(kThreads);
    std::vector<ThreadReport> reports(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(Worker, t, std::cref(ldap), std::ref(start), std::ref(reports[t]));
    for (auto &th : threads) th.join();

    std::map<std::string, uint32_t> numbers;
    std::map<uint32_t, std::string> owners;
    for (const auto &r : reports) {
        for (const auto &f : r.failures) ADD_FAILURE() << f;
        for (const auto &[id, num] : r.ids) {
            auto [it, fresh] = numbers.emplace(id, num);
            EXPECT_EQ(it->second, num) << id << " got two numbers in two threads";
            auto [ot, ofresh] = owners.emplace(num, id);
            EXPECT_EQ(ot->second, id) << num << " was given to two identifiers";
        }
    }
    EXPECT_EQ(static_cast<size_t>(kIds), numbers.size());
    std::string left;
    for (const auto &n : LibraryFilesInTmp()) left += n + " ";
    EXPECT_EQ("", left) << "library files left in /tmp";
}

}  // namespace
