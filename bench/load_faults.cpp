// load_faults: a short load against a real slapd while one fault at a time
// strikes, and what each fault cost. Run inside the sandbox:
//   tests/sandbox/run build/bench/bench_load_faults [SECONDS_PER_FAULT]
//
// Four caller processes of eight threads each run searches, user reads,
// mail changes (each thread its own user, bound as that user) and ID lookups
// (40 names shared by all). Each fault is injected once or a few times while
// the load runs: slapd killed and restarted, slapd stopped (SIGSTOP) for a few
// seconds, /tmp filled up, a caller process killed (SIGKILL) and started
// again. Afterwards it checks:
//   lost: a mail change that returned 0 is not in the directory (the entry
//         holds an older value than the last success, or one never sent), or
//         an ID name got two numbers, or a number two names;
//   left: files of the OpenLDAP tools or LDIF files in /tmp, or ldapsearch,
//         ldapmodify, ldappasswd processes still running.
// The table prints one line per fault, the errors by kind (operation and
// library error) below it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "support/files.h"
#include "support/replica_pair.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

constexpr int kProcs = 4;
constexpr int kThreads = 8;
constexpr int kSlots = kProcs * kThreads;
constexpr int kIds = 40;
constexpr int kKinds = 64;

enum Op { kSearch, kRead, kMail, kId, kOps };
const char *const kOpNames[kOps] = {"search", "read", "mail", "id"};

// One thread's counters, in memory shared by all caller processes, so that a
// killed caller's record survives it and its replacement goes on from there.
struct Slot {
    std::atomic<uint64_t> calls;
    std::atomic<int64_t> lastOk;   // sequence number of the last mail change that returned 0
    std::atomic<int64_t> lastTry;  // sequence number of the last mail change sent
};

struct Kind {
    std::atomic<int64_t> key;  // (op + 1) << 32 | library error as 32 bits; 0 free
    std::atomic<uint64_t> n;
};

struct Shared {
    std::atomic<int> stop;
    Slot slots[kSlots];
    std::atomic<uint32_t> ids[kIds];  // the first number seen for each name
    std::atomic<uint64_t> idConflicts;
    Kind kinds[kKinds];
};

Shared *g = nullptr;

void CountError(Op op, int code) {
    const int64_t key = static_cast<int64_t>(op + 1) << 32 | static_cast<uint32_t>(code);
    for (auto &k : g->kinds) {
        int64_t cur = k.key.load();
        if (cur == 0 && k.key.compare_exchange_strong(cur, key)) cur = key;
        if (cur == key) {
            k.n.fetch_add(1);
            return;
        }
    }
}

std::string UidOf(int slot) {
    char uid[32];
    std::snprintf(uid, sizeof uid, "user%04d", slot + 1);
    return uid;
}

std::string IdName(int i) { return "uid=shared" + std::to_string(i) + ",ou=people,dc=example,dc=com"; }

std::string MailOf(int slot, int64_t seq) {
    return "s" + std::to_string(slot) + "n" + std::to_string(seq) + "@example.com";
}

// The directory the load runs against: one slapd, or both servers of a
// replica pair (provider first).
struct Target {
    std::string servers, base;
    std::function<std::string(const std::string &)> userDN;
    std::function<std::string(const std::string &)> search;  // the entry's "mail: " line and more
};

Target Of(const vexotest::Slapd &ldap) {
    return {ldap.HostPort(), ldap.BaseDN(), [&ldap](const std::string &uid) { return ldap.UserDN(uid); },
            [&ldap](const std::string &dn) { return ldap.Search(dn, "(objectClass=*)", {"mail"}, "base"); }};
}

