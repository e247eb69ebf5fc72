// Running out of memory while a search's output is read is a failure of the
// search, never the normal end of the output and never a cut entry handed
// out as a whole one. This program replaces the global operator new; armed
// in one thread around VEXOLDAPSearchGetNext, it refuses requests above a
// size, or every request once the thread has been given a number of bytes,
// while entries with large base64 values are read. Each read then either
// delivers exactly the entry an undisturbed search delivers, or fails with
// the allocation error (core 0x0200); the end (0) comes only after every
// entry. After the search is freed no tool is left running and no file of
// the search is left in /tmp (the ASan build also checks that nothing leaks).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "kelbc_base64.h"
#include "kelbc_error.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

// The arming of the calling thread: requests of at least t_refuseFrom bytes
// fail, and so does every request once t_budget bytes were handed out.
thread_local bool t_armed = false;
thread_local std::size_t t_refuseFrom = 0;
thread_local std::size_t t_budget = 0;
thread_local std::size_t t_given = 0;
thread_local long t_refused = 0;

bool Refuse(std::size_t n) {
    if (!t_armed) return false;
    if ((t_refuseFrom && n >= t_refuseFrom) || t_given + n > t_budget) {
        ++t_refused;
        return true;
    }
    t_given += n;
    return false;
}

void *Allocate(std::size_t n) {
    if (Refuse(n)) throw std::bad_alloc();
    void *p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void *operator new(std::size_t n) { return Allocate(n); }
void *operator new[](std::size_t n) { return Allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (Refuse(n)) return nullptr;
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    if (Refuse(n)) return nullptr;
    return std::malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kEntries = 4;
constexpr std::size_t kValueBytes = 96 * 1024;  // 128 KiB of base64 text in the output

// Entry i's description: a control byte makes ldapsearch print it in base64.
std::string Value(int i) {
    std::string v(kValueBytes, static_cast<char>('a' + i));
    v[kValueBytes / 2] = '\x01';
    return v;
}

std::string Base64(const std::string &bytes) {
    char *text = KELBCBase64SzEncodeOneLine(bytes.data(), bytes.size());
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

vexotest::Slapd &Ldap() {
    static vexotest::Slapd *ldap = [] {
        auto *s = new vexotest::Slapd();
        std::string ldif = "dn: ou=big," + s->BaseDN() + "\nobjectClass: organizationalUnit\nou: big\n\n";
        for (int i = 0; i < kEntries; ++i)
            ldif += "dn: cn=big-" + std::to_string(i) + ",ou=big," + s->BaseDN() +
                    "\nobjectClass: applicationProcess\ncn: big-" + std::to_string(i) +
                    "\ndescription:: " + Base64(Value(i)) + "\n\n";
        s->Apply(ldif, true);
        return s;
    }();
    return *ldap;
}

struct Entry {
    std::string dn, cn, description;
    bool operator==(const Entry &) const = default;
};

// ldapsearch children of this process that are still there.
int ToolsLeft() {
    int n = 0;
    const std::string self = std::to_string(getpid());
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(ldapsearch)") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) ++n;
    }
    if (d) closedir(d);
    return n;
}

std::string SearchFilesInTmp() {
    std::string found;
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n.rfind("ldapsearch.", 0) == 0) found += n + " ";
    }
    if (d) closedir(d);
    return found;
}

// How the reads of one search went.
struct Reading {
    std::vector<Entry> entries;  // delivered (1)
    int last = 0;                // the result that ended the reading: 0 or -1
    int coreError = 0;           // with -1
    long refused = 0;            // requests the hook refused
};

