// Pair lines of a whole file: read them all, write a hash, check one value.
#include <strings.h>

#include <algorithm>
#include <set>
#include <string>

#include "file_text.h"
#include "kelbc_error.h"
#include "kelbc_file.h"

namespace {

// Sizes are compared first because the views need not end in a NUL, and that size then bounds
// strncasecmp, so it doesn't read past either view.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Adds to the caller's hash without clearing it, so a failure halfway leaves the pairs stored so
// far. The result counts distinct keys taken from the file, not the size of the hash.
extern "C" int KELBCFileGetPair(const char *szFile, KELBSzHash **ppHash) {
    if (!szFile || !ppHash || !*ppHash) return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Lines lines;
        if (kelbc::ReadLines(szFile, lines) < 0) return -1;
        std::set<std::string, std::less<>> seen;
        int count = 0;
        for (const kelbc::Line &l : lines) {
            std::string_view key, value;
            if (!kelbc::ParsePair(l.Text(), &key, &value) || key.empty()) continue;
            // The first line with a key wins. KELBCSzHashSetValue overwrites, so without this
            // check "a=1" followed by "a=2" would yield 2 instead of 1.
            if (!seen.emplace(key).second) continue;
            if (KELBCSzHashSetValue(ppHash, std::string(key).c_str(), std::string(value).c_str()) < 0) return -1;
            ++count;
        }
        return count;
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}

// Append mode adds one line per pair without looking for the key. Replace mode rewrites the first
// line whose key matches, case included, and appends when there is none. A missing file is
// created.
extern "C" int KELBCFileSetKeys(const char *szFile, const KELBSzHash *pHash, int nFlags, const char *szFormat) {
    const char *fmt = kelbc::PairFormat(szFormat);
    if (!szFile || !fmt || (nFlags != KELBC_FILE_KEYS_APPEND && nFlags != KELBC_FILE_KEYS_REPLACE))
        return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Pairs pairs;
        if (kelbc::HashPairs(pHash, pairs) < 0) return -1;
        return kelbc::Edit(szFile, true, [&](kelbc::Lines &lines) {
            // An unterminated last line would otherwise run into the first appended pair: "a=1"
            // plus "b = 2" would become "a=1b = 2".
            if (!lines.empty() && !lines.back().HasNewline()) lines.back().raw += '\n';
            for (const auto &p : pairs) {
                kelbc::Line line{kelbc::FormatPair(fmt, p.first, p.second)};
                // Searched afresh for each pair, since push_back below may invalidate earlier
                // iterators.
                auto it = lines.end();
                if (nFlags == KELBC_FILE_KEYS_REPLACE) {
                    it = std::find_if(lines.begin(), lines.end(), [&](const kelbc::Line &l) {
                        std::string_view key;
                        return kelbc::ParsePair(l.Text(), &key, nullptr) && key == p.first;
                    });
                }
                if (it != lines.end()) {
                    *it = std::move(line);
                } else {
                    lines.push_back(std::move(line));
                }
            }
            return 1;
        });
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}

// The first line with the key decides and later duplicates are not consulted. Keys match without
// regard to case; values do too unless nFlags is KELBC_FILE_VALUE_EXACT. A missing key and a
// different value both give 0.
extern "C" int KELBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int nFlags) {
    if (!szFile || !szKey || !szValue) return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Lines lines;
        if (kelbc::ReadLines(szFile, lines) < 0) return -1;
        for (const kelbc::Line &l : lines) {
            std::string_view t = kelbc::Trim(l.Text());
            if (t.empty() || t.front() == '#' || t.front() == ';') continue;
            std::string_view key, value;
            if (!kelbc::ParsePair(t, &key, &value) || !EqualNoCase(key, szKey)) continue;
            bool same = (nFlags == KELBC_FILE_VALUE_EXACT) ? value == szValue : EqualNoCase(value, szValue);
            return same ? 1 : 0;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}
