// Reading a search's LDIF output one entry per call.
//
// The reader owns its buffer and reads the tool's pipe with read(2): lines
// are cut out of the buffer in place, and what was read beyond the current
// entry stays there for the next call. A line or an entry larger than
// VEXO_MAX_ENTRY_BYTES fails the search; so does a run's deadline, an
// allocation failure while reading (never taken for the end of the output),
// an entry cut off by the end of the output, and a tool that died.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <new>
#include <string>
#include <vector>

#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "engine/paged_restart.h"
#include "engine/search_close.h"
#include "engine/ldif_parse.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "engine/search_wait.h"
#include "internal/child_process.h"
#include "internal/sys_calls.h"
#include "kelbc_base64.h"
#include "vexoldap.h"

namespace {

const size_t kMaxEntryBytes = vexo::kLdifMaxEntryBytes;
// After this many entries a search counts as a long listing: the reader then
// lets the tool's output gather between wake-ups. Short searches (probes,
// lookups) never wait.
constexpr int kStreamingEntries = 64;
constexpr size_t kReadSize = 64 * 1024;

enum class Read { kLine, kEnd, kError, kTooLarge, kTimedOut, kNoMemory };

// Lines of a stream the library started (or adopted): its own buffer, filled
// with read(2) (fread for an adopted stream without a descriptor).
class BufferReader {
public:
    explicit BufferReader(vexo::OutputState *st) : st_(st) {}

    // The next line, its line feed replaced by a terminator; *len excludes it.
    // The last line of the output may come without a line feed.
    Read Next(char **line, size_t *len, bool streaming) {
        for (;;) {
            switch (vexo::LdifCutLine(st_->buffer.data(), &st_->pos, st_->end, &st_->scanned, st_->eof, line, len)) {
            case vexo::LdifCut::kLine:
                return Read::kLine;
            case vexo::LdifCut::kEnd:
                return Read::kEnd;
            case vexo::LdifCut::kTooLarge:
                return Read::kTooLarge;
            case vexo::LdifCut::kNeedMore:
                break;
            }
            Read r = Fill(streaming);
            if (r != Read::kLine) return r;
        }
    }

    // True when everything was read and the output has ended; reads more
    // when the buffer is empty (blocking until bytes or the end arrive).
    Read PeekEnd(bool *atEnd, bool streaming) {
        *atEnd = false;
        while (st_->pos == st_->end && !st_->eof) {
            Read r = Fill(streaming);
            if (r != Read::kLine) return r;
        }
        *atEnd = st_->pos == st_->end && st_->eof;
        return Read::kLine;
    }

private:
    // Reads more bytes after the unused ones. kLine when bytes came or the
    // end was seen.
    Read Fill(bool streaming) {
        try {
            if (st_->pos > 0) {
                std::memmove(st_->buffer.data(), st_->buffer.data() + st_->pos, st_->end - st_->pos);
                st_->end -= st_->pos;
                st_->pos = 0;
            }
            if (st_->buffer.size() < st_->end + kReadSize + 1) st_->buffer.resize(st_->end + kReadSize + 1);
        } catch (const std::bad_alloc &) {
            return Read::kNoMemory;
        }
        char *dst = st_->buffer.data() + st_->end;
        const size_t room = st_->buffer.size() - st_->end - 1;
        if (st_->fd < 0) return FillStream(dst, room);
        if (streaming) WaitForBatch();
        // The descriptor does not block: a read that finds nothing waits in
        // poll for bytes or the deadline, so no wait outlasts the run.
        for (;;) {
            ssize_t m = vexo::sys::Read(st_->fd, dst, room);
            if (m < 0) {
                // A signal caught without SA_RESTART interrupts the read; no
                // byte is lost, read on.
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    Read w = WaitForBytes();
                    if (w != Read::kLine) return w;
                    continue;
                }
                st_->error = true;
                return Read::kError;
            }
            if (m == 0)
                st_->eof = true;
            else
                st_->end += static_cast<size_t>(m);
            st_->answered = true;
            return Read::kLine;
        }
    }

    // The wait's bounds and the cancel request: engine/search_wait.h.
    Read WaitForBytes() { return vexo::WaitForOutput(st_) ? Read::kLine : Read::kTimedOut; }

    Read FillStream(char *dst, size_t room) {
        for (;;) {
            errno = 0;
            size_t m = std::fread(dst, 1, room, st_->stream);
            st_->end += m;
            if (m > 0) return Read::kLine;
            if (std::ferror(st_->stream)) {
                if (errno == EINTR) {
                    std::clearerr(st_->stream);
                    continue;
                }
                st_->error = true;
                return Read::kError;
            }
            st_->eof = true;
            return Read::kLine;
        }
    }