// One search of the big entries, operator new armed around each read.
Reading Read(std::size_t refuseFrom, std::size_t budget) {
    browsertest::Host host = browsertest::Admin(Ldap());
    const std::string base = "ou=big," + Ldap().BaseDN();
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    EXPECT_EQ(0, VEXOLDAPSearchRequestInit(&request, 1));
    request.szBase = base.c_str();
    request.blAbsoluteBase = 1;
    request.szScope = "one";
    request.szFilter = "(objectClass=applicationProcess)";
    for (const char *a : {"cn", "description"}) KELBCSzListPush(&request.plistAttrs, a);
    Reading out;
    EXPECT_EQ(0, VEXOLDAPSearchInit(&host.h, &request, &result));
    t_refuseFrom = refuseFrom;
    t_budget = budget;
    t_given = 0;
    t_refused = 0;
    for (;;) {
        KELBCErrSetEx(0, "", 0);
        t_armed = true;
        const int rc = VEXOLDAPSearchGetNext(&request, &result);
        t_armed = false;
        if (rc != 1) {
            out.last = rc;
            out.coreError = KELBCErrGet();
            break;
        }
        Entry e;
        const char *dn = VEXOLDAPResultGetFirst(&result, "dn");
        const char *cn = VEXOLDAPResultGetFirst(&result, "cn");
        const char *description = VEXOLDAPResultGetFirst(&result, "description");
        e.dn = dn ? dn : "(none)";
        e.cn = cn ? cn : "(none)";
        e.description = description ? description : "(none)";
        out.entries.push_back(e);
    }
    out.refused = t_refused;
    VEXOLDAPSearchFree(&request, &result);
    return out;
}

// What one undisturbed search delivers.
const Reading &Reference() {
    static const Reading reference = Read(0, static_cast<std::size_t>(-1));
    return reference;
}

void ExpectSound(const std::string &where, const Reading &r) {
    const std::vector<Entry> &all = Reference().entries;
    ASSERT_LE(r.entries.size(), all.size()) << where;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        // Compared by parts: a failure message must not print 96 KiB.
        EXPECT_EQ(r.entries[i].dn, all[i].dn) << where << ", entry " << i;
        EXPECT_TRUE(r.entries[i] == all[i])
            << where << ", entry " << i << " is not delivered whole (" << r.entries[i].description.size() << " of "
            << all[i].description.size() << " bytes of its value)";
    }
    if (r.refused > 0) {
        EXPECT_EQ(-1, r.last) << where << ": a refused allocation ended the reading as the end of the output";
        EXPECT_EQ(KELBC_ERR_ALLOC, r.coreError) << where << ": core error 0x" << std::hex << r.coreError;
    } else {
        EXPECT_EQ(0, r.last) << where;
        EXPECT_EQ(r.entries.size(), all.size()) << where;
    }
    EXPECT_EQ(0, ToolsLeft()) << where << ": a tool is still running after the search was freed";
    EXPECT_EQ("", SearchFilesInTmp()) << where;
}

TEST(ReaderAllocation, UndisturbedSearchDeliversEveryLargeEntry) {
    const Reading &r = Reference();
    ASSERT_EQ(0, r.last);
    ASSERT_EQ(static_cast<size_t>(kEntries), r.entries.size());
    for (int i = 0; i < kEntries; ++i) {
        EXPECT_EQ(r.entries[i].cn, "big-" + std::to_string(i));
        EXPECT_TRUE(r.entries[i].description == Value(i)) << "entry " << i;
    }
}

TEST(ReaderAllocation, LargeRequestRefusedFailsTheRead) {
    // Above the reader's buffer and below the decoded value; below the reader's buffer too.
    for (std::size_t from : {std::size_t(100 * 1024), std::size_t(32 * 1024), std::size_t(1024)}) {
        const std::string where = "requests from " + std::to_string(from) + " bytes refused";
        const Reading r = Read(from, static_cast<std::size_t>(-1));
        EXPECT_GT(r.refused, 0) << where << ": nothing that large was asked for";
        EXPECT_TRUE(r.entries.empty()) << where;
        ExpectSound(where, r);
    }
}

TEST(ReaderAllocation, MemoryRunningOutMidOutputFailsTheRead) {
    // Every request fails once the thread was given `budget` bytes: from
    // the first read on, through each entry, up to a budget that suffices.
    bool sufficed = false;
    int failedMidway = 0;
    for (std::size_t budget = 0; !sufficed && budget < (64u << 20); budget = budget * 3 / 2 + 4096) {
        const std::string where = "a budget of " + std::to_string(budget) + " bytes";
        const Reading r = Read(0, budget);
        ExpectSound(where, r);
        if (r.refused == 0) sufficed = true;
        if (r.last == -1 && !r.entries.empty()) ++failedMidway;
    }
    EXPECT_TRUE(sufficed) << "no budget let the search finish";
    EXPECT_GT(failedMidway, 0) << "no budget ran out after an entry was delivered";
}

}  // namespace
