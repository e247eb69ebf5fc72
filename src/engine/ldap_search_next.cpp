// Reading a search's LDIF output one entry per call.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "engine/search_close.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "kelbc_base64.h"
#include "vexoldap.h"

namespace {

constexpr size_t kDecodeStart = 1024;
// After this many entries a search counts as a long listing: the reader then
// lets the tool's output gather between wake-ups. Short searches (probes,
// lookups) never wait.
constexpr int kStreamingEntries = 64;

// Lines of the stream, any length. The line buffer is kept per thread
// between calls (a search reads many entries); it shrinks back after an
// unusually long line.
class LineReader {
public:
    explicit LineReader(FILE *f) : f_(f) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() {
        if (buffer().cap > kKeep) buffer().Release();
    }
    // The line's length including its line feed, or -1 at end or on error.
    // `streaming`: the output is a long one, worth waiting for in batches.
    ssize_t Next(bool streaming) {
        if (streaming) WaitForBatch();
        Buffer &line = buffer();
        size_t have = 0;  // bytes of this line read before an interruption
        for (;;) {
            Buffer &dst = have == 0 ? line : aux();
            errno = 0;
            ssize_t m = getline(&dst.data, &dst.cap, f_);
            // A signal caught without SA_RESTART interrupts the read: getline
            // then returns what it had (or -1) with the stream's error set.
            // Read on and join the pieces, so no line is cut or lost.
            bool interrupted = std::ferror(f_) && errno == EINTR;
            if (interrupted) std::clearerr(f_);
            if (m > 0 && have > 0) Append(line, have, dst.data, static_cast<size_t>(m));
            size_t total = have + (m > 0 ? static_cast<size_t>(m) : 0);
            if (interrupted && (total == 0 || line.data[total - 1] != '\n')) {
                have = total;
                continue;
            }
            return total > 0 ? static_cast<ssize_t>(total) : m;
        }
    }
    char *data() { return buffer().data; }

private:
    static constexpr size_t kKeep = 64 * 1024;
    static constexpr int kBatch = 64 * 1024;