    // When the buffer is used up and the pipe holds less than a batch, give
    // the tool a moment to write more: the reader then wakes once per batch
    // instead of once per entry, which costs the tool far less. A tool that
    // has ended or writes slowly only adds the one pause.
    void WaitForBatch() {
        int avail = 0;
        if (ioctl(st_->fd, FIONREAD, &avail) != 0 || avail >= static_cast<int>(kReadSize)) return;
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }

    vexo::OutputState *st_;
};

// Lines of a stream the library knows nothing of (a caller's own FILE): read
// through stdio's public calls, any length. Interrupted reads are joined.
class StdioReader {
public:
    explicit StdioReader(FILE *f) : f_(f) {}
    StdioReader(const StdioReader &) = delete;
    StdioReader &operator=(const StdioReader &) = delete;
    ~StdioReader() {
        std::free(line_);
        std::free(aux_);
    }
    Read Next(char **line, size_t *len) {
        size_t have = 0;
        for (;;) {
            char **dst = have == 0 ? &line_ : &aux_;
            size_t *cap = have == 0 ? &cap_ : &auxCap_;
            errno = 0;
            ssize_t m = getline(dst, cap, f_);
            const int err = errno;
            bool interrupted = std::ferror(f_) && err == EINTR;
            if (interrupted) std::clearerr(f_);
            if (m < 0 && err == ENOMEM) return Read::kNoMemory;
            if (m > 0 && have > 0) {
                if (have + static_cast<size_t>(m) + 1 > cap_) {
                    char *grown = static_cast<char *>(std::realloc(line_, have + static_cast<size_t>(m) + 1));
                    if (!grown) return Read::kNoMemory;
                    line_ = grown;
                    cap_ = have + static_cast<size_t>(m) + 1;
                }
                std::memcpy(line_ + have, aux_, static_cast<size_t>(m) + 1);
            }
            size_t total = have + (m > 0 ? static_cast<size_t>(m) : 0);
            if (total > kMaxEntryBytes) return Read::kTooLarge;
            if (interrupted && (total == 0 || line_[total - 1] != '\n')) {
                have = total;
                continue;
            }
            if (total == 0) return std::ferror(f_) ? Read::kError : Read::kEnd;
            if (line_[total - 1] == '\n') line_[--total] = '\0';
            *line = line_;
            *len = total;
            return Read::kLine;
        }
    }

private:
    FILE *f_;
    char *line_ = nullptr, *aux_ = nullptr;
    size_t cap_ = 0, auxCap_ = 0;
};

// A failure of reading: the search is ended (its files removed) where the
// tool can no longer be trusted, and the call fails with a library error
// that names the cause.
int ReadFailure(Read r, VEXOLDAP_RESULT *pResult) {
    switch (r) {
    case Read::kTimedOut:
        vexo::SearchClose(pResult);  // reaps the killed tool: "timed out"
        return -1;
    case Read::kTooLarge:
        VEXO_LOG_ERR("%s:%d a line or entry of the output exceeds %lu bytes", static_cast<unsigned long>(kMaxEntryBytes));
        vexo::ErrSet(LDAP_ERR_ENTRY_TOO_LARGE);
        KELBC_ERR_SET(KELBC_ERR_READ);
        return -1;
    case Read::kNoMemory:
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        VEXO_LOG_ERR("%s:%d out of memory");
        return -1;
    default:
        KELBC_ERR_SET(KELBC_ERR_READ);
        return -1;
    }
}

// The output ended inside an entry: it was cut. The tool is reaped; when it
// says nothing worse, the library error names the cut.
int CutEntry(VEXOLDAP_RESULT *pResult) {
    VEXO_LOG_ERR("%s:%d the output ended inside entry %d", pResult->nEntry);
    vexo::ResultRemoveAll(pResult);
    if (vexo::SearchClose(pResult) == 0) vexo::ErrSet(LDAP_ERR_OUTPUT_CUT);
    return -1;
}

// Parse's answer when a paged search was started again: read the new run.
constexpr int kRestarted = 2;

// A restarted paged search whose new run does not begin with the entries
// delivered already (the directory changed meanwhile) fails as the refused
// run did: no entry is delivered twice or left out unnoticed.
int ReplayMismatch(VEXOLDAP_RESULT *pResult, int failedStatus) {
    VEXO_LOG_ERR("%s:%d the paged search started again does not repeat the %d entries delivered",
                 pResult->nEntry);
    vexo::ResultRemoveAll(pResult);
    vexo::SearchClose(pResult);
    pResult->nExitStatus = failedStatus;
    vexo::ErrSet(failedStatus);
    return -1;
}

