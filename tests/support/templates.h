// Fixture files under tests/fixtures/ with @NAME@ placeholders.
#pragma once

#include <map>
#include <string>

namespace vexotest {

// Absolute path of a file below tests/fixtures/.
std::string FixturePath(const std::string &relative);

// Replaces every @NAME@ in `text` by vars[NAME]. An unknown placeholder throws
// std::runtime_error, so a misspelt name cannot slip through.
std::string FillTemplate(const std::string &text, const std::map<std::string, std::string> &vars);

// FillTemplate over the content of tests/fixtures/<relative>.
std::string LoadTemplate(const std::string &relative, const std::map<std::string, std::string> &vars);

}  // namespace vexotest
