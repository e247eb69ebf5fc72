// --debug: the library's debug switch is the file "/tmp/vexoldap_debug",
// looked up once per thread at the first ask; the tool creates it before any
// library call and removes it when the run ends (unless it was there
// already). The system log then also writes every line to standard error.
#pragma once

namespace vexocli {

inline constexpr const char kDebugSwitchFile[] = "/tmp/vexoldap_debug";

class DebugSession {
public:
    explicit DebugSession(bool on);
    ~DebugSession();
    DebugSession(const DebugSession &) = delete;
    DebugSession &operator=(const DebugSession &) = delete;

private:
    bool on_ = false;
    bool created_ = false;
};

}  // namespace vexocli
