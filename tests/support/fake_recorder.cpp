/*
 * Puts a recording script in place of a system tool and exchanges plain files with it in one
 * directory per tool path. The setters write answer files there before the code under test runs,
 * and the completed calls are read back from numbered subdirectories of calls/. FakeTool does the
 * swapping of the executable.
 */
#include "support/fake_recorder.h"

#include <cstdio>
#include <sstream>

#include "support/files.h"

#ifndef VEXOTEST_SANDBOX_DIR
#error "VEXOTEST_SANDBOX_DIR must name tests/sandbox"
#endif

namespace vexotest {
namespace {

// "/usr/bin/systemctl" becomes "/tmp/vexo-fake/_usr_bin_systemctl", a single path component.
std::string DirFor(const std::string &path) {
    std::string name = path;
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    return "/tmp/vexo-fake/" + name;
}

// record-tool with its directory fixed, so the environment cannot redirect it.
std::string RecorderScript(const std::string &dir) {
    // The assignment goes in after the first line, because a "#!" line only works at the very
    // start of a script.
    std::string body = ReadFile(std::string(VEXOTEST_SANDBOX_DIR) + "/fakes/record-tool");
    size_t eol = body.find('\n');
    return body.substr(0, eol + 1) + "VEXO_FAKE_DIR='" + dir + "'\n" + body.substr(eol + 1);
}

// Empty parts are kept, so an empty argument still counts: "a\0\0" gives "a" and "". A tail
// without a closing NUL is kept too.
std::vector<std::string> SplitNul(const std::string &s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < s.size()) parts.push_back(s.substr(start));
    return parts;
}

}  // namespace

FakeRecorder::FakeRecorder(const std::string &path) : dir_(DirFor(path)), tool_(path, RecorderScript(DirFor(path))) {
    RemoveTree(dir_);
    MakeDirs(dir_ + "/calls");
}

FakeRecorder::~FakeRecorder() {
    try {
        // An exception leaving a destructor would end the test program, and tool_ still has to be
        // destroyed after this body to restore the real tool.
        RemoveTree(dir_);
    } catch (...) {
    }
}

void FakeRecorder::SetFile(const std::string &name, const std::string &content, int call) {
    // Call 2 of "stdout" goes to "stdout.2"; call 0 writes plain "stdout".
    WriteFile(dir_ + "/" + name + (call > 0 ? "." + std::to_string(call) : ""), content, 0600);
}

void FakeRecorder::SetOutput(const std::string &text, int call) { SetFile("stdout", text, call); }
void FakeRecorder::SetError(const std::string &text, int call) { SetFile("stderr", text, call); }
void FakeRecorder::SetStatus(int status, int call) { SetFile("status", std::to_string(status), call); }
void FakeRecorder::SetSignal(int signal, int call) { SetFile("signal", std::to_string(signal), call); }

void FakeRecorder::SetSleep(double seconds, int call) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    SetFile("sleep", buf, call);
}

std::vector<FakeCall> FakeRecorder::Calls() const {
    std::vector<FakeCall> calls;
    for (int n = 1;; ++n) {
        const std::string call = dir_ + "/calls/" + std::to_string(n);
        // Stops at the first number without a "done" entry, so a call that is still running also
        // hides later ones.
        if (!PathExists(call + "/done")) break;
        FakeCall c;
        c.argv = SplitNul(ReadFile(call + "/argv"));
        c.input = ReadFile(call + "/stdin");
        for (const std::string &kv : SplitNul(ReadFile(call + "/env"))) {
            // Only the first '=' separates, so "A=b=c" yields "b=c" for A.
            size_t eq = kv.find('=');
            if (eq != std::string::npos) c.env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        calls.push_back(std::move(c));
    }
    return calls;
}

void FakeRecorder::ClearCalls() {
    // The answer files lie beside calls/ and stay in force.
    RemoveTree(dir_ + "/calls");
    MakeDirs(dir_ + "/calls");
}

}  // namespace vexotest
