// idmap: the nslcd numeric ID map against a user store of 100,000 names.
// Lookups per second of a known name and of a new name, from one process and
// from 8 processes at once, and the cost of one known-name call split into
// its lock, the check of the store's identity and the lookup.
//
// Targets: a known name at most 5 microseconds and a new name at most 100 on
// one process; known names from 8 processes at least 5 times one process.
// Run inside the sandbox (it writes the real store and lock file there):
//   tests/sandbox/run build/bench/bench_idmap [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelbc_bdb.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "vexoldap.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStoreNames = 100000;
constexpr int kProcesses = 8;
constexpr char kPrivateDir[] = "/usr/vexo/etc/private";
constexpr char kUidStore[] = "/usr/vexo/etc/private/nslcd.uid.bdb";
constexpr char kLockPath[] = "/run/vexo_nslcd_db.lock";

std::vector<std::string> g_known;       // the names in the store
std::vector<uint32_t> g_knownNumbers;   // their numbers
std::atomic<long> g_newSerial{0};       // names never looked up before

std::string KnownName(int i) { return "uid=user" + std::to_string(i) + ",ou=people,dc=example,dc=com"; }
std::string NewName(long i) { return "uid=new" + std::to_string(i) + ",ou=people,dc=example,dc=com"; }

void Populate() {
    vexotest::RemoveTree(kPrivateDir);
    vexotest::RemoveTree(kLockPath);
    g_known.reserve(kStoreNames);
    for (int i = 0; i < kStoreNames; ++i) {
        g_known.push_back(KnownName(i));
        const uint32_t n = VEXONslcdResolveUidNumber(g_known.back().c_str());
        if (n == 0) {
            std::fprintf(stderr, "populating the store failed at %d\n", i);
            std::exit(1);
        }
        g_knownNumbers.push_back(n);
    }
}

void BM_KnownName(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        const uint32_t n = VEXONslcdResolveUidNumber(g_known[i].c_str());
        if (n != g_knownNumbers[i]) state.SkipWithError("a known name changed its number");
        i = (i + 7919) % g_known.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KnownNumberReverse(benchmark::State &state) {
    size_t i = 0;
    char buf[128];
    for (auto _ : state) {
        if (VEXONslcdResolveRealUid(g_knownNumbers[i], buf, sizeof buf) != 0)
            state.SkipWithError("a known number was not found");
        i = (i + 7919) % g_known.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NewName(benchmark::State &state) {
    for (auto _ : state) {
        const std::string name = NewName(g_newSerial++);
        if (VEXONslcdResolveUidNumber(name.c_str()) == 0) state.SkipWithError("a new name got no number");
    }
    state.SetItemsProcessed(state.iterations());
}

// kProcesses processes, each resolving `calls` names (known or new) at once;
// the wall time of the whole round is the iteration time.
void RunProcesses(benchmark::State &state, bool known) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const long base = g_newSerial.fetch_add(static_cast<long>(kProcesses) * calls);
        int start[2];
        if (::pipe2(start, O_CLOEXEC) != 0) std::abort();
        std::vector<pid_t> pids;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(start[1]);
                char c;
                while (::read(start[0], &c, 1) > 0) {
                }
                int bad = 0;
                for (int k = 0; k < calls; ++k) {
                    if (known) {
                        const size_t i = (static_cast<size_t>(p) * 12347 + static_cast<size_t>(k) * 7919) % g_known.size();
                        bad += VEXONslcdResolveUidNumber(g_known[i].c_str()) != g_knownNumbers[i];
                    } else {
                        bad += VEXONslcdResolveUidNumber(NewName(base + static_cast<long>(p) * calls + k).c_str()) == 0;
                    }
                }
                ::_exit(bad ? 1 : 0);
            }
            pids.push_back(pid);
        }
        ::close(start[0]);
        const auto t0 = Clock::now();
        ::close(start[1]);
        bool failed = false;
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (failed) state.SkipWithError("a worker process saw a wrong number");
    }
    state.SetItemsProcessed(state.iterations() * kProcesses * calls);
}

