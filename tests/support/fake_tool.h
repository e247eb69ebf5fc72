// Replaces a system tool by a script for the life of the object (inside the
// sandbox only, where /usr, /etc and /var/lib are private overlays):
//
//   vexotest::FakeTool fake("/usr/bin/ldapsearch", "#!/bin/sh\nkill -9 $$\n");
//
// The real file, if any, is moved to RealPath() and put back by the
// destructor; parent directories the fake needed are created and removed again.
#pragma once

#include <string>
#include <vector>

namespace vexotest {

class FakeTool {
public:
    // Installs `script` (mode 0755) at `path`. Throws std::runtime_error outside
    // the sandbox or when the file cannot be installed.
    FakeTool(std::string path, const std::string &script);
    ~FakeTool();
    FakeTool(const FakeTool &) = delete;
    FakeTool &operator=(const FakeTool &) = delete;

    const std::string &Path() const { return path_; }
    // Where the real tool waits meanwhile (a fake may run it); "" when there was none.
    std::string RealPath() const { return had_real_ ? path_ + ".vexotest-real" : ""; }

private:
    std::string path_;
    bool had_real_ = false;
    std::vector<std::string> created_dirs_;
};

}  // namespace vexotest
