// The wait of a search's reader for more of the tool's output, bounded by
// the run's deadline, the bound on the server's first answer and the bound
// on its silence (engine/run_limits.h), and ended at once by a cancel
// request (internal/cancel.h).
#pragma once

#include "internal/child_process.h"

namespace vexo {

// Sets the silence bounds of a search just started (its first answer
// within the operation limit, then silences of at most the silence limit).
void SetSearchWaitBounds(OutputState *state);

// Waits until the output descriptor has bytes (or its end). False when a
// bound or a cancel request ended the wait: the tool is killed and the
// state says timedOut (and silentFor when a silence bound ended it).
bool WaitForOutput(OutputState *state);

}  // namespace vexo
