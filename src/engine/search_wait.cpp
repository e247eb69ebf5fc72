#include "engine/search_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "engine/run_limits.h"
#include "internal/cancel.h"

namespace vexo {

WaitBounds SearchWaitBounds(int runSeconds) {
    WaitBounds b;
    b.deadline = DeadlineIn(runSeconds);
    b.answerBy = DeadlineIn(OperationTimeoutSeconds());
    b.silenceSeconds = SilenceTimeoutSeconds();
    return b;
}

bool WaitForOutput(int fd, WaitBounds *bounds) {
    // The silence bound counts from the start of this wait: the reader only
    // waits once it has used every byte it had.
    const Clock::time_point begun = Clock::now();
    Clock::time_point until = bounds->deadline;
    int silence = 0;
    if (!bounds->answered && bounds->answerBy < until) {
        until = bounds->answerBy;
        silence = OperationTimeoutSeconds();
    } else if (bounds->answered && bounds->silenceSeconds > 0) {
        const Clock::time_point quiet = begun + std::chrono::seconds(bounds->silenceSeconds);
        if (quiet < until) until = quiet, silence = bounds->silenceSeconds;
    }
    for (;;) {
        int ms = -1;
        if (until != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 3600 * 1000));
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int n = PollOrCancel(&p, ms);
        if (n < 0 && n != kPollCancelled && errno == EINTR) continue;
        if (n == 0 || n == kPollCancelled) {
            // A bound or a cancel request: the search fails, and its end
            // stops the tool.
            bounds->timedOut = true;
            if (n == 0) bounds->silentFor = silence;
            return false;
        }
        return true;
    }
}

}  // namespace vexo
