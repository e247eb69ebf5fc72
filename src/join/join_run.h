// Carrying out a plan (join_plan.h) for real, inside the one transaction of
// the join, leave or reset that made it.
#pragma once

#include "join/join_plan.h"
#include "join/join_txn.h"

namespace vexo::join {

// Carries the plan's steps out in order; txn holds the join lock. A step
// that fails (and whose result is examined) logs its line, sets its core
// error and ends its part: the part's later steps are skipped, except the
// closing ones (Settle, PluginAfter), which always run and see the part's
// result. blRestore: a failed main part puts back what txn recorded.
// blFailed: the main part has failed before its first step, so that only
// the closing steps run. The main part's result: 0, or -1.
int RunPlan(const Plan &plan, Transaction &txn, bool blRestore, bool blFailed = false);

}  // namespace vexo::join
