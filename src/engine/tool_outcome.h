// What a failed run of an OpenLDAP tool means: the library error to store
// and the server's own diagnostic text, told from the tool's exit status and
// what it wrote on its standard error (and, for ldappasswd, its output).
#pragma once

#include <string>
#include <string_view>

#include "foundation/status.h"

namespace vexo {

// Calls f with each line of a tool's text, without its line feed (a last
// line without one included), until f returns true; whether one did.
template <class F>
bool ForEachLine(std::string_view text, F &&f) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (f(text.substr(pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

struct ToolFailure {
    int libraryError = 0;    // code to store; 0: leave the library error
    std::string diagnostic;  // the server's or the tool's own words, may be empty
};

// exitStatus: the tool's exit status (1..255), or -1 when it ended by a
// signal; timedOut: it was killed at the run's deadline. text: its standard
// error (and output) as written.
ToolFailure ClassifyToolFailure(int exitStatus, bool timedOut, const std::string &text);

// The failed run as a status: -1, the library error (when there is one) and
// the diagnostic text. Throws std::bad_alloc.
Status ToolFailureStatus(const ToolFailure &failure);

// Publishes ToolFailureStatus(failure): for callers that still set the
// channels themselves.
void RecordToolFailure(const ToolFailure &failure);

}  // namespace vexo