void BM_KnownName8Processes(benchmark::State &state) { RunProcesses(state, true); }
void BM_NewName8Processes(benchmark::State &state) { RunProcesses(state, false); }

BENCHMARK(BM_KnownName);
BENCHMARK(BM_KnownNumberReverse);
BENCHMARK(BM_NewName);
BENCHMARK(BM_KnownName8Processes)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewName8Processes)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// One known-name call done by hand, step by step, the way the library does it
// with its store and lock descriptor kept open: the shared lock (in-process
// reader lock, flock, the check that the lock file is still the one locked,
// unlock), the check that the store file is still the one open, the lookup.
struct Split {
    double lock = 0, identity = 0, lookup = 0;
};

Split MeasureSplit(int calls) {
    Split total;
    auto us = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    static std::shared_mutex rw;
    const int fd = ::open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    KELBCBdb *db = KELBCBdbOpen(kUidStore, O_RDWR, 0);
    if (fd < 0 || !db) std::abort();
    for (int k = 0; k < calls; ++k) {
        const size_t i = (static_cast<size_t>(k) * 7919) % g_known.size();
        const std::string key = std::to_string(g_knownNumbers[i]);
        struct stat st {};
        const auto t0 = Clock::now();
        rw.lock_shared();
        ::flock(fd, LOCK_SH);
        ::stat(kLockPath, &st);
        const auto t1 = Clock::now();
        ::stat(kUidStore, &st);
        const auto t2 = Clock::now();
        void *pv = nullptr;
        size_t cb = 0;
        KELBCBdbGet(db, key.c_str(), key.size() + 1, &pv, &cb);
        const bool same = pv && cb == g_known[i].size() + 1 && std::memcmp(pv, g_known[i].c_str(), cb) == 0;
        KELBCBdbFree(pv);
        const auto t3 = Clock::now();
        ::flock(fd, LOCK_UN);
        rw.unlock_shared();
        const auto t4 = Clock::now();
        if (!same) std::abort();
        total.lock += us(t0, t1) + us(t3, t4);
        total.identity += us(t1, t2);
        total.lookup += us(t2, t3);
    }
    KELBCBdbClose(db);
    ::close(fd);
    return {total.lock / calls, total.identity / calls, total.lookup / calls};
}

