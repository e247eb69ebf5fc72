// The server's own diagnostic text of the calling thread's last failed tool
// run ("Password fails quality checking policy"), kept beside the library
// error. Empty when the tool said nothing or the last run succeeded.
#pragma once

#include <string>

namespace vexo {

void SetDiagnostic(const std::string &text) noexcept;
// The calling thread's diagnostic text.
const std::string &Diagnostic() noexcept;
// How many times the calling thread has stored its diagnostic text
// (SetDiagnostic and ErrReset), as LibraryErrorStores counts the library error.
unsigned DiagnosticStores() noexcept;

}  // namespace vexo
