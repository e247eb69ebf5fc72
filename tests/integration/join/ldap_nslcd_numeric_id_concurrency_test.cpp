// The nslcd ID map under real contention: 16 processes with 4 threads each
// resolve the same 2,000 identifiers at once, in their own orders, into empty
// user and group stores. Afterwards every identifier has one number, no
// number has two identifiers, and every thread of every process saw the same
// number for the same identifier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/files.h"
#include "support/sandbox_check.h"
#include "vexoldap.h"

namespace {

constexpr int kProcesses = 16;
constexpr int kThreads = 4;
constexpr size_t kNames = 2000;
constexpr size_t kCollisionPairs = 4;
constexpr char kPrivateDir[] = "/usr/vexo/etc/private";

uint32_t Candidate(const std::string &id) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int cb = 0;
    EVP_Digest(id.data(), id.size(), d, &cb, EVP_md5(), nullptr);
    uint32_t h = 0;
    for (unsigned i = 0; i < cb; ++i) h = h * 131u + d[i];
    return h & 0x7FFFFFFFu;
}

struct NameSet {
    std::vector<std::string> names;
    std::vector<std::pair<size_t, size_t>> pairs;  // indexes of colliding identifiers
};

// 2,000 identifiers: a few pairs that collide on their first candidate
// (searched for), the rest plain member names.
NameSet MakeNames() {
    NameSet s;
    std::unordered_map<uint32_t, std::string> seen;
    seen.reserve(1 << 20);
    for (int i = 0; s.pairs.size() < kCollisionPairs && i < 2000000; ++i) {
        std::string id = "uid=" + std::to_string(i) + ",ou=people";
        auto [it, fresh] = seen.emplace(Candidate(id), id);
        if (fresh) continue;
        s.pairs.emplace_back(s.names.size(), s.names.size() + 1);
        s.names.push_back(it->second);
        s.names.push_back(id);
    }
    for (size_t i = 0; s.names.size() < kNames; ++i) s.names.push_back("member" + std::to_string(i));
    return s;
}

struct Seen {
    uint32_t uid = 0, gid = 0;
    bool operator==(const Seen &) const = default;
};

// One worker process: waits on the start pipe, runs its threads, writes what
// they saw ("uid gid" per identifier) to `out` and exits 0, or 2 when its
// own threads disagreed or a lookup failed.
[[noreturn]] void Worker(int proc, int startFd, const std::vector<std::string> &names, const std::string &out) {
    char c;
    while (::read(startFd, &c, 1) > 0) {
    }
    std::vector<std::vector<Seen>> seen(kThreads, std::vector<Seen>(names.size()));
    std::barrier go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<size_t> order(names.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::mt19937 rng(static_cast<unsigned>(proc * kThreads + t + 1));
            std::shuffle(order.begin(), order.end(), rng);
            const bool groupsFirst = (proc + t) % 2 == 1;
            go.arrive_and_wait();
            for (size_t i : order) {
                Seen &s = seen[t][i];
                if (groupsFirst) s.gid = VEXONslcdResolveGidNumber(names[i].c_str());
                s.uid = VEXONslcdResolveUidNumber(names[i].c_str());
                if (!groupsFirst) s.gid = VEXONslcdResolveGidNumber(names[i].c_str());
            }
        });
    }
    for (auto &th : threads) th.join();
    int rc = 0;
    for (int t = 1; t < kThreads; ++t)
        if (seen[t] != seen[0]) rc = 2;
    for (const Seen &s : seen[0])
        if (s.uid == 0 || s.gid == 0) rc = 2;
    FILE *f = std::fopen(out.c_str(), "w");
    if (!f) ::_exit(3);
    for (const Seen &s : seen[0]) std::fprintf(f, "%u %u\n", s.uid, s.gid);
    if (std::fclose(f) != 0) rc = 3;
    ::_exit(rc);
}

std::string NameOf(bool group, uint32_t n) {
    char buf[128] = "";
    const int rc = group ? VEXONslcdResolveRealGid(n, buf, sizeof buf) : VEXONslcdResolveRealUid(n, buf, sizeof buf);
    return rc == 0 ? buf : "<none>";
}

TEST(NslcdConcurrency, SixteenProcessesWithFourThreadsAgreeOnEveryNumber) {
    vexotest::RequireSandbox("the nslcd concurrency test");
    vexotest::RemoveTree(kPrivateDir);
    vexotest::RemoveTree("/run/vexo_nslcd_db.lock");
    const NameSet set = MakeNames();
    ASSERT_EQ(kCollisionPairs, set.pairs.size());
    ASSERT_EQ(kNames, set.names.size());
    std::unordered_map<uint32_t, int> firstCandidates;
    for (const auto &n : set.names) ++firstCandidates[Candidate(n)];

    const std::string dir = vexotest::MakeTempDir("nslcd-concurrency");
    int start[2];
    ASSERT_EQ(0, ::pipe2(start, O_CLOEXEC));
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            Worker(p, start[0], set.names, dir + "/" + std::to_string(p));
        }
        pids.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // every worker starts now
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "worker " << pid << " ended with status " << status << " (2: its threads disagreed)";
    }

    std::vector<Seen> reference;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream in(dir + "/" + std::to_string(p));
        std::vector<Seen> seen;
        Seen s;
        while (in >> s.uid >> s.gid) seen.push_back(s);
        ASSERT_EQ(kNames, seen.size()) << "worker " << p;
        if (p == 0) reference = seen;
        EXPECT_TRUE(seen == reference) << "worker " << p << " saw other numbers than worker 0";
    }
    vexotest::RemoveTree(dir);

    for (bool group : {false, true}) {
        std::set<uint32_t> numbers;
        for (size_t i = 0; i < kNames; ++i) {
            const uint32_t n = group ? reference[i].gid : reference[i].uid;
            EXPECT_NE(0u, n);
            EXPECT_NE(4294967295u, n);
            EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " handed out twice";
            EXPECT_EQ(set.names[i], NameOf(group, n));
            // Every number the probe passed is held by another identifier.
            for (uint32_t k = Candidate(set.names[i]); k != n; ++k) {
                const std::string holder = NameOf(group, k);
                EXPECT_NE("<none>", holder) << set.names[i] << " passed the free number " << k;
                EXPECT_NE(set.names[i], holder);
            }
        }
        // The colliding pairs share their candidate and the one after it.
        for (auto [a, b] : set.pairs) {
            const uint32_t s = Candidate(set.names[a]);
            if (firstCandidates.count(s + 1)) continue;  // a third identifier in the way
            const uint32_t na = group ? reference[a].gid : reference[a].uid;
            const uint32_t nb = group ? reference[b].gid : reference[b].uid;
            EXPECT_EQ((std::set<uint32_t>{s, s + 1}), (std::set<uint32_t>{na, nb})) << set.names[a];
        }
    }
    // Each created record was handed to the caller that created it and every
    // caller reported its numbers, so agreeing reports with distinct,
    // reverse-resolvable numbers leave exactly one record per identifier.
}

}  // namespace