void Worker(const Target &ldap, int slot) {
    Slot &s = g->slots[slot];
    const std::string uid = UidOf(slot);
    const std::string dn = ldap.userDN(uid);
    browsertest::Host admin(ldap.servers, ldap.base, vexotest::kAdminDN, vexotest::kAdminPassword);
    browsertest::Host self(ldap.servers, ldap.base, dn.c_str(), vexotest::kUserPassword);
    for (uint64_t round = 0; !g->stop.load(); ++round) {
        char found[1024] = "";
        s.calls.fetch_add(1);
        VEXOLDAPErrSet(0);
        if (VEXOLDAPBrowserGetDNByUserUID(&admin.h, uid.c_str(), found, sizeof found, nullptr) != 1 || dn != found)
            CountError(kSearch, VEXOLDAPErrGet());

        s.calls.fetch_add(1);
        VEXOLDAPErrSet(0);
        VEXO_USER *user = nullptr;
        if (VEXOLDAPBrowserUserGet(&admin.h, dn.c_str(), &user, nullptr, nullptr, nullptr) != 1)
            CountError(kRead, VEXOLDAPErrGet());
        VEXOUserFree(user);

        s.calls.fetch_add(1);
        VEXOLDAPErrSet(0);
        const int64_t seq = s.lastTry.load() + 1;
        s.lastTry.store(seq);
        if (VEXOLDAPSetMail(&self.h, MailOf(slot, seq).c_str()) == 0)
            s.lastOk.store(seq);
        else
            CountError(kMail, VEXOLDAPErrGet());

        s.calls.fetch_add(1);
        VEXOLDAPErrSet(0);
        const int i = static_cast<int>((round + static_cast<uint64_t>(slot)) % kIds);
        const std::string name = IdName(i);
        const uint32_t num = VEXONslcdResolveUidNumber(name.c_str());
        if (num == 0 || num == 4294967295u) {
            CountError(kId, VEXOLDAPErrGet());
            continue;
        }
        uint32_t seen = 0;
        if (!g->ids[i].compare_exchange_strong(seen, num) && seen != num) g->idConflicts.fetch_add(1);
        char back[256] = "";
        if (VEXONslcdResolveRealUid(num, back, sizeof back) != 0 || name != back) {
            if (back[0] != '\0' && name != back)
                g->idConflicts.fetch_add(1);
            else
                CountError(kId, VEXOLDAPErrGet());
        }
    }
}

pid_t StartCaller(const Target &ldap, int p) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(Worker, std::cref(ldap), p * kThreads + t);
    for (auto &th : threads) th.join();
    std::fflush(nullptr);
    _exit(0);
}

// Files the OpenLDAP tools or the library leave in /tmp.
std::vector<std::string> LeftInTmp() {
    std::vector<std::string> found;
    DIR *d = opendir("/tmp");
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        const bool ldif = n.size() > 5 && n.compare(n.size() - 5, 5, ".ldif") == 0;
        if (n.rfind("ldapsearch.", 0) == 0 || n.rfind("ldapmodify.", 0) == 0 || n.rfind("ldappasswd.", 0) == 0 || ldif)
            found.push_back(n);
    }
    if (d) closedir(d);
    return found;
}

std::vector<std::string> StrayTools() {
    std::vector<std::string> found;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char comm[64] = "";
        std::string path = std::string("/proc/") + e->d_name + "/comm";
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = '\0';
        std::fclose(f);
        const std::string c = comm;
        if (c == "ldapsearch" || c == "ldapmodify" || c == "ldappasswd") found.push_back(c + "[" + e->d_name + "]");
    }
    if (d) closedir(d);
    return found;
}

std::string Mail(const Target &ldap, const std::string &dn) {
    const std::string out = ldap.search(dn);
    size_t p = out.find("\nmail: ");
    return p == std::string::npos ? "" : out.substr(p + 7, out.find('\n', p + 1) - p - 7);
}

void Sleep(double s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(s * 1000));
    while (std::chrono::steady_clock::now() < until) usleep(50000);
}

struct Row {
    std::string fault;
    uint64_t calls = 0, errors = 0, lost = 0, left = 0;
    std::string kinds, details;
};

