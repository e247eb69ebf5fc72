// Facts about the sandbox the test program runs in (tests/sandbox/run).
#pragma once

#include <string>

namespace vexotest {

// File system type mounted at exactly `mount_point` ("overlay", "tmpfs", ...),
// the topmost mount when several are stacked; "" when nothing is mounted there.
std::string MountType(const std::string &mount_point);

// True inside tests/sandbox/run: VEXO_SANDBOX=1, overlays on /etc, /usr and
// /var/lib, tmpfs on /tmp.
bool InSandbox();

// Throws std::runtime_error naming `what` unless InSandbox(): helpers that
// change system paths call it first, so they can never touch the host.
void RequireSandbox(const std::string &what);

}  // namespace vexotest