double MeanKnownCall(int calls) {
    const auto t0 = Clock::now();
    for (int k = 0; k < calls; ++k) {
        const size_t i = (static_cast<size_t>(k) * 7919) % g_known.size();
        benchmark::DoNotOptimize(VEXONslcdResolveUidNumber(g_known[i].c_str()));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

// Forks `procs` workers that each run work(p) once all of them are ready
// (their exit status: 0 for success), and returns the seconds from the start
// signal until the last one ended; aborts when one failed.
double TimeWorkers(int procs, const std::function<int(int p)> &work) {
    int start[2];
    if (::pipe2(start, O_CLOEXEC) != 0) std::abort();
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            char c;
            while (::read(start[0], &c, 1) > 0) {
            }
            ::_exit(work(p));
        }
        pids.push_back(pid);
    }
    ::close(start[0]);
    const auto t0 = Clock::now();
    ::close(start[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Known-name lookups per second in total from `procs` processes at once.
double KnownRate(int procs, int calls) {
    const double seconds = TimeWorkers(procs, [&](int p) {
        int bad = 0;
        for (int k = 0; k < calls; ++k) {
            const size_t i = (static_cast<size_t>(p) * 12347 + static_cast<size_t>(k) * 7919) % g_known.size();
            bad += VEXONslcdResolveUidNumber(g_known[i].c_str()) != g_knownNumbers[i];
        }
        return bad ? 1 : 0;
    });
    return procs * calls / seconds;
}

// Shared flock and unlock pairs per second in total from `procs` processes
// at once on one scratch file: the kernel's own ceiling for readers that
// each take the shared lock once per call, whatever the library does.
double FlockRate(int procs, int calls) {
    const char *path = "/run/bench_idmap_flock";
    const int made = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (made < 0) std::abort();
    ::close(made);
    const double seconds = TimeWorkers(procs, [&](int) {
        const int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return 1;
        for (int k = 0; k < calls; ++k) {
            ::flock(fd, LOCK_SH);
            ::flock(fd, LOCK_UN);
        }
        return 0;
    });
    ::unlink(path);
    return procs * calls / seconds;
}

}  // namespace

int main(int argc, char **argv) {
    if (!vexotest::InSandbox()) {
        std::fprintf(stderr, "bench_idmap writes the real nslcd stores: run it through tests/sandbox/run\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    std::printf("filling the user store with %d names...\n", kStoreNames);
    std::fflush(stdout);
    const auto t0 = Clock::now();
    Populate();
    std::printf("filled in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    benchmark::RunSpecifiedBenchmarks();

    // Alternating blocks, median of the block means: the machine's load drifts.
    constexpr int kBlocks = 7, kCalls = 4000;
    std::vector<Split> splits;
    std::vector<double> wholes;
    for (int b = 0; b < kBlocks; ++b) {
        splits.push_back(MeasureSplit(kCalls));
        wholes.push_back(MeanKnownCall(kCalls));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto part = [&](double Split::*m) {
        std::vector<double> v;
        for (const Split &sp : splits) v.push_back(sp.*m);
        return median(v);
    };
    const Split s{part(&Split::lock), part(&Split::identity), part(&Split::lookup)};
    const double mean = median(wholes);
    std::printf("\none known-name call, median of %d blocks of %d calls (microseconds)\n", kBlocks, kCalls);
    std::printf("  %-44s %8.2f\n", "lock (shared: reader lock, flock, file check)", s.lock);
    std::printf("  %-44s %8.2f\n", "store identity check (stat)", s.identity);
    std::printf("  %-44s %8.2f\n", "lookup (get, compare, free)", s.lookup);
    std::printf("  %-44s %8.2f\n", "sum of the steps", s.lock + s.identity + s.lookup);
    std::printf("  %-44s %8.2f  (target <= 5: %s)\n", "whole call through the library", mean,
                mean <= 5 ? "met" : "MISSED");

    // One process against 8, side by side, round by round: the medians of 5.
    auto oneAndEight = [&](const std::function<double(int)> &rate) {
        std::vector<double> one, eight;
        for (int r = 0; r < 5; ++r) {
            one.push_back(rate(1));
            eight.push_back(rate(kProcesses));
        }
        return std::pair{median(one), median(eight)};
    };
    // Readers in parallel.
    const auto [r1, r8] = oneAndEight([](int processes) { return KnownRate(processes, 40000); });
    std::printf("\nknown names, lookups per second in total (median of 5 rounds of 40000 per process)\n");
    std::printf("  %-44s %10.0f\n", "1 process", r1);
    std::printf("  %-44s %10.0f\n", "8 processes at once", r8);
    std::printf("  %-44s %10.2f  (target >= 5: %s)\n", "8 processes / 1 process", r8 / r1, r8 >= 5 * r1 ? "met" : "MISSED");
    // What the kernel allows: every lookup takes the shared flock of the one
    // lock file, so 8 processes can never do more lookups than 8 processes
    // can take and drop that lock.
    const auto [l1, l8] = oneAndEight([](int processes) { return FlockRate(processes, 200000); });
    std::printf("\nshared flock and unlock of one file alone, pairs per second in total (median of 5)\n");
    std::printf("  %-44s %10.0f\n", "1 process", l1);
    std::printf("  %-44s %10.0f\n", "8 processes at once", l8);
    std::printf("  %-44s %10.2f\n", "8 processes' lock pairs / 1 process's lookups", l8 / r1);
    benchmark::Shutdown();
    return mean <= 5 && r8 >= 5 * r1 ? 0 : 1;
}