Row RunFault(const Target &ldap, const std::string &fault, double seconds,
             const std::function<void(std::vector<pid_t> &)> &inject) {
    g->stop.store(0);
    for (auto &s : g->slots) s.calls.store(0);
    for (auto &k : g->kinds) {
        k.key.store(0);
        k.n.store(0);
    }
    const uint64_t conflictsBefore = g->idConflicts.load();
    std::vector<pid_t> callers;
    for (int p = 0; p < kProcs; ++p) callers.push_back(StartCaller(ldap, p));
    const auto t0 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "%s: load running\n", fault.c_str());
    Sleep(seconds / 4);
    inject(callers);
    const double rest = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "%s: injected, %.1f s of load left\n", fault.c_str(), rest);
    if (rest > 0) Sleep(rest);
    std::fprintf(stderr, "%s: injected, stopping the callers\n", fault.c_str());
    g->stop.store(1);
    for (pid_t pid : callers) waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "%s: callers done\n", fault.c_str());
    Sleep(1);  // tools of a killed caller finish on their own

    Row row;
    row.fault = fault;
    for (auto &s : g->slots) row.calls += s.calls.load();
    std::map<std::string, uint64_t> kinds;
    for (auto &k : g->kinds) {
        const int64_t key = k.key.load();
        if (key == 0) continue;
        row.errors += k.n.load();
        const int code = static_cast<int>(static_cast<uint32_t>(key & 0xffffffff));
        kinds[std::string(kOpNames[(key >> 32) - 1]) + "/" + std::to_string(code)] += k.n.load();
    }
    for (const auto &[k, n] : kinds) row.kinds += k + ":" + std::to_string(n) + " ";

    // Nothing lost: each thread's entry holds its last successful mail change
    // or a later one (sent, but its answer lost with the fault).
    for (int i = 0; i < kSlots; ++i) {
        const Slot &s = g->slots[i];
        const int64_t ok = s.lastOk.load(), tried = s.lastTry.load();
        if (ok == 0) continue;
        const std::string mail = Mail(ldap, ldap.userDN(UidOf(i)));
        const std::string prefix = "s" + std::to_string(i) + "n";
        int64_t seq = -1;
        if (mail.rfind(prefix, 0) == 0) seq = std::atoll(mail.c_str() + prefix.size());
        if (seq < ok || seq > tried) {
            ++row.lost;
            row.details += "  lost: " + UidOf(i) + " holds [" + mail + "], last success " + std::to_string(ok) +
                           ", last sent " + std::to_string(tried) + "\n";
        }
    }
    const uint64_t conflicts = g->idConflicts.load() - conflictsBefore;
    if (conflicts) {
        row.lost += conflicts;
        row.details += "  lost: " + std::to_string(conflicts) + " ID lookups gave another number or name\n";
    }
    std::map<uint32_t, int> owners;
    for (int i = 0; i < kIds; ++i) {
        const uint32_t n = g->ids[i].load();
        if (n == 0) continue;
        auto [it, fresh] = owners.emplace(n, i);
        if (!fresh) {
            ++row.lost;
            row.details += "  lost: number " + std::to_string(n) + " given to shared" + std::to_string(it->second) +
                           " and shared" + std::to_string(i) + "\n";
        }
    }

    // Nothing left.
    for (const auto &f : LeftInTmp()) {
        ++row.left;
        row.details += "  left: /tmp/" + f + "\n";
    }
    for (const auto &p : StrayTools()) {
        ++row.left;
        row.details += "  left: process " + p + "\n";
    }
    return row;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 15;
    vexotest::MakeDirs("/usr/vexo/etc/private");
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    g = new (mem) Shared();
    vexotest::Slapd ldap;
    const Target one = Of(ldap);

    std::vector<Row> rows;
    rows.push_back(RunFault(one, "none", seconds, [](std::vector<pid_t> &) {}));
    rows.push_back(RunFault(one, "slapd restart (2x)", seconds, [&](std::vector<pid_t> &) {
        ldap.Restart();
        Sleep(seconds / 4);
        ldap.Restart();
    }));
    rows.push_back(RunFault(one, "slapd SIGSTOP 3 s (2x)", seconds, [&](std::vector<pid_t> &) {
        for (int i = 0; i < 2; ++i) {
            kill(ldap.Pid(), SIGSTOP);
            Sleep(3);
            kill(ldap.Pid(), SIGCONT);
            Sleep(1);
        }
    }));
    rows.push_back(RunFault(one, "full /tmp 4 s", seconds, [&](std::vector<pid_t> &) {
        // The sandbox's /tmp is a tmpfs as large as half the memory: shrink
        // it to what it holds now plus a little, fill that, and give the
        // size back afterwards.
        struct statvfs st {};
        statvfs("/tmp", &st);
        const unsigned long long total = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
        const unsigned long long used = static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * st.f_frsize;
        const std::string small = "size=" + std::to_string(used + (16ull << 20));
        const std::string large = "size=" + std::to_string(total);
        if (mount(nullptr, "/tmp", nullptr, MS_REMOUNT, small.c_str()) != 0)
            std::fprintf(stderr, "cannot shrink /tmp: %s\n", std::strerror(errno));
        const char *fill = "/tmp/load_faults.fill";
        int fd = open(fill, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        static char block[1 << 20];
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        std::fprintf(stderr, "/tmp full: %s\n", fd >= 0 ? "yes" : std::strerror(errno));
        while (fd >= 0 && write(fd, block, 512) > 0) {  // the last bytes too
        }
        Sleep(4);
        if (fd >= 0) close(fd);
        unlink(fill);
        mount(nullptr, "/tmp", nullptr, MS_REMOUNT, large.c_str());
    }));
    rows.push_back(RunFault(one, "caller SIGKILL (2x)", seconds, [&](std::vector<pid_t> &callers) {
        for (int p = 0; p < 2; ++p) {
            kill(callers[p], SIGKILL);
            waitpid(callers[p], nullptr, 0);
            callers[p] = StartCaller(one, p);
            Sleep(seconds / 6);
        }
    }));

    ldap.Stop();
    {
        // Provider kill: the callers name the provider first, the consumer
        // second; the provider is stopped for a while and started again.
        // Mail changes cannot be made meanwhile (the consumer refers them to
        // the provider); what returned 0 must be on the provider afterwards.
        vexotest::SlapdOptions o = vexotest::ReplicaPair::DefaultOptions();
        o.users = kSlots;
        vexotest::ReplicaPair pair(o);
        for (auto &s : g->slots) {
            s.lastOk.store(0);
            s.lastTry.store(0);
        }
        const Target both{
            pair.Provider().HostPort() + "," + pair.Consumer().HostPort(), pair.BaseDN(),
            [&pair](const std::string &uid) { return pair.UserDN(uid); },
            [&pair](const std::string &dn) { return pair.Provider().Search(dn, "(objectClass=*)", {"mail"}, "base"); }};
        rows.push_back(RunFault(both, "provider kill 4 s", seconds, [&](std::vector<pid_t> &) {
            pair.StopProvider();
            Sleep(4);
            pair.StartProvider();
        }));
    }

    std::printf("\n%-24s | %8s | %7s | %5s | %5s\n", "fault", "calls", "errors", "lost", "left");
    std::printf("%s\n", std::string(24 + 8 + 7 + 5 + 5 + 12, '-').c_str());
    int bad = 0;
    for (const auto &r : rows) {
        std::printf("%-24s | %8llu | %7llu | %5llu | %5llu\n", r.fault.c_str(),
                    static_cast<unsigned long long>(r.calls), static_cast<unsigned long long>(r.errors),
                    static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.left));
        if (!r.kinds.empty()) std::printf("  errors (op/library error:count): %s\n", r.kinds.c_str());
        std::printf("%s", r.details.c_str());
        bad += r.lost != 0 || r.left != 0;
    }
    return bad ? 1 : 0;
}
