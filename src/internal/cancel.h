// Stopping every tool run of the process at once (VEXOLDAPCancel), from a
// signal handler if need be. A request raises a flag and makes a pipe
// readable; every wait of the library for a child's output or end polls that
// pipe beside its own descriptor, so a request that lands at any moment,
// also just before a wait begins, ends the wait at once. The request stays
// until ClearCancel, and no new child starts meanwhile.
#pragma once

#include <poll.h>

namespace vexo {

// Async-signal-safe.
void RequestCancel() noexcept;
void ClearCancel() noexcept;
bool CancelRequested() noexcept;

// What PollOrCancel returns when a cancel request ended the wait.
inline constexpr int kPollCancelled = -2;

// poll(2) on one descriptor and the cancel pipe: >0 when fd is ready, 0 at
// the timeout (ms, -1 for none), -1 on failure (errno; EINTR included) and
// kPollCancelled when the run is to stop. p->revents holds fd's events.
int PollOrCancel(struct pollfd *p, int ms);

}  // namespace vexo
