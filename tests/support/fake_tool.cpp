/*
 * Swaps an executable for a script by renames within its own directory, and swaps it back on
 * destruction. A failed rename undoes the earlier steps before throwing, since no destructor runs
 * for a half-built object.
 */
#include "support/fake_tool.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/files.h"
#include "support/sandbox_check.h"

namespace vexotest {

FakeTool::FakeTool(std::string path, const std::string &script) : path_(std::move(path)) {
    RequireSandbox("FakeTool(" + path_ + ")");
    if (path_.empty() || path_[0] != '/') throw std::runtime_error("FakeTool needs an absolute path: " + path_);
    size_t slash = path_.rfind('/');
    if (slash > 0) created_dirs_ = MakeDirs(path_.substr(0, slash));
    // Written in full under another name first, so a failed write leaves the real tool where it
    // was.
    const std::string staged = path_ + ".vexotest-new";
    WriteFile(staged, script, 0755);
    // Must be set before RealPath() is used, which returns "" while this is false.
    had_real_ = PathExists(path_);
    if (had_real_ && rename(path_.c_str(), RealPath().c_str()) != 0) {
        int e = errno;
        unlink(staged.c_str());
        throw std::runtime_error("FakeTool cannot move " + path_ + " aside: " + std::strerror(e));
    }
    if (rename(staged.c_str(), path_.c_str()) != 0) {
        int e = errno;
        unlink(staged.c_str());
        if (had_real_) rename(RealPath().c_str(), path_.c_str());
        throw std::runtime_error("FakeTool cannot install " + path_ + ": " + std::strerror(e));
    }
}

FakeTool::~FakeTool() {
    if (had_real_) {
        rename(RealPath().c_str(), path_.c_str());  // replaces the fake in one step
    } else {
        unlink(path_.c_str());
    }
    // Innermost first, since rmdir only removes empty directories; one that has gained other
    // entries stays.
    for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) rmdir(it->c_str());
}

}  // namespace vexotest
