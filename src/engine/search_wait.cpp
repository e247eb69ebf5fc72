#include "engine/search_wait.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "engine/run_limits.h"
#include "internal/cancel.h"
#include "internal/sys_calls.h"

namespace vexo {

void SetSearchWaitBounds(OutputState *state) {
    if (!state) return;
    state->answerBy = DeadlineIn(OperationTimeoutSeconds());
    state->silenceSeconds = SilenceTimeoutSeconds();
}

bool WaitForOutput(OutputState *state) {
    // The silence bound counts from the start of this wait: the reader only
    // waits once it has used every byte it had.
    const Clock::time_point begun = Clock::now();
    Clock::time_point until = state->deadline;
    int silence = 0;
    if (!state->answered && state->answerBy < until) {
        until = state->answerBy;
        silence = OperationTimeoutSeconds();
    } else if (state->answered && state->silenceSeconds > 0) {
        const Clock::time_point quiet = begun + std::chrono::seconds(state->silenceSeconds);
        if (quiet < until) until = quiet, silence = state->silenceSeconds;
    }
    for (;;) {
        int ms = -1;
        if (until != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 3600 * 1000));
        }
        struct pollfd p = {state->fd, POLLIN, 0};
        const int n = PollOrCancel(&p, ms);
        if (n < 0 && n != kPollCancelled && errno == EINTR) continue;
        if (n == 0 || n == kPollCancelled) {
            // A bound or a cancel request: the tool is ended, the search fails.
            if (state->pid > 0) sys::Kill(state->pid, SIGKILL);
            state->timedOut = true;
            if (n == 0) state->silentFor = silence;
            return false;
        }
        return true;
    }
}

}  // namespace vexo
