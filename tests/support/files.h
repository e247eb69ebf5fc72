// Small file helpers for the test support code. Every function throws
// std::runtime_error (with the path and errno text) when it fails.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace vexotest {

// Whole content of a file.
std::string ReadFile(const std::string &path);

// Creates or truncates `path` with `mode` (without following a final symlink)
// and writes `content`.
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0600);

// True when something (any file type) exists at `path`; a dangling link counts.
bool PathExists(const std::string &path);

// New private directory "<parent>/<prefix>XXXXXX" (mode 0700); returns its path.
std::string MakeTempDir(const std::string &prefix, const std::string &parent = "/tmp");

// Removes `path` and everything below it; a missing path is not an error.
// Symbolic links are removed, never followed.
void RemoveTree(const std::string &path);

// Creates `path` and missing parents (mode 0755). Returns the directories it
// created, outermost first, so a caller can remove exactly those again.
std::vector<std::string> MakeDirs(const std::string &path);

}  // namespace vexotest
