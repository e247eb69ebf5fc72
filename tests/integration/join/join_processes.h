// Library calls in processes of their own for the join tests: the test
// program runs itself as the child ("joinA", "joinB" or "leave" in
// VEXO_JOIN_CHILD), optionally under strace killing it at its Kth rename.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/process.h"
#include "support/syslog_capture.h"
#include "unit/join/join_state.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace joinproc {

using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;

using vexotest::PathExists;
using vexotest::ReadFile;
using vexotest::Syslog;
using vexotest::WriteFile;

inline constexpr const char *kJournal = "/usr/vexo/etc/private/vexoldap_journal/journal";
inline constexpr const char *kChildVar = "VEXO_JOIN_CHILD";

inline std::string SelfExe() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) return {};
    path[n] = '\0';
    return path;
}

// The child side: one call of the library in a process of its own, run by
// the join tests through their own program ("joinA", "joinB" or "leave").
TEST(JoinChild, Run) {
    const char *what = std::getenv(kChildVar);
    if (!what) GTEST_SKIP() << "runs only as the child of the other tests of this program";
    vexotest::join::EnsureDefaultsRoot();
    std::string w = what;
    int rc = -1;
    if (w == "joinA" || w == "joinB") {
        VEXOLDAP_BIND_INFO info = (w == "joinA" ? joinstate::kA : joinstate::kB).Info();
        rc = VEXOLDAPBind(&info);
    } else if (w == "leave") {
        rc = VEXOLDAPUnBind();
    }
    std::_Exit(rc == 0 ? 0 : 1);
}

class JoinProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<vexotest::join::Appliance>();
        ::unlink(kJournal);
        exe_ = SelfExe();
        ASSERT_FALSE(exe_.empty());
    }
    void TearDown() override { app_.reset(); }
    joinstate::State Take() const { return joinstate::Take(app_->systemctl); }
    void Put(const joinstate::State &s) {
        for (const auto &[path, f] : s.files) {
            ::unlink(path.c_str());
            if (f.exists) {
                WriteFile(path, f.content, f.mode);
                ::chmod(path.c_str(), f.mode);
            }
        }
        app_->systemctl.SetActive("sssd", s.sssdActive);
        std::string enabled = std::string(vexotest::join::kSystemctlDir) + "/enabled/sssd";
        if (s.sssdEnabled) {
            WriteFile(enabled, "");
        } else {
            ::unlink(enabled.c_str());
        }
    }
    // The child for `what`, optionally under strace killing it at its Kth rename.
    std::vector<std::string> ChildArgv(const std::string &what, int killAtRename) const {
        std::vector<std::string> argv;
        if (killAtRename > 0) {
            argv = {"/usr/bin/strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(killAtRename)};
        }
        argv.insert(argv.end(),
                    {"/usr/bin/env", std::string(kChildVar) + "=" + what, exe_, "--gtest_filter=JoinChild.Run"});
        return argv;
    }
    std::unique_ptr<vexotest::join::Appliance> app_;
    std::string exe_;
};

}  // namespace joinproc
