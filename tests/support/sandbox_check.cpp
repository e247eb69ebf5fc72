/*
 * Recognises the test sandbox by an environment variable together with the mounts the kernel
 * reports, so that setting the variable alone does not let system-changing helpers run.
 */
#include "support/sandbox_check.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/files.h"

namespace vexotest {

std::string MountType(const std::string &mount_point) {
    // /proc/self/mountinfo: "id parent major:minor root mount-point options [tags] - fstype source ..."
    std::istringstream in(ReadFile("/proc/self/mountinfo"));
    std::string line, type;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f, point;
        for (int i = 0; i < 5 && fields >> f; ++i) {
            if (i == 4) point = f;
        }
        if (point != mount_point) continue;
        // The number of tags varies from line to line, so the lone "-" has to be found; the file
        // system type is the field after it.
        while (fields >> f && f != "-") {
        }
        if (fields >> f) type = f;  // later lines are mounted on top of earlier ones
    }
    return type;
}

bool InSandbox() {
    const char *flag = std::getenv("VEXO_SANDBOX");
    return flag != nullptr && std::strcmp(flag, "1") == 0 && MountType("/etc") == "overlay" &&
           MountType("/usr") == "overlay" && MountType("/var/lib") == "overlay" && MountType("/tmp") == "tmpfs";
}

void RequireSandbox(const std::string &what) {
    if (!InSandbox()) {
        throw std::runtime_error(what + " changes system files and runs only inside tests/sandbox/run");
    }
}

}  // namespace vexotest
