// Running helper programs from the test support code (slapd, slapadd,
// ldapsearch, openssl, ...): without a shell, the environment inherited, no
// descriptor of the test program leaked to the child.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace vexotest {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + N when the program died of signal N
    std::string out;  // everything it wrote to standard output
    std::string err;  // everything it wrote to standard error
};

// Runs argv[0] (looked up in PATH when it holds no slash), feeds it `input` on
// standard input and waits for it. Throws std::runtime_error when it cannot be
// started.
ProcessResult RunProcess(const std::vector<std::string> &argv, const std::string &input = "");

// Starts argv[0] in the background with standard input from /dev/null and
// standard output and error appended to `log_path`. Returns its pid; the caller
// waits for it. Throws when it cannot be started.
pid_t SpawnProcess(const std::vector<std::string> &argv, const std::string &log_path);

// Stops a server the test support started (a child of this process): SIGTERM,
// then SIGKILL once `grace` has passed, and reaps it. A pid of 0 or less is
// left alone.
void StopChild(pid_t pid, std::chrono::milliseconds grace);

// Shell-like rendering of argv for error messages.
std::string JoinArgs(const std::vector<std::string> &argv);

}  // namespace vexotest
