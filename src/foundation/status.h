// The outcome of one step of the library, as one value: the result the
// exported call returns, and what the step has to say on each error channel
// (the core error with the source position that recorded it, the library
// error, the server's diagnostic text). The library's C++ code returns it;
// the exported entry points turn it into the C channels with Publish, the one
// place that does.
//
// A channel the status does not carry is left as the thread has it: a step
// says only what it found itself, and what a platform call below it recorded
// stays in place, exactly as when every step set the channels by hand.
#pragma once

#include <string>

#include "kelbc_error.h"

namespace vexo {

// A core error and the source position that recorded it.
struct CoreError {
    int code = 0;
    char file[128] = "";
    int line = 0;
};

class Status {
public:
    // Success with result 0, nothing on any channel.
    Status() noexcept = default;
    // The result only (the channels as the steps below left them). Implicit,
    // so a step returns its 0, 1 or -1 as it did when it returned an int.
    Status(int result) noexcept : result_(result) {}  // NOLINT(google-explicit-constructor)

    int Result() const noexcept { return result_; }
    // A result below 0: what the library's results count as a failure.
    bool Failed() const noexcept { return result_ < 0; }

    // The core error recorded at file:line (see VEXO_CORE below).
    Status &Core(int code, const char *file, int line) noexcept;
    Status &Library(int code) noexcept {
        hasLibrary_ = true;
        library_ = code;
        return *this;
    }
    // May throw std::bad_alloc, as every std::string does.
    Status &Diagnostic(std::string text) {
        hasDiagnostic_ = true;
        diagnostic_ = std::move(text);
        return *this;
    }
    Status &SetResult(int result) noexcept {
        result_ = result;
        return *this;
    }

    bool HasCore() const noexcept { return hasCore_; }
    const CoreError &CoreValue() const noexcept { return core_; }
    bool HasLibrary() const noexcept { return hasLibrary_; }
    int LibraryValue() const noexcept { return library_; }
    bool HasDiagnostic() const noexcept { return hasDiagnostic_; }
    const std::string &DiagnosticValue() const noexcept { return diagnostic_; }

    // For a series of steps that goes on after a failure: keeps the first
    // failure and drops every later one (a success is never kept over
    // nothing). "Propagate, don't overwrite."
    Status &KeepFirst(const Status &later);

private:
    int result_ = 0;
    bool hasCore_ = false;
    bool hasLibrary_ = false;
    bool hasDiagnostic_ = false;
    CoreError core_;
    int library_ = 0;
    std::string diagnostic_;
};

// Two steps in turn as one status: next's result, each channel as next
// carries it, else as first does. Publish(Then(a, b)) leaves what
// Publish(a) and then Publish(b) leave.
Status Then(Status first, const Status &next);

// The failure (-1) whose core error is the calling thread's as it stands, the
// one a platform call just recorded; fallback when it recorded none.
Status ThreadCoreFailure(int fallback) noexcept;

// The C channels of an exported call's outcome: stores each channel s
// carries (library error, then diagnostic, then core error) in the calling
// thread and returns its result.
int Publish(const Status &s) noexcept;

// What the calling thread stores on the channels from here on: a step run
// elsewhere (a worker thread) takes a mark first and hands its outcome back
// as Since(result), which the caller's thread publishes as if the step had
// run there. The library error and the diagnostic count each store (even of
// the value they held); the core error counts when it differs from what it
// was at the mark, so a mark taken on a fresh thread (no core error) sees
// every one recorded after it.
class ChannelMark {
public:
    ChannelMark() noexcept;
    Status Since(int result) const;

private:
    unsigned libraryStores_;
    unsigned diagnosticStores_;
    CoreError core_;
};

// The core error a caller sees once s is published: its own, or else the
// thread's as it stands.
CoreError CoreSeen(const Status &s) noexcept;

}  // namespace vexo

// Records a core error at the position written.
#define VEXO_CORE(code) Core((code), __FILE_NAME__, __LINE__)

// That core error as the "[0x%04X %s:%d]" arguments of a log line
// (VEXO_CORE_ERR_ARGS for a status not yet published).
#define VEXO_STATUS_CORE_ARGS(s) vexo::CoreSeen(s).code, vexo::CoreSeen(s).file, vexo::CoreSeen(s).line
