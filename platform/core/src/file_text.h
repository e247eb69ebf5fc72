// Shared text model of the file editors: lines, pairs, section headers,
// pair formats and the atomic rewrite. Private to libvexocore.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelbc_hash.h"

#define KELBC_HIDDEN __attribute__((visibility("hidden")))

namespace kelbc {

struct Line {
    std::string raw;  // the bytes of the line, its "\n" included when it has one
    std::string_view Text() const;
    bool HasNewline() const { return !raw.empty() && raw.back() == '\n'; }
};

using Lines = std::vector<Line>;

// Reads szPath into lines. 0, or -1 with core 0x0900 (*pMissing true when
// the file does not exist).
KELBC_HIDDEN int ReadLines(const char *szPath, Lines &lines, bool *pMissing = nullptr);

// Joins lines back into one text.
KELBC_HIDDEN std::string Join(const Lines &lines);

// Creates a file beside szPath, exclusively, owner-only, without following a
// link, named "<szPath>.<pid>.<n>" (n a process-wide counter; a name that
// exists is passed over): the appliance's one naming of files built beside
// the ones they replace, which the directory library sweeps when a killed
// process left one. The descriptor and *pName, or -1 (errno set).
KELBC_HIDDEN int CreateBeside(const char *szPath, std::string *pName);

// Replaces szPath by content atomically (see kelbc_file.h). A missing file is
// created owner-only when blCreate, refused otherwise. 0, or -1 (core error set).
KELBC_HIDDEN int WriteAtomic(const char *szPath, const std::string &content, bool blCreate);

// Reads, lets edit() change the lines, and writes back when edit() returns
// above 0. Returns edit()'s result, or -1. Catches memory failures.
template <class F>
int Edit(const char *szPath, bool blCreate, F &&edit);

// True when sz holds a line feed or a carriage return.
KELBC_HIDDEN bool HasLineBreak(const char *sz);
KELBC_HIDDEN bool HasLineBreak(std::string_view sv);

// Blanks and tabs trimmed from both ends.
KELBC_HIDDEN std::string_view Trim(std::string_view sv);

// A section header "[name]" (blanks around allowed); the name into *pName.
KELBC_HIDDEN bool IsHeader(std::string_view text, std::string_view *pName = nullptr);

// A pair line "key = value": not a header, holds "=", key and value trimmed.
KELBC_HIDDEN bool ParsePair(std::string_view text, std::string_view *pKey, std::string_view *pValue);

// Checks a pair format (two "%s", "%%", plain text, at most one final "\n").
KELBC_HIDDEN bool ValidFormat(const char *szFormat);
// One pair line made with a checked format, always ending with "\n".
KELBC_HIDDEN std::string FormatPair(const char *szFormat, std::string_view key, std::string_view value);

// The pairs of a hash (NULL: none), in its order. Refuses (core 0x0D00) an
// empty key, or a key or value holding a line break. 0, or -1.
using Pairs = std::vector<std::pair<std::string, std::string>>;
KELBC_HIDDEN int HashPairs(const KELBSzHash *pHash, Pairs &pairs);

// Resolves NULL to the default pair format and checks it; nullptr when refused.
KELBC_HIDDEN const char *PairFormat(const char *szFormat);

// Records the core error at the caller's position and returns -1.
KELBC_HIDDEN int Fail(int nCode, const char *szFile, int nLine);
#define KELBC_FAIL(code) ::kelbc::Fail((code), __FILE_NAME__, __LINE__)

}  // namespace kelbc

#include <new>

#include "kelbc_error.h"

template <class F>
int kelbc::Edit(const char *szPath, bool blCreate, F &&edit) {
    try {
        Lines lines;
        bool missing = false;
        if (ReadLines(szPath, lines, &missing) < 0) {
            if (!(missing && blCreate)) return -1;
            lines.clear();
        }
        int rc = edit(lines);
        if (rc <= 0) return rc;
        if (WriteAtomic(szPath, Join(lines), blCreate) < 0) return -1;
        return rc;
    } catch (const std::bad_alloc &) {
        return KELBC_FAIL(KELBC_ERR_ALLOC);
    }
}
