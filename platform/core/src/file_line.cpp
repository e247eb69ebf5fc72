// Line editing: find, replace, add and remove whole lines.
#include <cstring>
#include <string>

#include "file_text.h"
#include "kelbc_error.h"
#include "kelbc_file.h"

namespace {

// Looks up one line, or edits a file as a list of lines. KELBCFileGetLine takes the first line
// that Matches accepts; the three editing functions pass kelbc::Edit a lambda that changes the
// list and returns how many lines it replaced, added or removed, 0 when nothing matched. They
// compare whole texts without the line ending, and refuse arguments with a line break, since each
// must stay one line.
bool KeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The default mode skips leading blanks and wants the key as a whole word: "port" matches "
// port=80" but not "portal=1" or "port-x". The prefix mode does neither, so there a leading blank
// in the line counts.
bool Matches(std::string_view text, std::string_view key, int nMode) {
    switch (nMode) {
    case KELBC_FILE_MATCH_PREFIX:
        return text.substr(0, key.size()) == key;
    case KELBC_FILE_MATCH_LINE:
        return text == key;
    default: {
        size_t b = text.find_first_not_of(" \t");
        if (b == std::string_view::npos) return false;
        text.remove_prefix(b);
        if (text.substr(0, key.size()) != key) return false;
        return text.size() == key.size() || !KeyChar(text[key.size()]);
    }
    }
}

kelbc::Line MakeLine(const char *szLine) { return kelbc::Line{std::string(szLine) + "\n"}; }

// A last line without "\n" gets one before anything is added after it.
void CloseLastLine(kelbc::Lines &lines) {
    // Without this, adding "c" after a last line "b" would give "bc".
    if (!lines.empty() && !lines.back().HasNewline()) lines.back().raw += '\n';
}

}  // namespace

extern "C" int KELBCFileGetLine(const char *szFile, const char *szKey, char *szLine, size_t cbLine, int nMode) {
    if (!szFile || !szKey || !*szKey || !szLine || cbLine == 0 || nMode < 0 || nMode > 2)
        return KELBC_FAIL(KELBC_ERR_ARG);
    try {
        kelbc::Lines lines;
        if (kelbc::ReadLines(szFile, lines) < 0) return -1;
        for (const kelbc::Line &l : lines) {
            std::string_view text = l.Text();
            if (!Matches(text, szKey, nMode)) continue;
            // The first match decides: a line that does not fit is an error, not cut short. Ten
            // characters need cbLine of 11. A zero byte inside would hide the rest from the
            // caller.
            if (text.size() >= cbLine || text.find('\0') != std::string_view::npos) return KELBC_FAIL(KELBC_ERR_ARG);
            std::memcpy(szLine, text.data(), text.size());
            szLine[text.size()] = '\0';
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}

extern "C" int KELBCFileReplaceLine(const char *szFile, const char *szOld, const char *szNew, int nFlags) {
    if (!szFile || !szOld || !szNew || kelbc::HasLineBreak(szOld) || kelbc::HasLineBreak(szNew))
        return KELBC_FAIL(KELBC_ERR_ARG);
    return kelbc::Edit(szFile, false, [&](kelbc::Lines &lines) {
        int replaced = 0;
        for (kelbc::Line &l : lines) {
            if (l.Text() != szOld) continue;
            // Keep the line's own terminator ("\n", "\r\n" or none).
            std::string ending = l.raw.substr(l.Text().size());
            l.raw = std::string(szNew) + ending;
            ++replaced;
            // Otherwise every equal line is replaced, and the result is their number.
            if (nFlags == KELBC_FILE_REPLACE_FIRST) break;
        }
        return replaced;
    });
}

extern "C" int KELBCFileAddLine(const char *szFile, const char *szAfter, const char *szLine, int nFlags) {
    if (!szFile || !szLine || kelbc::HasLineBreak(szLine) || kelbc::HasLineBreak(szAfter))
        return KELBC_FAIL(KELBC_ERR_ARG);
    bool create = (nFlags & KELBC_FILE_ADD_CREATE) != 0;
    return kelbc::Edit(szFile, create, [&](kelbc::Lines &lines) {
        // A null szAfter means the end of the file.
        if (!szAfter) {
            CloseLastLine(lines);
            lines.push_back(MakeLine(szLine));
            return 1;
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].Text() != szAfter) continue;
            if (!lines[i].HasNewline()) lines[i].raw += '\n';
            // Inserting shifts the later lines, so the loop ends here; only the first match gets
            // the new line.
            lines.insert(lines.begin() + static_cast<long>(i) + 1, MakeLine(szLine));
            return 1;
        }
        return 0;
    });
}

extern "C" int KELBCFileRemoveLine(const char *szFile, const char *szLine) {
    if (!szFile || !szLine || kelbc::HasLineBreak(szLine)) return KELBC_FAIL(KELBC_ERR_ARG);
    return kelbc::Edit(szFile, false, [&](kelbc::Lines &lines) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].Text() != szLine) continue;
            // Removes the first equal line only; further duplicates stay.
            lines.erase(lines.begin() + static_cast<long>(i));
            return 1;
        }
        return 0;
    });
}
