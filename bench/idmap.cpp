// idmap: the nslcd numeric ID map against a user store of 100,000 names.
// Lookups per second of a known name and of a new name, from one process and
// from 8 processes at once, and what one call costs: a name this process
// knows (answered from its memory of the store, without the lock), a name it
// meets for the first time (the store, under the shared lock) and a new name
// (assigned under the exclusive lock), beside the ceiling of the lock itself.
//
// Targets, side by side in one run: a known name at most 1.5 microseconds on
// one process; known names from 8 processes at least 6 times one process; a
// new name at most 15 microseconds. Run inside the sandbox (it writes the
// real store and lock file there):
//   tests/sandbox/run build/bench/bench_idmap [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

std::vector<std::string> g_known;      // the names in the store
std::vector<uint32_t> g_knownNumbers;  // their numbers
std::atomic<long> g_newSerial{0};      // names never looked up before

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
                        const size_t i =
                            (static_cast<size_t>(p) * 12347 + static_cast<size_t>(k) * 7919) % g_known.size();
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

// The steps of one known-name call the way the library takes them: the check
// that the store path still names the file remembered (lstat), and the
// lookup in the process's memory. Beside them, what the kernel's lock costs
// one call that must go to the store (a shared flock and its release).
struct Split {
    double identity = 0, flock = 0;
};

Split MeasureSplit(int calls) {
    auto us = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    const int fd = ::open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) std::abort();
    struct stat st {};
    const auto t0 = Clock::now();
    for (int k = 0; k < calls; ++k) ::lstat(kUidStore, &st);
    const auto t1 = Clock::now();
    for (int k = 0; k < calls; ++k) {
        ::flock(fd, LOCK_SH);
        ::flock(fd, LOCK_UN);
    }
    const auto t2 = Clock::now();
    ::close(fd);
    return {us(t0, t1) / calls, us(t1, t2) / calls};
}

