// Reading one entry: the search runs to its end, and the read counts only
// when the tool ended well and delivered the entry asked for.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "foundation/ldap_debug.h"
#include "foundation/vexo_log.h"
#include "vexoldap.h"

namespace vexo {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One attribute value of a DN as matching compares it: escapes undone
// ("\2C" and "\," are both ","), blanks at either end and runs of blanks
// inside made insignificant, ASCII letters in one case (the naming
// attributes of directories, cn, uid, ou, dc, are matched without case).
std::string MatchValue(std::string_view raw) {
    std::string value;
    std::vector<bool> escaped;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        bool esc = false;
        if (c == '\\' && i + 1 < raw.size()) {
            int hi = HexDigit(raw[i + 1]);
            int lo = i + 2 < raw.size() ? HexDigit(raw[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                c = raw[++i];
            }
            esc = true;
        }
        value.push_back(c);
        escaped.push_back(esc);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == ' ' && !escaped[i]) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            continue;
        }
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Splits at separators that are not escaped.
std::vector<std::string_view> SplitUnescaped(std::string_view text, const char *separators) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (std::string_view(separators).find(text[i]) != std::string_view::npos) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The DN as a list of RDNs, each a sorted list of "type=value" in matching form.
std::vector<std::vector<std::string>> MatchForm(std::string_view dn) {
    std::vector<std::vector<std::string>> rdns;
    for (std::string_view rdn : SplitUnescaped(dn, ",;")) {
        std::vector<std::string> avas;
        for (std::string_view ava : SplitUnescaped(rdn, "+")) {
            size_t eq = ava.find('=');
            std::string type(ava.substr(0, eq == std::string_view::npos ? ava.size() : eq));
            type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
            for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = eq == std::string_view::npos ? "" : MatchValue(ava.substr(eq + 1));
            avas.push_back(type + "=" + value);
        }
        std::sort(avas.begin(), avas.end());
        rdns.push_back(std::move(avas));
    }
    return rdns;
}

// Frees a result record on every path.
struct OwnedResult {
    VEXOLDAP_RESULT r{};
    ~OwnedResult() { ResultFree(&r); }
};

}  // namespace

bool SameDn(const char *a, const char *b) {
    if (!a || !b) return false;
    return MatchForm(a) == MatchForm(b);
}

int SearchReadOne(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult,
                  const char *szDN) {
    if (SearchInit(pHost, pRequest, pResult) < 0) return -1;
    OwnedResult kept;
    if (ResultInit(&kept.r) < 0) return -1;
    bool found = false;
    int rc;
    // Read to the end: what the tool delivered counts only once it ended
    // well, and a tool stopped after the first entry tells nothing.
    while ((rc = SearchGetNext(pRequest, pResult)) == 1) {
        if (found) continue;
        const char *dn = ResultGetFirst(pResult, "dn");
        if (!dn) continue;
        if (szDN && !SameDn(dn, szDN)) {
            if (DebugEnabled()) VEXO_LOG_DEBUG("%s:%d entry [%s] is not the one asked for [%s]", dn, szDN);
            continue;
        }
        if (ResultClone(&kept.r, pResult) < 0) return -1;
        found = true;
    }
    if (rc < 0) return -1;
    if (!found) return 0;
    // The entry goes back into the caller's record (its search has ended).
    std::swap(pResult->plistAttr, kept.r.plistAttr);
    std::swap(pResult->plistValue, kept.r.plistValue);
    return 1;
}

}  // namespace vexo
