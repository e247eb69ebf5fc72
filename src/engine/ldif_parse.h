// The parser of ldapsearch's LDIF output as pure functions over buffers and
// lines, in the manner of OpenLDAP's ldif_getline and ldif_parse_line2: no
// descriptor, stream or child process is touched here. A search's reader
// cuts lines out of its buffer with LdifCutLine and hands each to an
// LdifParser, which builds the entry in a result record; the fuzz targets
// call the same functions on bytes in memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vexoldap.h"

namespace vexo {

// The longest line or entry of the output (VEXO_MAX_ENTRY_BYTES).
extern const size_t kLdifMaxEntryBytes;

enum class LdifCut {
    kLine,      // *line holds the next line, its line feed replaced by a terminator
    kNeedMore,  // the unread bytes hold no whole line: read more after them
    kEnd,       // everything is used and the output has ended
    kTooLarge,  // the unread bytes hold no line end within kLdifMaxEntryBytes
};

// Cuts the next line out of buf[*pos, end): bytes buf[*pos, end) are read
// but not yet used, and buf[end] is room for a terminator. *scanned counts
// the bytes after *pos known to hold no line feed (a long line is searched
// for its end only once per byte; 0 after every line). With atEnd (the
// output has ended) the last line may come without a line feed. *len
// excludes the terminator; the line may hold NUL bytes of its own.
LdifCut LdifCutLine(char *buf, size_t *pos, size_t end, size_t *scanned, bool atEnd, char **line, size_t *len);

// Whether entry number nEntry (from 0) of the output is delivered: the
// window begins at nOffset and holds nLimit entries; nOffset and nLimit
// both 0 is unbounded, nOffset above 0 with nLimit 0 is empty.
bool LdifInWindow(int nOffset, int nLimit, int nEntry);

// "dn:" or "dn::" at the start of a line (the tools write it in lower case).
bool LdifIsDnLine(const char *line);

enum class LdifStep {
    kMore,      // the line is taken: go on with the next
    kEntry,     // an entry inside the window ended: the result holds it, decoded; nEntry counts it
    kPassed,    // an entry ended that is not delivered (outside the window, or its DN holds a
                // NUL byte): counted, the result emptied
    kReplayed,  // an entry read again (the replay of a restarted paged search) ended:
                // passed over uncounted, the result emptied
    kFailed,    // the entry cannot be read (logged and the core error set where one applies)
    kTooLarge,  // the entry exceeds kLdifMaxEntryBytes (nothing logged yet)
};

// Reads the lines of one search's output into entries of a result record.
// The lines come whole and in order (LdifCutLine); the state is that of the
// entry being read, and Reset starts afresh.
//
// Rules: a line beginning with "#" is a comment (continuations after it are
// dropped too); a line beginning with one space continues the last value;
// other lines are split at their first ":" ("name:: value" is base64, which
// is decoded at the end of the entry, except for "jpegPhoto", which stays in
// its base64 text; blanks after the colons are skipped; a line without ":"
// is dropped). An empty line ends the block. A block without a "dn:" line is
// no entry (above all a search reference, "# refldap://...", which is shown
// in the debug log) and is dropped, counted nowhere. A decoded value holding
// a NUL byte never passes for the shorter text before it: the value is
// dropped, and an entry whose DN holds one is skipped.
class LdifParser {
public:
    // One line, as LdifCutLine gives it (it may be changed in place). nOffset
    // and nLimit are the request's window; with replaying the entry is one a
    // restarted run delivers again (never stored). The entry is built in
    // *out, whose lists must exist; out->nEntry counts the entries ended.
    LdifStep Line(char *line, size_t len, int nOffset, int nLimit, bool replaying, VEXOLDAP_RESULT *out);
    // Whether the output ending now would end inside an entry (it was cut).
    static bool InEntry(const VEXOLDAP_RESULT &out);
    void Reset();

private:
    int JoinTail(VEXOLDAP_RESULT *out);
    void SkipBlock(VEXOLDAP_RESULT *out);

    std::vector<bool> base64_;  // one marker per stored value: came in base64 form
    bool comment_ = false;
    bool hasDn_ = false;     // the block being read has its "dn:" line
    std::string reference_;  // the reference a comment of this block named
    size_t entryBytes_ = 0;
    // Continuation lines of the last stored value, joined onto it once when
    // the value is complete: joining each line as it comes would copy the
    // whole value again for every 76 characters of a large one.
    std::string tail_;
};

}  // namespace vexo
