// The calling thread's library error, as the library's own code sets and
// reads it (the same state VEXOLDAPErrGet returns to callers).
#pragma once

namespace vexo {

// Sets the library error; returns nCode.
int ErrSet(int nCode) noexcept;
// Clears the library error and the server's diagnostic text; returns 0.
int ErrReset() noexcept;
// The library error last set in this thread.
int ErrGet() noexcept;
// How many times the calling thread has set the library error: a step that
// compares it before and after knows whether it set one itself, whatever an
// earlier step left.
unsigned LibraryErrorStores() noexcept;
// The string key of nCode ("" when unknown); its section into *pszSection
// when pszSection is not NULL and the code is known.
const char *ErrGetString(int nCode, const char **pszSection) noexcept;

}  // namespace vexo
