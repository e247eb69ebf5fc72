// The search's LDIF parser as pure functions: outputs of ldapsearch in
// memory, cut into lines and read entry by entry without any tool, pipe or
// stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ldif_parse.h"
#include "vexoldap.h"

namespace {

// What one run of Parse gives back. nEntry can exceed entries.size(), since entries outside the
// offset and limit are counted but not delivered. end stays empty when LdifCutLine returns a value
// Parse does not expect.
struct Parsed {
    std::vector<std::string> entries;  // "name=value;" per pair
    std::string end;                   // "end", "cut" (the output ended inside an entry) or "fail"
    int nEntry = 0;
};

std::string Text(const VEXOLDAP_RESULT &r) {
    std::string s;
    for (int i = 0; i < r.plistAttr->nItem; ++i)
        s += std::string(r.plistAttr->rgszItem[i]) + "=" + r.plistValue->rgszItem[i] + ";";
    return s;
}

// Reads the whole output as a search does, the bytes arriving `chunk` at a
// time (0: all at once).
Parsed Parse(const std::string &output, int offset = 0, int limit = 0, size_t chunk = 0) {
    Parsed p;
    VEXOLDAP_RESULT r;
    EXPECT_EQ(0, VEXOLDAPResultInit(&r));
    std::vector<char> buf(1);
    // pos is where the next line starts, end is where the valid bytes stop, scanned is how many
    // bytes after pos were already searched for a line feed, and given is how much of output has
    // been handed over.
    size_t pos = 0, end = 0, scanned = 0, given = 0;
    vexo::LdifParser parser;
    for (;;) {
        char *line = nullptr;
        size_t n = 0;
        const vexo::LdifCut cut = vexo::LdifCutLine(buf.data(), &pos, end, &scanned, given == output.size(), &line, &n);
        if (cut == vexo::LdifCut::kNeedMore) {
            // The unread tail moves to the front so that a line split between two chunks becomes
            // whole. scanned is left alone because it counts from pos, which moves along with the
            // bytes.
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            pos = 0;
            const size_t m = chunk ? std::min(chunk, output.size() - given) : output.size() - given;
            // One byte beyond end is kept for the terminator of a last line that has no line feed.
            buf.resize(end + m + 1);
            std::memcpy(buf.data() + end, output.data() + given, m);
            end += m;
            given += m;
            continue;
        }
        if (cut == vexo::LdifCut::kEnd) {
            p.end = vexo::LdifParser::InEntry(r) ? "cut" : "end";
            break;
        }
        EXPECT_EQ(vexo::LdifCut::kLine, cut);
        if (cut != vexo::LdifCut::kLine) break;
        const vexo::LdifStep step = parser.Line(line, n, offset, limit, false, &r);
        if (step == vexo::LdifStep::kEntry) {
            // The pairs are copied out before RemoveAll empties the lists, and Reset readies the
            // parser for the next entry. r.nEntry has to outlast both, as it is read after the
            // loop.
            p.entries.push_back(Text(r));
            VEXOLDAPResultRemoveAll(&r);
            parser.Reset();
        } else if (step == vexo::LdifStep::kPassed) {
            EXPECT_EQ(0, r.plistAttr->nItem) << "a passed entry leaves nothing";
        } else if (step != vexo::LdifStep::kMore) {
            p.end = "fail";
            break;
        }
    }
    p.nEntry = r.nEntry;
    VEXOLDAPResultFree(&r);
    return p;
}

struct Case {
    const char *what;
    std::string output;
    std::vector<std::string> entries;
    const char *end;
    int nEntry;
    int offset = 0, limit = 0;
};

// The window case has offset 2 and limit 1: entries 0 and 1 are passed, 2 is delivered, 3 and 4
// are passed, and nEntry is still 5. An entry counts once its empty line arrives, so a cut one is
// left out. YQBi decodes to a, NUL, b: in an attribute it costs that value, in the DN the whole
// entry, which still counts. The explicit length 15 keeps the bytes after the NUL, where a plain
// literal would stop.
const Case kCases[] = {
    {"two entries", "dn: cn=a\ncn: a\n\ndn: cn=b\n\n", {"dn=cn=a;cn=a;", "dn=cn=b;"}, "end", 2},
    {"folded value", "dn: x\ndescription: abc\n def\n\n", {"dn=x;description=abcdef;"}, "end", 1},
    {"folded base64 value joined before it is decoded", "dn: x\ncn:: YWJj\n ZGVm\n\n", {"dn=x;cn=abcdef;"}, "end", 1},
    {"jpegPhoto stays base64, jpegphoto is decoded",
     "dn: x\njpegPhoto:: YWJj\njpegphoto:: YWJj\n\n",
     {"dn=x;jpegPhoto=YWJj;jpegphoto=abc;"},
     "end",
     1},
    {"base64 DN", "dn:: Y249w6k=\n\n", {"dn=cn=\xc3\xa9;"}, "end", 1},
    {"blanks after the colon", "dn: x\ncn:value\ncn:   value\ncn:\n\n", {"dn=x;cn=value;cn=value;cn=;"}, "end", 1},
    {"no colon, comments and their continuations dropped",
     "dn: x\nnocolon\n# note\n more\ncn: a\n\n",
     {"dn=x;cn=a;"},
     "end",
     1},
    {"window of one after two", "dn: 0\n\ndn: 1\n\ndn: 2\n\ndn: 3\n\ndn: 4\n\n", {"dn=2;"}, "end", 5, 2, 1},
    {"offset without limit delivers nothing", "dn: 0\n\ndn: 1\n\n", {}, "end", 2, 1, 0},
    {"a reference is no entry", "# refldap://h/ou=x\n\ndn: y\n\n", {"dn=y;"}, "end", 1},
    {"values without a DN are no entry", "cn: a\n\n\ndn: y\n\n", {"dn=y;"}, "end", 1},
    {"a decoded NUL drops the value", "dn: x\ncn:: YQBi\nsn: s\n\n", {"dn=x;sn=s;"}, "end", 1},
    {"a decoded NUL in the DN skips the entry", "dn:: YQBi\ncn: a\n\ndn: y\n\n", {"dn=y;"}, "end", 2},
    {"base64 that does not decode fails", "dn: x\ncn:: Y*Jj\n\n", {}, "fail", 0},
    {"a continuation with nothing before it fails", " abc\n\n", {}, "fail", 0},
    {"the output ending inside an entry cuts it", "dn: x\n\ndn: y\ncn: a", {"dn=x;"}, "cut", 1},
    {"a NUL byte inside a line ends what string calls see",
     std::string("dn: x\ncn: a\0b\n\n", 15),
     {"dn=x;cn=a;"},
     "end",
     1},
    {"an entry without its empty line is cut", "dn: x\ncn: a\n", {}, "cut", 0},
};

TEST(LdifParse, TableOfOutputs) {
    for (const Case &c : kCases) {
        // Chunk 1 puts a buffer border between every two bytes, 3 shifts the borders, and 0 hands
        // over everything at once; the results must not differ.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            const Parsed p = Parse(c.output, c.offset, c.limit, chunk);
            EXPECT_EQ(c.entries, p.entries);
            EXPECT_EQ(c.end, p.end);
            EXPECT_EQ(c.nEntry, p.nEntry);
        }
    }
}

