// The search's LDIF parser (engine/ldif_parse.h) on arbitrary tool output,
// called directly, as a search's reader calls it: the bytes arrive in chunks
// of varying size (as an ldapsearch child writes them into its pipe) or all
// at once, lines are cut out of the buffer with LdifCutLine and fed to an
// LdifParser, entry by entry. A small reference reader of the same output
// says what every entry read must give; they must agree read by read
// (outcome, pairs in order, entries counted). On top of that every delivered
// entry is checked on its own: parallel lists, no NULL string, no attribute
// name holding a colon or starting a comment or continuation.
//
// Input: byte 0 picks the delivery window (bits 0-1 the offset, bits 2-3 the
// limit) and the delivery (bit 4: in chunks), byte 1 the chunk sizes; the
// rest is the output of the tool.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ldif_parse.h"
#include "vexoldap.h"

extern "C" void syslog(int, const char *, ...) {}
extern "C" void __syslog_chk(int, int, const char *, ...) {}

namespace {

void Check(bool cond, const char *what) {
    if (!cond) {
        std::fprintf(stderr, "ldif_parse_fuzz: %s\n", what);
        std::abort();
    }
}

struct Pair {
    std::string attr, value;
};
using Entry = std::vector<Pair>;

// ---- reference reader ------------------------------------------------------

// Strict base64 (RFC 4648 alphabet, "=" padding only at the end) after the
// blanks the core decoder ignores are taken out. False when the text is not
// base64: the entry then fails, never decodes into other bytes.
bool StrictBase64(const std::string &in, std::string *out) {
    std::string t;
    for (char c : in)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) t.push_back(c);
    if (t.size() % 4 != 0) return false;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out->clear();
    for (size_t i = 0; i < t.size(); i += 4) {
        bool last = i + 4 == t.size();
        int pad = 0;
        if (last && t[i + 3] == '=') pad = (t[i + 2] == '=') ? 2 : 1;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = val(t[i + k]);
            if (v[k] < 0) return false;
        }
        for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
        unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out->push_back(static_cast<char>(n >> 16));
        if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
    }
    return true;
}

enum Outcome { kEntry = 1, kEnd = 0, kFail = -1, kSkipped = 2 };

class Reference {
public:
    Reference(const std::string &text, int offset, int limit) : offset_(offset), limit_(limit) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            size_t end = nl == std::string::npos ? text.size() : nl + 1;
            lines_.push_back(text.substr(pos, end - pos));
            pos = end;
        }
    }

    int nEntry() const { return nEntry_; }

    Outcome Next(Entry *out) {
        out->clear();
        if (closed_) return kEnd;
        if (atEnd_) {
            closed_ = true;
            return kEnd;
        }
        struct Raw {
            std::string attr, value;
            bool b64;
        };
        std::vector<Raw> pairs;
        bool comment = false;
        // A block without a "dn:" line (a search reference, an empty line
        // after an entry, values without a DN) is no entry: skipped, not counted.
        bool hasDn = false;
        // A decoded value holding a NUL never passes for the text before it:
        // the pair is dropped, and an entry whose DN holds one is skipped.
        auto finish = [&](Entry *e) -> Outcome {
            e->clear();
            for (const Raw &r : pairs) {
                std::string v = r.value;
                if (r.b64 && r.attr != "jpegPhoto") {
                    std::string decoded;
                    if (!StrictBase64(r.value, &decoded)) return kFail;
                    if (decoded.find('\0') != std::string::npos) {
                        if (r.attr == "dn") {
                            ++nEntry_;
                            return kSkipped;
                        }
                        continue;
                    }
                    v = decoded;
                }
                e->push_back({r.attr, v});
            }
            ++nEntry_;
            return kEntry;
        };
        for (;;) {
            if (pos_ == lines_.size()) {
                // An entry the output ends inside was cut: the search ends
                // with a failure, as at the end of the output.
                atEnd_ = true;
                closed_ = true;
                return kEnd;
            }
            std::string raw = lines_[pos_++];
            if (raw[0] == '#') {
                comment = true;
                continue;
            }
            if (raw.back() == '\n') raw.pop_back();
            const bool empty = raw.empty();
            std::string line = raw.substr(0, raw.find('\0'));  // what C string calls see
            if (empty) {
                if (!hasDn) {
                    pairs.clear();
                    comment = false;
                    continue;
                }
                hasDn = false;
                bool inside = Inside();
                Entry e;
                Outcome o = finish(&e);
                if (o == kFail) return o;
                if (inside && o == kEntry) {
                    *out = e;
                    return kEntry;
                }
                pairs.clear();
                // The parser forgets a comment at the end of a skipped entry,
                // as it does at the end of a delivered one.
                comment = false;
                continue;
            }
            if (line.size() >= 3 && strncasecmp(line.c_str(), "dn:", 3) == 0) hasDn = true;
            if (!Inside()) continue;
            if (!line.empty() && line[0] == ' ') {
                if (comment) continue;
                if (pairs.empty()) return kFail;  // nothing to continue
                pairs.back().value += line.substr(1);
                continue;
            }
            size_t colon = line.find(':');
            comment = false;
            if (colon == std::string::npos) continue;
            Raw r{line.substr(0, colon), "", false};
            size_t v = colon + 1;
            if (v < line.size() && line[v] == ':') {
                r.b64 = true;
                ++v;
            }
            while (v < line.size() && std::strchr(" \t\n\v\f\r", line[v])) ++v;
            r.value = line.substr(v);
            pairs.push_back(r);
        }
    }

