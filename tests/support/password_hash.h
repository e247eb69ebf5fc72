// {SSHA} userPassword values for the test directory, made by slappasswd.
#pragma once

#include <string>

namespace vexotest {

// Salted SHA-1 hash of `password` in the form slapd stores ("{SSHA}...").
// The password goes to slappasswd through a private file, never its argv.
// Results are cached for the life of the program. Throws std::runtime_error
// when slappasswd fails.
std::string SshaHash(const std::string &password);

}  // namespace vexotest
