// Test seam of the stand-in: the Nth event of a kind fails (kelbc_fault.h).
#include "kelbc_fault.h"

namespace {
// Counts events per kind and per thread and reports when the chosen one is reached: armed with 3,
// the third KELBCFaultHit returns 1 and the others 0.
struct Seam {
    bool active[KELBC_FAULT_KINDS] = {};
    int armed[KELBC_FAULT_KINDS] = {};
    int count[KELBC_FAULT_KINDS] = {};
};
thread_local Seam t_seam;

bool Valid(int nKind) { return nKind >= 0 && nKind < KELBC_FAULT_KINDS; }
}  // namespace

extern "C" void KELBCFaultArm(int nKind, int nNth) {
    if (!Valid(nKind)) return;
    t_seam.active[nKind] = true;
    t_seam.armed[nKind] = nNth > 0 ? nNth : 0;
    t_seam.count[nKind] = 0;
}

extern "C" void KELBCFaultDisarm(void) { t_seam = Seam{}; }

extern "C" int KELBCFaultCount(int nKind) { return Valid(nKind) ? t_seam.count[nKind] : 0; }

extern "C" int KELBCFaultHit(int nKind) {
    if (!Valid(nKind) || !t_seam.active[nKind]) return 0;
    int n = ++t_seam.count[nKind];
    // Armed with 0, a kind is only counted and never hits.
    return t_seam.armed[nKind] != 0 && n == t_seam.armed[nKind];
}