private:
    bool Inside() const {
        if (nEntry_ < offset_) return false;
        bool bounded = !(offset_ == 0 && limit_ == 0);
        return !(bounded && nEntry_ >= offset_ + limit_);
    }

    std::vector<std::string> lines_;
    size_t pos_ = 0;
    int offset_, limit_;
    int nEntry_ = 0;
    bool atEnd_ = false, closed_ = false;
};

// ---- the library's side ------------------------------------------------------

// The bytes of the output as a reader's buffer receives them: in chunks whose
// sizes the seed picks, or all at once. Lines are cut as the search's reader
// cuts them, and each read runs the parser up to the next entry.
class Feed {
public:
    Feed(const std::string &text, bool chunked, uint8_t seed)
        : text_(text), chunked_(chunked), seed_(seed), step_(1 + (seed & 0x3f) * 7) {}

    // The outcome of one read, as the search's: an entry, the end of the
    // output (a cut entry included) or a failure.
    Outcome Next(VEXOLDAP_RESULT *r) {
        parser_.Reset();
        for (;;) {
            char *line = nullptr;
            size_t n = 0;
            switch (vexo::LdifCutLine(buf_.data(), &pos_, end_, &scanned_, done_ == text_.size(), &line, &n)) {
            case vexo::LdifCut::kEnd:
                return kEnd;
            case vexo::LdifCut::kTooLarge:
                return kFail;
            case vexo::LdifCut::kNeedMore:
                Fill();
                continue;
            case vexo::LdifCut::kLine:
                break;
            }
            switch (parser_.Line(line, n, offset_, limit_, false, r)) {
            case vexo::LdifStep::kEntry:
                return kEntry;
            case vexo::LdifStep::kFailed:
            case vexo::LdifStep::kTooLarge:
                return kFail;
            case vexo::LdifStep::kReplayed:
                Check(false, "no replay without a restart");
                return kFail;
            case vexo::LdifStep::kMore:
            case vexo::LdifStep::kPassed:
                continue;
            }
        }
    }

    void Window(int offset, int limit) {
        offset_ = offset;
        limit_ = limit;
    }

private:
    // The reader's fill: unused bytes moved to the front, the next chunk
    // after them, room for a terminator kept.
    void Fill() {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        size_t n = text_.size() - done_;
        if (chunked_) {
            n = std::min(step_, n);
            step_ = 1 + (step_ * 5 + seed_) % 509;
        }
        buf_.resize(end_ + n + 1);
        std::memcpy(buf_.data() + end_, text_.data() + done_, n);
        end_ += n;
        done_ += n;
    }

    const std::string &text_;
    bool chunked_;
    uint8_t seed_;
    size_t step_;
    size_t done_ = 0;
    std::vector<char> buf_ = std::vector<char>(1);
    size_t pos_ = 0, end_ = 0, scanned_ = 0;
    int offset_ = 0, limit_ = 0;
    vexo::LdifParser parser_;
};

void CheckEntry(const VEXOLDAP_RESULT &r) {
    Check(r.plistAttr && r.plistValue, "lists present");
    Check(r.plistAttr->nItem == r.plistValue->nItem, "lists parallel");
    for (int i = 0; i < r.plistAttr->nItem; ++i) {
        const char *a = r.plistAttr->rgszItem[i];
        const char *v = r.plistValue->rgszItem[i];
        Check(a && v, "no NULL string");
        Check(!std::strchr(a, ':') && !std::strchr(a, '\n'), "attribute name without colon or line feed");
        Check(a[0] != '#' && a[0] != ' ', "attribute name is no comment or continuation");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int offset = data[0] & 0x03;
    const int limit = (data[0] >> 2) & 0x03;
    const bool chunked = (data[0] & 0x10) != 0;
    const uint8_t seed = data[1];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    VEXOLDAP_RESULT result;
    Check(VEXOLDAPResultInit(&result) == 0, "result init");
    Feed feed(text, chunked, seed);
    feed.Window(offset, limit);

    Reference ref(text, offset, limit);
    for (int call = 0;; ++call) {
        Entry want;
        Outcome expect = ref.Next(&want);
        VEXOLDAPResultRemoveAll(&result);
        const Outcome got = feed.Next(&result);
        if (got == kEntry) CheckEntry(result);
        if (expect == kEnd) {
            Check(got == kEnd, "end of output");
            break;
        }
        if (expect == kFail) {
            Check(got == kFail, "parse failure");
            break;
        }
        Check(got == kEntry, "an entry is delivered");
        Check(expect == kEntry, "reference delivers");
        Check(result.plistAttr->nItem == static_cast<int>(want.size()), "number of pairs");
        for (size_t i = 0; i < want.size(); ++i) {
            Check(want[i].attr == result.plistAttr->rgszItem[i], "attribute name");
            Check(want[i].value == result.plistValue->rgszItem[i], "value (base64 decoded exactly once)");
        }
        Check(result.nEntry == ref.nEntry(), "entries counted");
        Check(call < 1 << 20, "the search ends");
    }
    VEXOLDAPResultFree(&result);
    return 0;
}
