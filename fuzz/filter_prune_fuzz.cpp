// Filter pruning and analysis of the SSSD profile write on arbitrary bytes:
// no crash, no out-of-bounds access, and every accepted result is a filter
// that begins with "(" and has balanced parentheses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "profile/filter_prune.h"

// The module logs every refusal; keep the system log out of the loop.
extern "C" void syslog(int, const char *, ...) {}
extern "C" void __syslog_chk(int, int, const char *, ...) {}

namespace {

void Check(bool cond) {
    if (!cond) std::abort();
}

bool NoLineBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Begins with "(", never goes below depth 0, ends at depth 0.
bool Balanced(std::string_view s) {
    if (s.empty() || s.front() != '(') return false;
    long depth = 0;
    for (char c : s) {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view v(reinterpret_cast<const char *>(data), size);

    std::string pruned;
    if (!vexo::pruneFilter(v, pruned)) {
        Check(pruned.empty());
        return 0;
    }
    Check(Balanced(pruned));
    Check(pruned.size() <= vexo::kFilterMaxLen);
    Check(NoLineBreak(pruned));
    // A pruned filter prunes to itself.
    std::string again;
    Check(vexo::pruneFilter(pruned, again) && again == pruned);

    vexo::FilterParts parts;
    if (!vexo::AnalyseFilter(pruned, parts)) return 0;
    Check(!parts.searchFilter.empty() || !parts.objectClass.empty());
    if (!parts.searchFilter.empty()) {
        Check(Balanced(parts.searchFilter));
        Check(parts.searchFilter.size() <= pruned.size());
    }
    Check(parts.objectClass.find_first_of("()") == std::string::npos);
    Check(NoLineBreak(parts.objectClass));

    // Reading the profile back joins the two options again; writing that
    // filter once more gives the same two options.
    std::string joined;
    if (parts.objectClass.empty()) {
        joined = parts.searchFilter;
    } else if (parts.searchFilter.empty()) {
        joined = "(objectClass=" + parts.objectClass + ")";
    } else {
        joined = "(&(objectClass=" + parts.objectClass + ")" + parts.searchFilter + ")";
    }
    if (joined.size() <= vexo::kFilterMaxLen) {
        vexo::FilterParts back;
        Check(vexo::ParseProfileFilter(joined, back));
        Check(back.searchFilter == parts.searchFilter && back.objectClass == parts.objectClass);
    }
    // The same through the combined entry point.
    vexo::FilterParts direct;
    Check(vexo::ParseProfileFilter(v, direct));
    Check(direct.searchFilter == parts.searchFilter && direct.objectClass == parts.objectClass);
    return 0;
}