double MeanKnownCall(int calls) {
    const auto t0 = Clock::now();
    for (int k = 0; k < calls; ++k) {
        const size_t i = (static_cast<size_t>(k) * 7919) % g_known.size();
        benchmark::DoNotOptimize(VEXONslcdResolveUidNumber(g_known[i].c_str()));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

double MeanNewCall(int calls) {
    const long base = g_newSerial.fetch_add(calls);
    const auto t0 = Clock::now();
    for (int k = 0; k < calls; ++k)
        if (VEXONslcdResolveUidNumber(NewName(base + k).c_str()) == 0) std::abort();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

double TimeWorkers(
    int procs, const std::function<int(int p)> &work, const std::function<void(int p)> &prepare = [](int) {});

// A name met for the first time by this process, but already in the store:
// a fresh child process looks `calls` known names up once each.
double MeanFirstLookup(int calls) {
    const double seconds = TimeWorkers(1, [&](int) {
        int bad = 0;
        for (int k = 0; k < calls; ++k) {
            const size_t i = (static_cast<size_t>(k) * 7919) % g_known.size();
            bad += VEXONslcdResolveUidNumber(g_known[i].c_str()) != g_knownNumbers[i];
        }
        return bad ? 1 : 0;
    });
    return seconds * 1e6 / calls;
}

// Forks `procs` workers that each run work(p) once all of them are ready
// (their exit status: 0 for success), and returns the seconds from the start
// signal until the last one ended; aborts when one failed.
double TimeWorkers(int procs, const std::function<int(int p)> &work, const std::function<void(int p)> &prepare) {
    int start[2], ready[2];
    if (::pipe2(start, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            ::close(ready[0]);
            prepare(p);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            ::close(ready[1]);
            char c;
            while (::read(start[0], &c, 1) > 0) {
            }
            ::_exit(work(p));
        }
        pids.push_back(pid);
    }
    ::close(start[0]);
    ::close(ready[1]);
    char c;
    for (int p = 0; p < procs; ++p)
        if (::read(ready[0], &c, 1) != 1) std::abort();  // every worker prepared
    ::close(ready[0]);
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
// `warm`: each process has looked its names up once before the clock starts
// (they are known to it, as nslcd's are after its first lookups); otherwise
// every lookup is the process's first of that name and goes to the store.
double KnownRate(int procs, int calls, bool warm) {
    auto index = [](int p, int k) {
        return (static_cast<size_t>(p) * 12347 + static_cast<size_t>(k) * 7919) % g_known.size();
    };
    const double seconds = TimeWorkers(
        procs,
        [&](int p) {
            int bad = 0;
            for (int k = 0; k < calls; ++k) {
                const size_t i = index(p, k);
                bad += VEXONslcdResolveUidNumber(g_known[i].c_str()) != g_knownNumbers[i];
            }
            return bad ? 1 : 0;
        },
        [&](int p) {
            if (!warm) return;
            for (int k = 0; k < calls; ++k) VEXONslcdResolveUidNumber(g_known[index(p, k)].c_str());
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

// lstat calls of the store path per second in total from `procs` processes
// at once: the ceiling of the identity check every known-name call makes.
double IdentityRate(int procs, int calls) {
    const double seconds = TimeWorkers(procs, [&](int) {
        struct stat st {};
        for (int k = 0; k < calls; ++k)
            if (::lstat(kUidStore, &st) != 0) return 1;
        return 0;
    });
    return procs * calls / seconds;
}

}  // namespace

int main(int argc, char **argv) {
    if (!vexotest::InSandbox()) {
        std::fprintf(stderr, "bench_idmap writes the real nslcd stores: run it through tests/sandbox/run\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    // The sandbox's /usr is an overlay, and every path lookup through it
    // costs several times one on a plain file system, which is where the
    // appliance keeps its private directory: the store sits on a tmpfs of
    // its own here (the lstat ceiling below is that path's).
    vexotest::MakeDirs("/usr/vexo");
    if (::mount("bench-idmap", "/usr/vexo", "tmpfs", 0, "mode=0755") != 0)
        std::printf("(no tmpfs over /usr/vexo: %s; the store stays on the sandbox's overlay)\n", std::strerror(errno));
    std::printf("filling the user store with %d names...\n", kStoreNames);
    std::fflush(stdout);
    const auto t0 = Clock::now();
    Populate();
    std::printf("filled in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    benchmark::RunSpecifiedBenchmarks();

    // Alternating blocks, median of the block means: the machine's load drifts.
    constexpr int kBlocks = 7, kCalls = 4000;
    std::vector<double> identities, flocks, wholes, firsts, news;
    for (int b = 0; b < kBlocks; ++b) {
        const Split sp = MeasureSplit(kCalls);
        identities.push_back(sp.identity);
        flocks.push_back(sp.flock);
        wholes.push_back(MeanKnownCall(kCalls));
        firsts.push_back(MeanFirstLookup(kCalls));
        news.push_back(MeanNewCall(kCalls / 4));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double known = median(wholes), fresh = median(news);
    std::printf("\none call, median of %d blocks (microseconds)\n", kBlocks);
    std::printf("  %-50s %8.2f\n", "store identity check (lstat)", median(identities));
    std::printf("  %-50s %8.2f  (target <= 1.5: %s)\n", "known name (from the process's memory)", known,
                known <= 1.5 ? "met" : "MISSED");
    std::printf("  %-50s %8.2f\n", "name new to the process, in the store", median(firsts));
    std::printf("  %-50s %8.2f  (target <= 15: %s)\n", "new name (assigned)", fresh, fresh <= 15 ? "met" : "MISSED");
    std::printf("  %-50s %8.2f\n", "the shared flock alone (taken and released)", median(flocks));

    // One process against 8, side by side, round by round: the medians of 5.
    auto oneAndEight = [&](const std::function<double(int)> &rate) {
        std::vector<double> one, eight;
        for (int r = 0; r < 5; ++r) {
            one.push_back(rate(1));
            eight.push_back(rate(kProcesses));
        }
        return std::pair{median(one), median(eight)};
    };
    // Readers in parallel: names the processes know, then names they meet
    // for the first time (through the store and its lock).
    const auto [r1, r8] = oneAndEight([](int processes) { return KnownRate(processes, 40000, true); });
    const auto [c1, c8] = oneAndEight([](int processes) { return KnownRate(processes, 10000, false); });
    std::printf("\nknown names, lookups per second in total (median of 5 rounds)\n");
    std::printf("  %-50s %10.0f\n", "known to the process: 1 process", r1);
    std::printf("  %-50s %10.0f\n", "known to the process: 8 processes at once", r8);
    std::printf("  %-50s %10.2f  (target >= 6: %s)\n", "8 processes / 1 process", r8 / r1,
                r8 >= 6 * r1 ? "met" : "MISSED");
    std::printf("  %-50s %10.0f\n", "first lookup in the process: 1 process", c1);
    std::printf("  %-50s %10.0f\n", "first lookup in the process: 8 processes", c8);
    // What the kernel allows a call that takes the shared flock of the one
    // lock file: 8 processes can never do more such calls than 8 processes
    // can take and drop that lock. Known names no longer take it.
    const auto [l1, l8] = oneAndEight([](int processes) { return FlockRate(processes, 200000); });
    std::printf("\nshared flock and unlock of one file alone, pairs per second in total (median of 5)\n");
    std::printf("  %-50s %10.0f\n", "1 process", l1);
    std::printf("  %-50s %10.0f\n", "8 processes at once", l8);
    std::printf("  %-50s %10.2f\n", "8 processes' known-name lookups / lock ceiling", r8 / l8);
    const auto [i1, i8] = oneAndEight([](int processes) { return IdentityRate(processes, 200000); });
    std::printf("\nlstat of the store path alone (the identity check), calls per second in total (median of 5)\n");
    std::printf("  %-50s %10.0f\n", "1 process", i1);
    std::printf("  %-50s %10.0f\n", "8 processes at once", i8);
    std::printf("  %-50s %10.2f\n", "8 processes / 1 process", i8 / i1);
    const bool met = known <= 1.5 && r8 >= 6 * r1 && fresh <= 15;
    benchmark::Shutdown();
    return met ? 0 : 1;
}