TEST(LdifParse, CutLineTakesTheLastLineWithoutLineFeedOnlyAtTheEnd) {
    char buf[] = "dn: x\ncn: a\0";
    size_t pos = 0, scanned = 0, n = 0;
    char *line = nullptr;
    const size_t end = 11;  // "dn: x\ncn: a", the terminator's room after it
    ASSERT_EQ(vexo::LdifCut::kLine, vexo::LdifCutLine(buf, &pos, end, &scanned, false, &line, &n));
    EXPECT_STREQ("dn: x", line);
    EXPECT_EQ(5u, n);
    // With no line feed and more input possible, "cn: a" may be unfinished, so it is not handed
    // out yet.
    EXPECT_EQ(vexo::LdifCut::kNeedMore, vexo::LdifCutLine(buf, &pos, end, &scanned, false, &line, &n));
    EXPECT_EQ(5u, scanned) << "the bytes searched already are not searched again";
    // The same bytes count as a line once the input is known to be over. Its terminator belongs at
    // buf[11], just past end, hence the spare byte.
    ASSERT_EQ(vexo::LdifCut::kLine, vexo::LdifCutLine(buf, &pos, end, &scanned, true, &line, &n));
    EXPECT_STREQ("cn: a", line);
    EXPECT_EQ(vexo::LdifCut::kEnd, vexo::LdifCutLine(buf, &pos, end, &scanned, true, &line, &n));
}

TEST(LdifParse, ALineLongerThanTheBoundIsTooLarge) {
    // The bytes hold no line feed. The end passed below is one byte past the bound, and the last
    // byte of the buffer is the terminator's room.
    std::vector<char> buf(vexo::kLdifMaxEntryBytes + 2, 'a');
    size_t pos = 0, scanned = 0, n = 0;
    char *line = nullptr;
    EXPECT_EQ(vexo::LdifCut::kTooLarge,
              vexo::LdifCutLine(buf.data(), &pos, buf.size() - 1, &scanned, false, &line, &n));
}

TEST(LdifParse, ReplayedEntriesArePassedOverUncounted) {
    VEXOLDAP_RESULT r;
    ASSERT_EQ(0, VEXOLDAPResultInit(&r));
    vexo::LdifParser parser;
    char dn[] = "dn: x", cn[] = "cn: a", empty[] = "";
    EXPECT_EQ(vexo::LdifStep::kMore, parser.Line(dn, 5, 0, 0, true, &r));
    EXPECT_EQ(vexo::LdifStep::kMore, parser.Line(cn, 5, 0, 0, true, &r));
    EXPECT_EQ(0, r.plistAttr->nItem) << "nothing of a replayed entry is stored";
    // The empty line closes the replayed entry. nEntry stays 0 here, whereas an entry passed over
    // by the window is counted.
    EXPECT_EQ(vexo::LdifStep::kReplayed, parser.Line(empty, 0, 0, 0, true, &r));
    EXPECT_EQ(0, r.nEntry);
    VEXOLDAPResultFree(&r);
}

}  // namespace
