/*
 * Loads fixture files and fills their placeholders in one left-to-right pass, copying the text
 * between them unchanged.
 */
#include "support/templates.h"

#include <cstdlib>
#include <stdexcept>

#include "support/files.h"

#ifndef VEXOTEST_FIXTURES_DIR
#error "VEXOTEST_FIXTURES_DIR must name tests/fixtures"
#endif

namespace vexotest {

std::string FixturePath(const std::string &relative) { return std::string(VEXOTEST_FIXTURES_DIR) + "/" + relative; }

std::string FillTemplate(const std::string &text, const std::map<std::string, std::string> &vars) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t at = text.find('@', pos);
        if (at == std::string::npos) break;
        size_t end = text.find('@', at + 1);
        // Without a second "@" the name is empty, so the last "@" is treated as plain text.
        std::string name = end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
        bool is_name =
            !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") == std::string::npos;
        if (!is_name) {  // a plain "@" (e.g. in a mail address)
            out.append(text, pos, at + 1 - pos);
            pos = at + 1;
            continue;
        }
        auto it = vars.find(name);
        if (it == vars.end()) throw std::runtime_error("fixture template: unknown placeholder @" + name + "@");
        out.append(text, pos, at - pos);
        // The value is not scanned again, so an "@" inside it stays literal.
        out += it->second;
        pos = end + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string LoadTemplate(const std::string &relative, const std::map<std::string, std::string> &vars) {
    return FillTemplate(ReadFile(FixturePath(relative)), vars);
}

}  // namespace vexotest
