// Text tables, JSON documents and the progress line.
#include "output.h"

#include <sys/ioctl.h>
#include "stderr.h"
#include "waiting.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace vexocli {
namespace {

// Rows that size the columns of a text table before the rest streams.
constexpr size_t kSampleRows = 20;

// Decodes the UTF-8 sequence at s[i]; advances i. Bytes that do not form a
// valid sequence count as one character each.
uint32_t NextCodePoint(const std::string &s, size_t &i) {
    // A malformed sequence costs exactly one byte and yields 0xFFFD, so decoding resumes at the
    // very next byte. i must be below s.size() on entry and always moves forward, which is what
    // ends the loops in DisplayWidth and CutToWidth.
    unsigned char c = static_cast<unsigned char>(s[i]);
    // extra is the number of continuation bytes the lead byte announces. For 0xC3 0xA9 it is 1,
    // the lead contributes 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0x80 && extra == 0) {
        ++i;
        return 0xFFFD;
    }
    // Catches a sequence that the end of the string cuts short, before the loop below reads past
    // it: with size 3 and a three-byte lead at i = 1, 1 + 2 >= 3 holds. For a single byte the
    // added 1 keeps the test false.
    if (i + static_cast<size_t>(extra) >= s.size() + (extra ? 0 : 1)) {
        ++i;
        return 0xFFFD;
    }
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((d & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

// Columns a terminal gives one character: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and fullwidth forms and
// emoji, 1 otherwise.
int CodePointWidth(uint32_t cp) {
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
        (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x20D0 && cp <= 0x20FF))
        return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
        (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
        (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

// Cuts s to at most width columns; a cut value ends in "~".
std::string CutToWidth(const std::string &s, size_t width) {
    // The loop keeps one column free for the "~". With width 5, "abcdefg" becomes "abcd~". With
    // width 4, three wide characters become one plus "~", 3 columns, because a second would need 2
    // + 2 + 1. A combining mark adds 0 and so stays with its base character.
    if (DisplayWidth(s) <= width) return s;
    std::string out;
    size_t used = 0, i = 0;
    while (i < s.size()) {
        size_t start = i;
        size_t w = static_cast<size_t>(CodePointWidth(NextCodePoint(s, i)));
        if (used + w + 1 > width) break;
        out.append(s, start, i - start);
        used += w;
    }
    return out + "~";
}

// The monotonic clock has no relation to the time of day; only differences between two calls mean
// something, and setting the system clock does not disturb them.
long long NowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Continues after a partial write and gives up on the first error, so a progress line that cannot
// be written neither stops the run nor loops.
void WriteFd(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

size_t DisplayWidth(const std::string &s) {
    size_t n = 0;
    // The loop header has no increment because NextCodePoint advances i itself.
    for (size_t i = 0; i < s.size();) n += static_cast<size_t>(CodePointWidth(NextCodePoint(s, i)));
    return n;
}

// Works on the dumped text, not on a Json value: "{}" becomes {"schema":1} and {"a":2} becomes
// {"schema":1,"a":2}. Text that does not start with a brace comes back unchanged.
std::string WithSchema(const std::string &dumped) {
    if (dumped.size() < 2 || dumped[0] != '{') return dumped;
    return "{\"schema\":" + std::to_string(kJsonSchema) + (dumped == "{}" ? "" : ",") + dumped.substr(1);
}

std::string Printable(const std::string &s) {
    std::string out = s;
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        // Tabs and newlines are replaced too, so one value cannot spread over several lines. Each
        // replacement is byte for byte, and bytes from 0x80 up pass, which keeps multi-byte UTF-8
        // characters whole.
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

std::string Cell(const char *s) { return (s && *s) ? Printable(s) : "-"; }

// A first pass finds the widest key, a second pads after the colon. With the keys "dn" and "mail"
// the width is 4, so "dn:" gets three spaces and "mail:" one.
std::string FormatFields(const Fields &fields) {
    size_t width = 0;
    for (const auto &f : fields) width = std::max(width, DisplayWidth(f.first));
    std::string out;
    for (const auto &f : fields) {
        out += f.first + ":";
        out.append(width - DisplayWidth(f.first) + 1, ' ');
        out += Printable(f.second) + "\n";
    }
    return out;
}

void Progress::Start(const std::string &noun, const std::string &one, bool enabled) {
    noun_ = noun;
    one_ = one;
    enabled_ = enabled && ::isatty(ErrFd());
    lastMs_ = 0;
}

void Progress::Tick(long count) {
    if (!enabled_) return;
    long long now = NowMs();
    // The 100 ms limit holds only while a line is on the screen; after Clear the next call draws
    // at once. A skipped count is not drawn later, so the number shown may lag behind.
    if (shown_ && now - lastMs_ < 100) return;
    lastMs_ = now;
    // "\r" returns to the first column and "\033[K" erases to the end of the line, so a shorter
    // text leaves no remains of a longer one. No newline follows, which lets the next call
    // overwrite it.
    WriteFd(ErrFd(), "\r\033[K" + std::to_string(count) + " " + (count == 1 ? one_ : noun_) + " so far ...");
    shown_ = true;
}

void Progress::Clear() {
    if (!shown_) return;
    WriteFd(ErrFd(), "\r\033[K");
    shown_ = false;
}

Output::Output(bool json, bool progress, FILE *out)
    : json_(json), progressWanted_(progress), out_(out), stdoutTty_(::isatty(::fileno(out)) != 0) {}

// The JSON form gets its newline here, whereas text must bring its own.
void Output::Result(const Json &doc, const std::string &text) {
    WaitNotice::Activity();
    if (json_) {
        std::fprintf(out_, "%s\n", WithSchema(doc.Dump()).c_str());
    } else {
        std::fputs(text.c_str(), out_);
    }
    std::fflush(out_);
}

// Resets the state of the previous listing; rows still held in sample_ are dropped, so EndList or
// Fail has to come first. The header choice in noHeader_ carries over.
void Output::BeginList(const std::string &key, const std::vector<std::string> &headers, const std::string &noun,
                       const std::string &one, const Json &prefix) {
    WaitNotice::Activity();
    listing_ = true;
    noun_ = noun;
    one_ = one;
    headers_ = headers;
    sample_.clear();
    widths_.clear();
    streaming_ = false;
    count_ = 0;
    progress_.Start(noun, one, progressWanted_);
    // Written with the first item or at the end, so that a failure before any
    // entry leaves standard output alone until the document is complete.
    head_ = WithSchema(prefix.Dump());
    // Leaves the object open for the array. With an empty prefix and the key "entries", head_ ends
    // up as {"schema":1,"entries":[ and FinishList supplies the closing brackets.
    head_.pop_back();  // the closing brace
    if (head_.size() > 1) head_ += ',';
    head_ += JsonQuote(key) + ":[";
}

// Callers pass both forms of the row, and the mode picks one. Text rows pass through two phases:
// held in sample_ until the twentieth arrives, then written directly.
void Output::Item(const std::vector<std::string> &cells, const Json &item) {
    WaitNotice::Activity(true);
    ++count_;
    if (json_) {
        // When the output is a terminal, the progress line is removed before the row is printed;
        // the Tick at the end then redraws it below.
        if (stdoutTty_) progress_.Clear();
        // The separator is written in front of an item, not after it, since nobody knows yet
        // whether another follows. The first item is preceded by head_ and a newline, later ones
        // by a comma and a newline.
        std::fprintf(out_, "%s%s\n%s", count_ == 1 ? head_.c_str() : "", count_ > 1 ? "," : "", item.Dump().c_str());
        std::fflush(out_);
    } else if (streaming_) {
        if (stdoutTty_) progress_.Clear();
        WriteRow(cells);
        std::fflush(out_);
    } else {
        sample_.push_back(cells);
        if (sample_.size() >= kSampleRows) FlushSample();
    }
    progress_.Tick(count_);
}

void Output::FlushSample() {
    // FinishList calls this without checking the phase, so a table already streaming must not
    // print its header again.
    if (streaming_) return;
    widths_.assign(headers_.size(), 0);
    // With the header hidden its texts do not widen the columns, but widths_ still has one entry
    // per header.
    for (size_t i = 0; i < headers_.size() && !noHeader_; ++i) widths_[i] = DisplayWidth(headers_[i]);
    for (const auto &row : sample_)
        for (size_t i = 0; i < row.size() && i < widths_.size(); ++i)
            widths_[i] = std::max(widths_[i], DisplayWidth(row[i]));
    if (stdoutTty_) progress_.Clear();
    if (!noHeader_) WriteRow(headers_);
    for (const auto &row : sample_) WriteRow(row);
    sample_.clear();
    streaming_ = true;
    std::fflush(out_);
}

void Output::WriteRow(const std::vector<std::string> &cells) {
    // A value wider than its column (the columns are sized from the first
    // rows) widens the column from this row on, as long as the row still
    // fits the terminal; only a row that would pass the terminal's right
    // edge has the value cut, visibly ("~"). Written to a file or a pipe,
    // nothing is cut.
    size_t edge = 0;
    struct winsize ws {};
    // Asked for each row, so a resized window counts from the next row on. An edge of 0 means no
    // limit.
    if (stdoutTty_ && ::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) edge = ws.ws_col;
    // The last cell is left out: it is neither padded nor cut, so it needs no column width.
    for (size_t i = 0; i + 1 < cells.size() && i < widths_.size(); ++i) {
        const size_t want = DisplayWidth(cells[i]);
        if (want <= widths_[i]) continue;
        // The width of the whole row if column i grew to want, with two spaces between columns.
        // With widths 4 and 6, a last cell of 3 and a first cell of 10, total is 10 + 2 + 6 + 2 +
        // 3 = 23: at an edge of 80 the column grows, at 20 the cell is cut to 4.
        size_t total = 0;
        for (size_t j = 0; j < cells.size(); ++j)
            total += (j == i                                       ? want
                      : j < widths_.size() && j + 1 < cells.size() ? widths_[j]
                                                                   : DisplayWidth(cells[j])) +
                     (j + 1 < cells.size() ? 2 : 0);
        if (edge == 0 || total <= edge) widths_[i] = want;
    }
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        const std::string c = i + 1 < cells.size() && i < widths_.size() ? CutToWidth(cells[i], widths_[i]) : cells[i];
        line += c;
        if (i + 1 < cells.size()) {
            size_t w = i < widths_.size() ? widths_[i] : 0;
            size_t have = DisplayWidth(c);
            // The comparison guards the unsigned subtraction; a cell beyond the known columns has
            // w = 0 and gets just the two spaces.
            line.append((w > have ? w - have : 0) + 2, ' ');
        }
    }
    std::fprintf(out_, "%s\n", line.c_str());
}

void Output::FinishList(const Json *error, const Json &suffix) {
    progress_.Clear();
    if (json_) {
        std::string tail = suffix.Dump();
        tail.erase(0, 1);  // the opening brace
        // If no item came, head_ is still unwritten and goes out here, giving
        // {"schema":1,"entries":[],"count":0} for the key "entries".
        std::string text = std::string(count_ > 0 ? "\n" : head_) + "],\"count\":" + std::to_string(count_);
        // What is left of an empty suffix is "}", of size 1, and adds nothing; {"a":1} adds ,"a":1
        // without its brace.
        if (tail.size() > 1) text += "," + tail.substr(0, tail.size() - 1);
        if (error) text += ",\"error\":" + error->Dump();
        std::fprintf(out_, "%s}\n", text.c_str());
    } else {
        // A listing that fails before its first row prints no header. One that fails later still
        // shows the rows held back, and a successful empty one shows the header alone.
        if (!error || count_ > 0) FlushSample();
        // The count goes to the error stream, so standard output holds only the table.
        if (!error) std::fprintf(Err(), "%ld %s\n", count_, count_ == 1 ? one_.c_str() : noun_.c_str());
    }
    std::fflush(out_);
    listing_ = false;
}

void Output::EndList(const Json &suffix) {
    WaitNotice::Activity();
    FinishList(nullptr, suffix);
}

// Every member is present whatever the failure, with null where there is nothing to tell. An empty
// key makes section null as well, and a result code of 0 counts as none.
Json Output::ErrorJson(const ErrorInfo &info) {
    Json e = Json::Object();
    e.Set("message", Json::String(info.message));
    e.Set("exitStatus", Json::Number(info.exitStatus));
    e.Set("libraryError", Json::Number(info.libraryError));
    e.Set("section", info.key.empty() ? Json::Null() : Json::String(info.section));
    e.Set("key", info.key.empty() ? Json::Null() : Json::String(info.key));
    e.Set("ldapResult", info.ldapResult ? Json::Number(info.ldapResult) : Json::Null());
    e.Set("ldapResultText", info.ldapResult ? Json::String(info.ldapText) : Json::Null());
    e.Set("diagnostic", info.diagnostic.empty() ? Json::Null() : Json::String(info.diagnostic));
    if (info.coreError) {
        Json core = Json::Object();
        core.Set("code", Json::Number(info.coreError));
        core.Set("text", Json::String(info.coreText));
        core.Set("file", Json::String(info.coreFile));
        core.Set("line", Json::Number(info.coreLine));
        e.Set("coreError", core);
    } else {
        e.Set("coreError", Json::Null());
    }
    return e;
}

void Output::Fail(const ErrorInfo &info) {
    WaitNotice::Activity();
    Json e = ErrorJson(info);
    // An open listing may already have written part of its document, so the error must be put
    // inside it; a second document would break the one-per-run rule.
    if (listing_) {
        FinishList(&e, Json::Object());
        return;
    }
    // Without --json nothing is written here; the message text is left to the caller.
    if (json_) {
        std::fprintf(out_, "%s\n", WithSchema(Json::Object().Set("error", e).Dump()).c_str());
        std::fflush(out_);
    }
}

}  // namespace vexocli
