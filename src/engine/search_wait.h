// The wait of a search's reader for more of the tool's output, bounded by
// the run's deadline, the bound on the server's first answer and the bound
// on its silence (engine/run_limits.h), and ended at once by a cancel
// request (internal/cancel.h).
#pragma once

#include "internal/child_process.h"

namespace vexo {

// The bounds of one run of ldapsearch and what became of them.
struct WaitBounds {
    Clock::time_point deadline = Clock::time_point::max();  // the whole run's
    // The first byte (or the end) must come by answerBy, and later bytes
    // within silenceSeconds of the wait's start.
    Clock::time_point answerBy = Clock::time_point::max();
    int silenceSeconds = 0;
    bool answered = false;  // a byte or the end came
    bool timedOut = false;  // a bound or a cancel request ended a wait
    int silentFor = 0;      // >0: a silence bound of that many seconds ended it
};

// The bounds of a run that starts now and may take runSeconds in all: its
// first answer within the operation limit, then silences of at most the
// silence limit.
WaitBounds SearchWaitBounds(int runSeconds);

// Waits until the descriptor fd has bytes (or its end). False when a bound
// or a cancel request ended the wait: the bounds then say timedOut (and
// silentFor when a silence bound ended it), and the run is to be ended; the
// tool is not stopped here.
bool WaitForOutput(int fd, WaitBounds *bounds);

}  // namespace vexo
