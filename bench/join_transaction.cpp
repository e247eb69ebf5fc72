// join_transaction: what a restoring join costs on top of the plain one.
// Both forms take the lock, record the journal (old contents, modes, owners,
// sssd's state) and build each file beside the old one; the restoring form
// adds nothing on success and the putting back on failure. Timed: the
// journal alone (begin and commit), the putting back of an unchanged state,
// and whole joins of both forms (each with the description's fixed 2-second
// wait), against the sandbox's stateful systemctl stand-in.
//
// Target: the journal's cost small next to the 2-second wait (under 1%).
// Run inside the sandbox (it writes the appliance's real paths there):
//   tests/sandbox/run build/bench/bench_join_transaction
#include <benchmark/benchmark.h>

#include <memory>

#include "join/join_txn.h"
#include "support/joined_appliance.h"
#include "support/sandbox_check.h"
#include "unit/join/join_state.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace join = vexotest::join;

namespace {

std::unique_ptr<join::Appliance> g_app;

// A joined appliance: the files a transaction records hold a join's content.
void Joined() {
    if (!g_app) g_app = std::make_unique<join::Appliance>();
    if (VEXOLDAPIsBinded(0)) return;
    VEXOLDAP_BIND_INFO a = joinstate::kA.Info();
    VEXOLDAPBind(&a);
}

void BM_JournalBeginCommit(benchmark::State &state) {
    Joined();
    for (auto _ : state) {
        vexo::join::Transaction txn("join");
        if (!txn.Ok()) state.SkipWithError("the transaction did not start");
        txn.Commit();
    }
}
BENCHMARK(BM_JournalBeginCommit)->Unit(benchmark::kMicrosecond);

void BM_JournalBeginRestore(benchmark::State &state) {
    Joined();
    for (auto _ : state) {
        vexo::join::Transaction txn("join");
        if (!txn.Ok() || txn.Restore() != 0) state.SkipWithError("the state was not put back");
    }
}
BENCHMARK(BM_JournalBeginRestore)->Unit(benchmark::kMicrosecond);

void BM_Join(benchmark::State &state) {
    Joined();
    VEXOLDAP_BIND_INFO a = joinstate::kA.Info();
    const bool restoring = state.range(0) != 0;
    for (auto _ : state) {
        int rc = restoring ? VEXOLDAPBindOrRestore(&a) : VEXOLDAPBind(&a);
        if (rc != 0) state.SkipWithError("the join failed");
    }
    state.SetLabel(restoring ? "VEXOLDAPBindOrRestore" : "VEXOLDAPBind");
}
BENCHMARK(BM_Join)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    vexotest::RequireSandbox("bench_join_transaction");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_app.reset();
    return 0;
}
