// The search parser on arbitrary tool output, read entry by entry with
// VEXOLDAPSearchGetNext from the result's output stream: either a pipe that a
// second thread fills in chunks of varying size, as an ldapsearch child
// writes, or (faster, for the bulk of the runs) the bytes in memory. A small reference reader of the
// same output says what every call must return; they must agree call by call
// (return value, pairs in order, entries counted). On top of that every
// delivered entry is checked on its own: parallel lists, no NULL string, no
// attribute name holding a colon or starting a comment or continuation.
//
// Input: byte 0 picks the delivery window (bits 0-1 the offset, bits 2-3 the
// limit) and the stream (bit 4: pipe), byte 1 the chunk sizes of the
// writer; the rest is the output of the tool.
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/child_process.h"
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

// ---- the tool's side of the pipe ----------------------------------------------


void WriteChunks(int fd, const std::string &text, uint8_t seed) {
    size_t done = 0;
    size_t step = 1 + (seed & 0x3f) * 7;
    while (done < text.size()) {
        size_t n = std::min(step, text.size() - done);
        ssize_t w = write(fd, text.data() + done, n);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
        step = 1 + (step * 5 + seed) % 509;
    }
    close(fd);
}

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

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    VEXOLDAP_SEARCH_REQUEST req{};
    req.nOffset = data[0] & 0x03;
    req.nLimit = (data[0] >> 2) & 0x03;
    const uint8_t seed = data[1];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    // Bit 4 of byte 0: the output comes through a pipe, written by a second
    // thread in chunks while the parser reads (lines arrive in pieces, as
    // from the tool). Otherwise the parser reads it from memory, which is
    // far faster and covers the same parsing.
    const bool piped = (data[0] & 0x10) != 0;
    FILE *stream = nullptr;
    std::thread writer;
    // libFuzzer's timer signal would interrupt the blocking reads of the
    // pipe now and then; it waits until the run is over (interrupted reads
    // are a case of their own, shown by the hardening tests).
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (piped) pthread_sigmask(SIG_BLOCK, &alarm, &saved);
    if (piped) {
        int fds[2];
        Check(pipe2(fds, O_CLOEXEC) == 0, "pipe");
        writer = std::thread(WriteChunks, fds[1], std::cref(text), seed);
        stream = fdopen(fds[0], "r");
    } else {
        stream = text.empty() ? std::fopen("/dev/null", "re")
                              : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    }
    Check(stream != nullptr, "stream");
    // Read as the library reads its tools' output: with its own buffer.
    Check(vexo::AdoptStream(stream), "adopt");

    VEXOLDAP_RESULT result;
    Check(VEXOLDAPResultInit(&result) == 0, "result init");
    result.pOutput = stream;

    Reference ref(text, req.nOffset, req.nLimit);
    for (int call = 0;; ++call) {
        Entry want;
        Outcome expect = ref.Next(&want);
        int rc = VEXOLDAPSearchGetNext(&req, &result);
        Check(rc == 1 || rc == 0 || rc == -1, "result 1, 0 or -1");
        if (rc == 1) CheckEntry(result);
        // The stream is no child of ours: its close fails, so the end of the
        // output reads as -1 with the stream gone, a parse failure as -1 with
        // the stream still open.
        if (expect == kEnd) {
            Check(rc == -1 && result.pOutput == nullptr, "end of output closes the search");
            break;
        }
        if (expect == kFail) {
            Check(rc == -1 && result.pOutput != nullptr, "parse failure keeps the stream");
            break;
        }
        Check(rc == 1, "an entry is delivered");
        Check(expect == kEntry, "reference delivers");
        Check(result.plistAttr->nItem == static_cast<int>(want.size()), "number of pairs");
        for (size_t i = 0; i < want.size(); ++i) {
            Check(want[i].attr == result.plistAttr->rgszItem[i], "attribute name");
            Check(want[i].value == result.plistValue->rgszItem[i], "value (base64 decoded exactly once)");
        }
        Check(result.nEntry == ref.nEntry(), "entries counted");
        Check(call < 1 << 20, "the search ends");
    }
    // Abandoned in the middle: closing the stream ends the writer (its
    // writes fail); the end of the output closed it already.
    if (result.pOutput) vexo::CloseReader(result.pOutput);
    if (writer.joinable()) writer.join();
    if (piped) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    result.pOutput = nullptr;
    VEXOLDAPResultFree(&result);
    return 0;
}
