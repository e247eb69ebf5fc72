// INI sections: read a section's pairs, rewrite its pair lines, append a new one.
#include <algorithm>
#include <set>
#include <string>

#include "file_text.h"
#include "kelbc_error.h"
#include "kelbc_file.h"

namespace {

// Index of the first header named szSection, or lines.size().
size_t FindHeader(const kelbc::Lines &lines, std::string_view section) {
    // The comparison is exact. IsHeader trims blanks outside the brackets but not inside, so "[
    // net ]" is found as " net " and not as "net".
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (kelbc::IsHeader(lines[i].Text(), &name) && name == section) return i;
    }
    return lines.size();
}

// End (exclusive) of the body that starts after the header at h.
size_t BodyEnd(const kelbc::Lines &lines, size_t h) {
    // h must be the index of a real header. For a header at 2 followed directly by another at 3
    // the result is 3, an empty body.
    size_t e = h + 1;
    while (e < lines.size() && !kelbc::IsHeader(lines[e].Text())) ++e;
    return e;
}

// Every line but the last ends with "\n".
void CloseLines(kelbc::Lines &lines) {
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty vector.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (!lines[i].HasNewline()) lines[i].raw += '\n';
}

}  // namespace

// Reads the first section of that name into the caller's hash, which is not cleared beforehand. As
// in KELBCFileGetPair, the first of several equal keys wins and the result counts distinct keys.
extern "C" int KELBCFileGetSection(const char *szFile, const char *szSection, KELBSzHash **ppHash) {
    if (!szFile || !szSection || !ppHash || !*ppHash) return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Lines lines;
        if (kelbc::ReadLines(szFile, lines) < 0) return -1;
        size_t h = FindHeader(lines, szSection);
        if (h == lines.size()) {
            // Returns 0 like an empty section does; the recorded error is what lets a caller tell
            // the two apart.
            KELBC_ERR_SET(KELBC_ERR_NOSECTION);
            return 0;
        }
        std::set<std::string, std::less<>> seen;
        int count = 0;
        for (size_t i = h + 1, e = BodyEnd(lines, h); i < e; ++i) {
            std::string_view key, value;
            if (!kelbc::ParsePair(lines[i].Text(), &key, &value) || key.empty()) continue;
            if (!seen.emplace(key).second) continue;
            if (KELBCSzHashSetValue(ppHash, std::string(key).c_str(), std::string(value).c_str()) < 0) return -1;
            ++count;
        }
        // Clears the core error, so that a result of 0 here means a section without pairs and not
        // a missing one.
        KELBCErrSetEx(0, nullptr, 0);
        return count;
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}

// Makes the section's pair lines match the hash: known keys are rewritten where they stand, keys
// absent from the hash are dropped and new ones are added. A null szNewName keeps the header's
// name. A null pHash counts as no pairs, which removes the pair lines.
extern "C" int KELBCFileSetSection(const char *szFile, const char *szSection, const char *szNewName,
                                   const KELBSzHash *pHash, const char *szFormat) {
    const char *fmt = kelbc::PairFormat(szFormat);
    if (!szFile || !szSection || !fmt || kelbc::HasLineBreak(szNewName)) return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Pairs pairs;
        if (kelbc::HashPairs(pHash, pairs) < 0) return -1;
        return kelbc::Edit(szFile, false, [&](kelbc::Lines &lines) {
            size_t h = FindHeader(lines, szSection);
            // Returning 0 makes Edit skip the write, so the file stays untouched when the section
            // is not there.
            if (h == lines.size()) return 0;
            size_t e = BodyEnd(lines, h);
            kelbc::Lines body;
            std::set<std::string, std::less<>> written;
            // With the body "a=1", "" and a hash of a and b, insertAt becomes 1 after a, so b
            // lands before the blank line that separates the next section. If no pair line
            // survives it stays 0 and new pairs go directly below the header.
            size_t insertAt = 0;  // position in body after the last pair line
            for (size_t i = h + 1; i < e; ++i) {
                std::string_view key;
                if (!kelbc::ParsePair(lines[i].Text(), &key, nullptr)) {
                    body.push_back(lines[i]);
                    continue;
                }
                // A repeated key was already written at its first place, so its later lines are
                // dropped.
                if (written.count(key)) continue;
                auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto &p) { return p.first == key; });
                if (it == pairs.end()) continue;
                written.emplace(key);
                body.push_back(kelbc::Line{kelbc::FormatPair(fmt, it->first, it->second)});
                insertAt = body.size();
            }
            kelbc::Lines added;
            // What the loop above did not write is new to the section and follows in the order of
            // the hash.
            for (const auto &p : pairs)
                if (!written.count(p.first)) added.push_back(kelbc::Line{kelbc::FormatPair(fmt, p.first, p.second)});
            body.insert(body.begin() + static_cast<long>(insertAt), added.begin(), added.end());
            if (szNewName) {
                // Text() is a prefix of raw, so the rest is the line ending: "[old]\r\n" has 7
                // bytes and a text of 5, which leaves "\r\n". The renamed header keeps that
                // ending.
                std::string ending = lines[h].raw.substr(lines[h].Text().size());
                lines[h].raw = "[" + std::string(szNewName) + "]" + (ending.empty() ? "\n" : ending);
            } else if (!lines[h].HasNewline()) {
                // A header that was the file's unterminated last line would otherwise merge with
                // the first pair put below it.
                lines[h].raw += '\n';
            }
            // h and e still index the unchanged vector here. The old body goes first, then the new
            // one takes the same place, so the header and the following sections are kept.
            lines.erase(lines.begin() + static_cast<long>(h) + 1, lines.begin() + static_cast<long>(e));
            lines.insert(lines.begin() + static_cast<long>(h) + 1, body.begin(), body.end());
            CloseLines(lines);
            return 1;
        });
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}

// Appends without looking for a header of the same name. FindHeader stops at the first match, so
// the other section functions reach the earlier section if there is one.
extern "C" int KELBCFileAddSection(const char *szFile, const char *szSection, const KELBSzHash *pHash,
                                   const char *szFormat) {
    const char *fmt = kelbc::PairFormat(szFormat);
    if (!szFile || !szSection || !fmt || kelbc::HasLineBreak(szSection)) return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Pairs pairs;
        if (kelbc::HashPairs(pHash, pairs) < 0) return -1;
        return kelbc::Edit(szFile, true, [&](kelbc::Lines &lines) {
            CloseLines(lines);
            // CloseLines leaves the last line alone, so it is closed here to let the new header
            // start on its own line.
            if (!lines.empty() && !lines.back().HasNewline()) lines.back().raw += '\n';
            lines.push_back(kelbc::Line{"[" + std::string(szSection) + "]\n"});
            for (const auto &p : pairs) lines.push_back(kelbc::Line{kelbc::FormatPair(fmt, p.first, p.second)});
            return 1;
        });
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}
