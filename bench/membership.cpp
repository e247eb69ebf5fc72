// Users outside a group: VEXOLDAPBrowserUserEnumNotInGroupDN for a group of
// 5,000 members in directories of 10,000 and 100,000 users, and its list
// difference step (KELBCSzListSub) alone on the same data.
//
// Run inside the sandbox (it starts its own slapd servers):
//   tests/sandbox/run build/bench/bench_membership
// After the benchmarks the program measures the difference step once more
// at both sizes, prints the ratio and exits 1 when the step grows by more
// than 15 times for 10 times the users (a linear step gives about 10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelbc_list.h"
#include "support/ldif_data.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"

namespace {

constexpr int kMembers = 5000;
constexpr char kGroupCN[] = "bench5000";

// A directory of `users` generated users and a group listing kMembers of
// them, spread over the whole range.
vexotest::Slapd &Directory(int users) {
    static std::map<int, std::unique_ptr<vexotest::Slapd>> servers;
    auto &slot = servers[users];
    if (!slot) {
        vexotest::SlapdOptions options;
        options.users = users;
        std::string ldif = "dn: cn=" + std::string(kGroupCN) + ",ou=groups," + vexotest::kBaseDN +
                           "\nobjectClass: posixGroup\ncn: " + kGroupCN + "\ngidNumber: 9999\n";
        const int step = users / kMembers;
        for (int n = step; n <= users; n += step) ldif += "memberUid: " + vexotest::GeneratedUid(n) + "\n";
        options.extra_ldif = ldif;
        slot = std::make_unique<vexotest::Slapd>(options);
    }
    return *slot;
}

struct Host {
    VEXOLDAP_HOST h{};
    explicit Host(const vexotest::Slapd &ldap) {
        VEXOLDAPHostInit(&h);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_URI, ldap.HostPort().c_str());
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BASE_DN, ldap.BaseDN().c_str());
        // The administrator is not held to the server's size limit.
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BIND_DN, vexotest::kAdminDN);
        VEXOLDAPHostSet(&h, LDAP_HOST_ATTR_BIND_PW, vexotest::kAdminPassword);
    }
    ~Host() { VEXOLDAPHostFree(&h); }
};

std::string GroupDN(const vexotest::Slapd &ldap) { return "cn=" + std::string(kGroupCN) + "," + ldap.GroupsDN(); }

void BM_UserEnumNotInGroupDN(benchmark::State &state) {
    const int users = static_cast<int>(state.range(0));
    vexotest::Slapd &ldap = Directory(users);
    Host host(ldap);
    const std::string group = GroupDN(ldap);
    int remaining = 0;
    for (auto _ : state) {
        KELBSzList *list = KELBCSzListAlloc(1024);
        if (VEXOLDAPBrowserUserEnumNotInGroupDN(&host.h, group.c_str(), &list) != 0) {
            state.SkipWithError("VEXOLDAPBrowserUserEnumNotInGroupDN failed");
        }
        remaining = list->nItem;
        KELBCSzListFree(list);
    }
    state.counters["users_left"] = remaining;
}
BENCHMARK(BM_UserEnumNotInGroupDN)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The inputs of the difference step as the call sees them: every user's UID
// and the group's members, read from the directory.
struct StepInput {
    std::vector<std::string> uids, members;
};

const StepInput &Input(int users) {
    static std::map<int, StepInput> inputs;
    auto it = inputs.find(users);
    if (it != inputs.end()) return it->second;
    vexotest::Slapd &ldap = Directory(users);
    Host host(ldap);
    KELBSzList *all = KELBCSzListAlloc(1024);
    KELBSzList *members = KELBCSzListAlloc(1024);
    VEXOLDAPBrowserUserEnumAll(&host.h, nullptr, &all);
    VEXOLDAPBrowserUserEnumByGroupDN(&host.h, GroupDN(ldap).c_str(), &members);
    StepInput in;
    for (int i = 0; i < all->nItem; ++i) in.uids.emplace_back(all->rgszItem[i]);
    for (int i = 0; i < members->nItem; ++i) in.members.emplace_back(members->rgszItem[i]);
    KELBCSzListFree(all);
    KELBCSzListFree(members);
    return inputs[users] = std::move(in);
}

KELBSzList *ToList(const std::vector<std::string> &items) {
    KELBSzList *list = KELBCSzListAlloc(static_cast<int>(items.size()) + 1);
    for (const auto &s : items) KELBCSzListPush(&list, s.c_str());
    return list;
}

// One timed difference step, in seconds.
double TimeStep(const StepInput &in) {
    KELBSzList *list = ToList(in.uids);
    KELBSzList *sub = ToList(in.members);
    const auto start = std::chrono::steady_clock::now();
    KELBSzList *done = KELBCSzListSub(list, sub, 0);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(done);
    KELBCSzListFree(list);
    KELBCSzListFree(sub);
    return std::chrono::duration<double>(end - start).count();
}

void BM_ListDifferenceStep(benchmark::State &state) {
    const StepInput &in = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) state.SetIterationTime(TimeStep(in));
    state.counters["users"] = static_cast<double>(in.uids.size());
    state.counters["members"] = static_cast<double>(in.members.size());
}
BENCHMARK(BM_ListDifferenceStep)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

double MedianStep(int users) {
    const StepInput &in = Input(users);
    std::vector<double> t;
    for (int i = 0; i < 21; ++i) t.push_back(TimeStep(in));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double small = MedianStep(10000);
    const double large = MedianStep(100000);
    const double ratio = large / small;
    std::printf("difference step (median of 21): 10000 users %.3f ms, 100000 users %.3f ms, ratio %.2f (limit 15)\n",
                small * 1e3, large * 1e3, ratio);
    return ratio <= 15.0 ? 0 : 1;
}