    // When the stream's buffer is used up and the pipe holds less than a
    // batch, give the tool a moment to write more: the reader then wakes
    // once per batch instead of once per entry, which costs the tool far
    // less. A tool that has ended or writes slowly only adds the one pause.
    void WaitForBatch() {
        if (f_->_IO_read_ptr < f_->_IO_read_end) return;  // buffered data left
        int avail = 0;
        if (ioctl(fileno(f_), FIONREAD, &avail) != 0 || avail >= kBatch) return;
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    struct Buffer {
        char *data = nullptr;
        size_t cap = 0;
        ~Buffer() { Release(); }
        void Release() {
            std::free(data);
            data = nullptr;
            cap = 0;
        }
    };
    static Buffer &buffer() {
        thread_local Buffer b;
        return b;
    }
    static Buffer &aux() {
        thread_local Buffer b;
        return b;
    }
    // Puts cb bytes (and their terminator) after the first `have` bytes of line.
    static void Append(Buffer &line, size_t have, const char *p, size_t cb) {
        if (have + cb + 1 > line.cap) {
            char *grown = static_cast<char *>(std::realloc(line.data, have + cb + 1));
            if (!grown) throw std::bad_alloc();
            line.data = grown;
            line.cap = have + cb + 1;
        }
        std::memcpy(line.data + have, p, cb + 1);
    }
    FILE *f_;
};

bool InWindow(const VEXOLDAP_SEARCH_REQUEST &req, int nEntry) {
    if (nEntry < req.nOffset) return false;
    bool bounded = !(req.nOffset == 0 && req.nLimit == 0);
    return !(bounded && static_cast<long>(nEntry) >= static_cast<long>(req.nOffset) + req.nLimit);
}

// Finishes the entry just read: decodes its base64 values (except
// "jpegPhoto", which stays in its base64 text) and counts it. 0 or -1.
int FinishEntry(VEXOLDAP_RESULT *pResult, std::vector<bool> &base64) {
    int nValues = pResult->plistValue->nItem;
    if (static_cast<size_t>(nValues) != base64.size()) {
        VEXO_LOG_ERR("%s:%d mismatch %d and %d", nValues, static_cast<int>(base64.size()));
        return -1;
    }
    // The decode buffer is made for the first base64 value of the entry and
    // released with the entry.
    std::vector<unsigned char> buf;
    for (int i = 0; i < nValues; ++i) {
        if (!base64[static_cast<size_t>(i)] || std::strcmp(pResult->plistAttr->rgszItem[i], "jpegPhoto") == 0) continue;
        const char *value = pResult->plistValue->rgszItem[i];
        size_t len = std::strlen(value);
        try {
            if (buf.empty()) buf.resize(kDecodeStart);
            if (len + 1 > buf.size()) buf.resize(len + 1);
        } catch (const std::bad_alloc &) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            VEXO_LOG_ERR("%s:%d out of memory");
            return -1;
        }
        std::memset(buf.data(), 0, len + 1);
        size_t cb = len + 1;
        if (!KELBCBase64Decode(value, len, buf.data(), &cb)) {
            VEXO_LOG_ERR("%s:%d base64 decode failed: [%s], [0x%04X %s:%d]", value, VEXO_CORE_ERR_ARGS);
            return -1;
        }
        // The decoded text up to its first zero byte.
        if (KELBCSzListSet(&pResult->plistValue, i, reinterpret_cast<const char *>(buf.data())) < 0) return -1;
    }
    base64.clear();
    ++pResult->nEntry;
    return 0;
}

// Stores "name: value" / "name:: base64" as a pair. 0, 1 (no colon: dropped) or -1.
int StorePair(VEXOLDAP_RESULT *pResult, char *line, std::vector<bool> &base64) {
    char *colon = std::strchr(line, ':');
    if (!colon) return 1;
    *colon = '\0';
    char *value = colon + 1;
    bool isBase64 = false;
    if (*value == ':') {
        isBase64 = true;
        ++value;
    }
    while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\v' || *value == '\f' || *value == '\r')
        ++value;
    base64.push_back(isBase64);
    if (VEXOLDAPResultSet(pResult, line, value) < 0) {
        base64.pop_back();
        return -1;
    }
    return 0;
}

int Next(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult) {
    if (VEXOLDAPResultRemoveAll(pResult) < 0) return -1;
    if (!pResult->pOutput) return 0;
    if (std::feof(pResult->pOutput)) return vexo::SearchClose(pResult);

    std::vector<bool> base64;  // one marker per stored value: came in base64 form
    bool comment = false;
    LineReader reader(pResult->pOutput);
    for (;;) {
        ssize_t n = reader.Next(pResult->nEntry >= kStreamingEntries);
        if (n < 0) {
            if (std::ferror(pResult->pOutput)) {
                KELBC_ERR_SET(KELBC_ERR_READ);
                return -1;
            }
            if (pResult->plistAttr->nItem > 0) {
                // The last entry had no empty line after it.
                if (FinishEntry(pResult, base64) < 0) return -1;
                return 1;
            }
            return vexo::SearchClose(pResult);
        }
        char *line = reader.data();
        if (line[0] == '#') {
            comment = true;
            continue;
        }
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';

        bool inside = InWindow(req, pResult->nEntry);
        if (n == 0) {
            // An empty line ends the entry, delivered only inside the window.
            if (FinishEntry(pResult, base64) < 0) return -1;
            if (inside) return 1;
            VEXOLDAPResultRemoveAll(pResult);
            comment = false;
            continue;
        }
        if (!inside) continue;
        if (line[0] == ' ') {
            if (!comment && VEXOLDAPResultConcateAttr(pResult, line + 1) < 0) return -1;
            continue;
        }
        int rc = StorePair(pResult, line, base64);
        if (rc < 0) return -1;
        comment = false;
    }
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPSearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult);
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    VEXO_CHECK(NULL != pRequest);
    return vexo::NoThrow(-1, [&] { return Next(*pRequest, pResult); });
}
