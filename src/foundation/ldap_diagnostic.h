// The server's own diagnostic text of the calling thread's last failed tool
// run ("Password fails quality checking policy"), kept beside the library
// error. Empty when the tool said nothing or the last run succeeded.
#pragma once

#include <string>

namespace vexo {

void SetDiagnostic(const std::string &text) noexcept;

// How many times the calling thread has stored a library error: a step that
// compares it before and after knows whether it stored one itself, whatever
// an earlier step left.
unsigned LibraryErrorStores() noexcept;

}  // namespace vexo
