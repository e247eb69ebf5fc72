// What a failed run of an OpenLDAP tool means: the library error to store
// and the server's own diagnostic text, told from the tool's exit status and
// what it wrote on its standard error (and, for ldappasswd, its output).
#pragma once

#include <string>

namespace vexo {

struct ToolFailure {
    int libraryError = 0;        // code to store; 0: leave the library error
    std::string diagnostic;      // the server's or the tool's own words, may be empty
};

// exitStatus: the tool's exit status (1..255), or -1 when it ended by a
// signal; timedOut: it was killed at the run's deadline. text: its standard
// error (and output) as written.
ToolFailure ClassifyToolFailure(int exitStatus, bool timedOut, const std::string &text);

// Stores the library error (when there is one) and the diagnostic text.
void RecordToolFailure(const ToolFailure &failure);

}  // namespace vexo