// The output has ended after a whole entry: the tool is reaped and its end
// decides; a paged search its page refused is started again first.
int EndOfOutput(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, vexo::OutputState *st) {
    vexo::PagedRestart *note = vexo::RestartOf(st);
    std::string key;
    int workingPage = 0;
    if (note) {
        if (note->replay > 0) return ReplayMismatch(pResult, note->failedStatus);
        const int rc = vexo::RestartPagedSearch(req, pResult);
        if (rc != 0) return rc < 0 ? -1 : kRestarted;
        if (note->restarted && !note->remembered) {
            key = note->key;
            workingPage = note->pageSize;
        }
    }
    const int outcome = vexo::SearchClose(pResult);
    if (outcome == 0 && workingPage > 0) vexo::RememberPageSize(key, workingPage);
    return outcome;
}

template <typename Reader>
int Parse(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, Reader &reader, vexo::OutputState *st) {
    vexo::PagedRestart *note = vexo::RestartOf(st);
    vexo::LdifParser parser;
    for (;;) {
        char *line = nullptr;
        size_t n = 0;
        Read r;
        if constexpr (std::is_same_v<Reader, BufferReader>)
            r = reader.Next(&line, &n, pResult->nEntry >= kStreamingEntries);
        else
            r = reader.Next(&line, &n);
        if (r == Read::kEnd) {
            if (vexo::LdifParser::InEntry(*pResult)) return CutEntry(pResult);
            return EndOfOutput(req, pResult, st);
        }
        if (r != Read::kLine) return ReadFailure(r, pResult);
        // The DN of each entry is kept while a restart may still need it: to
        // check that a new run repeats the entries delivered before.
        const bool replaying = note && note->replay > 0;
        if (note && (replaying || pResult->nEntry < note->pageSize) && vexo::LdifIsDnLine(line))
            note->pendingDn.assign(line, n);
        const vexo::LdifStep step = parser.Line(line, n, req.nOffset, req.nLimit, replaying, pResult);
        switch (step) {
        case vexo::LdifStep::kMore:
            continue;
        case vexo::LdifStep::kTooLarge:
            return ReadFailure(Read::kTooLarge, pResult);
        case vexo::LdifStep::kFailed:
            return -1;
        case vexo::LdifStep::kReplayed:
            if (--note->replay == 0 && note->pendingDn != note->lastDn)
                return ReplayMismatch(pResult, note->failedStatus);
            continue;
        case vexo::LdifStep::kPassed:
        case vexo::LdifStep::kEntry:
            break;
        }
        if (note) {
            note->lastDn.swap(note->pendingDn);
            if (note->restarted && !note->remembered) {
                // The new page got past the refusal: it works here.
                vexo::RememberPageSize(note->key, note->pageSize);
                note->remembered = true;
            }
        }
        if (step == vexo::LdifStep::kPassed) continue;
        // When the output ends right after this entry, the tool is reaped
        // before the entry counts: a tool that died does not deliver (a
        // non-zero exit status fails the next call). This is what single
        // reads rely on; a long listing learns of a dead tool at the call
        // after its last entry, which it always makes, and streams on
        // without waiting here.
        if constexpr (std::is_same_v<Reader, BufferReader>) {
            if (!st || st->pid < 0 || pResult->nEntry > kStreamingEntries) return 1;
            bool atEnd = false;
            Read pr = reader.PeekEnd(&atEnd, false);
            if (pr != Read::kLine) return ReadFailure(pr, pResult);
            if (atEnd) {
                vexo::ReapReader(st);
                if (st->status < 0 || WIFSIGNALED(st->status)) {
                    vexo::ResultRemoveAll(pResult);
                    vexo::SearchClose(pResult);
                    return -1;
                }
            }
        }
        return 1;
    }
}

int Next(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult) {
    if (vexo::ResultRemoveAll(pResult) < 0) return -1;
    if (!pResult->pOutput) return 0;
    while (vexo::OutputState *st = vexo::ReaderState(pResult->pOutput)) {
        int rc;
        if (st->eof && st->pos == st->end) {
            rc = EndOfOutput(req, pResult, st);
        } else {
            BufferReader reader(st);
            rc = Parse(req, pResult, reader, st);
        }
        if (rc != kRestarted) return rc;
    }
    if (!pResult->pOutput) return -1;  // a restart that could not start (its error is set)
    if (std::feof(pResult->pOutput)) return vexo::SearchClose(pResult);
    StdioReader reader(pResult->pOutput);
    return Parse(req, pResult, reader, nullptr);
}

}  // namespace

namespace vexo {

int SearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult->plistAttr);
    VEXO_CHECK(NULL != pResult->plistValue);
    VEXO_CHECK(NULL != pRequest);
    return NoThrow(-1, [&] { return Next(*pRequest, pResult); });
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPSearchGetNext(const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult) {
    VEXO_CHECK(NULL != pResult);
    return vexo::SearchGetNext(pRequest, pResult);
}
