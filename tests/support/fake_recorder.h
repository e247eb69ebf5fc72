// A recording fake of a system tool, built on FakeTool and
// tests/sandbox/fakes/record-tool:
//
//   vexotest::FakeRecorder systemctl("/usr/bin/systemctl");
//   systemctl.SetStatus(1);
//   ... run the code under test ...
//   ASSERT_EQ(systemctl.Calls().size(), 1u);
//   EXPECT_EQ(systemctl.Calls()[0].argv[1], "restart");
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/fake_tool.h"

namespace vexotest {

struct FakeCall {
    std::vector<std::string> argv;           // argv[0] is the path it was run by
    std::string input;                       // what it read on standard input
    std::map<std::string, std::string> env;  // its environment
};

class FakeRecorder {
public:
    // Installs the recorder at `path`; calls are kept below Dir(), which starts empty.
    explicit FakeRecorder(const std::string &path);
    ~FakeRecorder();  // removes Dir(); the FakeTool puts the real tool back
    FakeRecorder(const FakeRecorder &) = delete;
    FakeRecorder &operator=(const FakeRecorder &) = delete;

    // Answers of every call, or of call `call` only (1-based) when it is > 0.
    void SetOutput(const std::string &text, int call = 0);  // standard output
    void SetError(const std::string &text, int call = 0);   // standard error
    void SetStatus(int status, int call = 0);               // exit status
    void SetSignal(int signal, int call = 0);               // dies of this signal
    void SetSleep(double seconds, int call = 0);            // waits before ending

    std::vector<FakeCall> Calls() const;  // completed calls, in order
    void ClearCalls();
    const std::string &Dir() const { return dir_; }
    const std::string &Path() const { return tool_.Path(); }

private:
    void SetFile(const std::string &name, const std::string &content, int call);

    std::string dir_;
    FakeTool tool_;
};

}  // namespace vexotest
