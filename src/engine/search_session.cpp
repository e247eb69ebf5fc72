// One search's child, reader and parser; the search's end (SearchClose).
#include "engine/search_session.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>

#include "engine/ldap_result.h"
#include "engine/run_limits.h"
#include "engine/search_close.h"
#include "engine/tool_command.h"
#include "engine/tool_outcome.h"
#include "foundation/ldap_debug.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "kelbc_error.h"

namespace vexo {
namespace {

// After this many entries a search counts as a long listing: the reader then
// lets the tool's output gather between wake-ups. Short searches (probes,
// lookups) never wait.
constexpr int kStreamingEntries = 64;
// What is read of the tool's standard error to tell the causes of a failure apart.
constexpr size_t kMaxErrorText = 64 * 1024;
// The mark of a session's handle (see Handle).
constexpr uintptr_t kHandleTag = 1;
// Next's answer inside the session when a paged search was started again.
constexpr int kRestarted = 2;

// With debug on, what the tool said on its standard error, line by line.
void LogErrors(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(pos, end - pos);
        VEXO_LOG_ERR("%s:%d   %s", line.c_str());
        pos = end;
    }
}

// A failure of reading. The search is ended (by the caller, SessionEnd)
// where the tool can no longer be trusted; the call fails with a library
// error that names the cause.
int ReadFailure(Read r, SessionEnd *pEnd) {
    switch (r) {
    case Read::kTimedOut:
        pEnd->how = SessionEnd::kFailed;  // the close reaps the tool: "timed out"
        return -1;
    case Read::kTooLarge:
        VEXO_LOG_ERR("%s:%d a line or entry of the output exceeds %lu bytes",
                     static_cast<unsigned long>(kLdifMaxEntryBytes));
        ErrSet(LDAP_ERR_ENTRY_TOO_LARGE);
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

// A restarted paged search whose new run does not begin with the entries
// delivered already (the directory changed meanwhile) fails as the refused
// run did: no entry is delivered twice or left out unnoticed.
int ReplayMismatch(VEXOLDAP_RESULT *pResult, const PagedRestart &note, SessionEnd *pEnd) {
    VEXO_LOG_ERR("%s:%d the paged search started again does not repeat the %d entries delivered", pResult->nEntry);
    ResultRemoveAll(pResult);
    pEnd->how = SessionEnd::kMismatch;
    pEnd->failedStatus = note.failedStatus;
    return -1;
}

}  // namespace

SearchSession::~SearchSession() { EndChild(); }

FILE *SearchSession::Handle() {
    static_assert(alignof(SearchSession) > kHandleTag, "the handle's mark needs an aligned session");
    return reinterpret_cast<FILE *>(reinterpret_cast<uintptr_t>(this) | kHandleTag);
}

SearchSession *SearchSession::Of(FILE *pOutput) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(pOutput);
    return (v & kHandleTag) ? reinterpret_cast<SearchSession *>(v & ~kHandleTag) : nullptr;
}

void SearchSession::EndChild() {
    if (!child_.running()) return;
    // A tool whose output was not read to its end is stopped now: nobody
    // reads what it would still print, and it may be waiting on a server
    // that never answers (or a bound or a cancel request ended the reading).
    if (!reader_.eof()) child_.Kill();
    bool timedOut = false;
    child_.Wait(bounds_.deadline, &timedOut);
    bounds_.timedOut = bounds_.timedOut || timedOut;
}

int SearchSession::Launch(const std::string &path, const std::vector<std::string> &argv, UniqueFd errors,
                          const std::vector<int> &passFds, int runSeconds, std::string servers) {
    EndChild();
    WaitBounds bounds = SearchWaitBounds(runSeconds);
    SpawnOptions opts;
    opts.stderrFd = errors.get();
    opts.passFds = passFds;
    int out = -1;
    const pid_t pid = Spawn(path, argv, opts, &out);
    if (pid < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    ChildProcess child(pid);
    UniqueFd output(out);
    // The reader waits for output in poll, within the run's bounds: a
    // descriptor that would block in read could outlast them, so a search
    // whose output cannot be made non-blocking does not start (the child is
    // ended with it).
    const int flags = sys::Fcntl(out, F_GETFL, 0);
    if (flags < 0 || sys::Fcntl(out, F_SETFL, flags | O_NONBLOCK) < 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    child_ = std::move(child);
    output_ = std::move(output);
    errors_ = std::move(errors);
    servers_ = std::move(servers);
    bounds_ = bounds;
    reader_.ReadPipe(output_.get(), &bounds_);
    return 0;
}

int SearchSession::Close(VEXOLDAP_RESULT *pResult) {
    // Whether the tool's output was read to its end: a tool stopped earlier
    // (the caller had what it wanted) is killed here, and its end says
    // nothing about the search.
    const bool readToEnd = reader_.eof() || bounds_.timedOut;
    if (!child_.started()) return -1;
    output_.reset();
    EndChild();
    auto errorText = [this]() noexcept -> std::string {
        try {
            return ReadStderrFile(errors_.get(), kMaxErrorText);
        } catch (...) {
            return std::string();
        }
    };
    const int status = child_.status();
    int outcome = 0;
    if (status < 0) {
        outcome = -1;
    } else if (WTERMSIG(status) != 0) {
        if (DebugEnabled()) VEXO_LOG_ERR("%s:%d ldapsearch terminate abnormal %d", status);
        if (bounds_.timedOut) {
            ToolFailure failure = ClassifyToolFailure(-1, true, "");
            if (failure.libraryError == LDAP_ERR_CANCELLED) {
                VEXO_LOG_ERR("%s:%d ldapsearch was cancelled and killed");
            } else if (bounds_.silentFor > 0) {
                VEXO_LOG_ERR("%s:%d ldapsearch killed: the server sent nothing for %d s", bounds_.silentFor);
                failure.diagnostic = "the server sent nothing for " + std::to_string(bounds_.silentFor) + " s";
            } else {
                VEXO_LOG_ERR("%s:%d ldapsearch timed out after %d s and was killed", RunTimeoutSeconds());
            }
            RecordToolFailure(failure);
        } else if (readToEnd) {
            // The tool died: what it printed may be cut anywhere.
            ErrSet(LDAP_ERR_OUTPUT_CUT);
        }
        outcome = -1;
    } else if (WEXITSTATUS(status) != 0) {
        int s = WEXITSTATUS(status);
        if (DebugEnabled()) VEXO_LOG_ERR("%s:%d ldapsearch return %d", s);
        pResult->nExitStatus = s;
        ErrSet(s);
        RecordToolExit(s, errorText(), servers_);
        outcome = -1;
    }
    if (outcome < 0 && errors_ && DebugEnabled()) {
        try {
            LogErrors(errorText());
        } catch (...) {
        }
    }
    return outcome;
}

// The output has ended after a whole entry: the tool's end decides (the
// caller's close); a paged search its page refused is started again first.
int SearchSession::EndOfOutput(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, SessionEnd *pEnd) {
    if (PagedRestart *note = restart_.get()) {
        if (note->replay > 0) return ReplayMismatch(pResult, *note, pEnd);
        const int rc = RestartPagedSearch(req, pResult, *this);
        if (rc > 0) return kRestarted;
        if (rc < 0) {
            pEnd->how = SessionEnd::kDiscard;
            return -1;
        }
        if (note->restarted && !note->remembered) {
            pEnd->key = note->key;
            pEnd->workingPage = note->pageSize;
        }
    }
    pEnd->how = SessionEnd::kClose;
    return 0;
}

int SearchSession::Parse(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, SessionEnd *pEnd) {
    PagedRestart *note = restart_.get();
    parser_.Reset();
    for (;;) {
        char *line = nullptr;
        size_t n = 0;
        const Read r = reader_.Next(&line, &n, pResult->nEntry >= kStreamingEntries);
        if (r == Read::kEnd) {
            if (LdifParser::InEntry(*pResult)) {
                // The output ended inside an entry: it was cut.
                VEXO_LOG_ERR("%s:%d the output ended inside entry %d", pResult->nEntry);
                ResultRemoveAll(pResult);
                pEnd->how = SessionEnd::kCut;
                return -1;
            }
            return EndOfOutput(req, pResult, pEnd);
        }
        if (r != Read::kLine) return ReadFailure(r, pEnd);
        // The DN of each entry is kept while a restart may still need it: to
        // check that a new run repeats the entries delivered before.
        const bool replaying = note && note->replay > 0;
        if (note && (replaying || pResult->nEntry < note->pageSize) && LdifIsDnLine(line))
            note->pendingDn.assign(line, n);
        const LdifStep step = parser_.Line(line, n, req.nOffset, req.nLimit, replaying, pResult);
        switch (step) {
        case LdifStep::kMore:
            continue;
        case LdifStep::kTooLarge:
            return ReadFailure(Read::kTooLarge, pEnd);
        case LdifStep::kFailed:
            return -1;
        case LdifStep::kReplayed:
            if (--note->replay == 0 && note->pendingDn != note->lastDn) return ReplayMismatch(pResult, *note, pEnd);
            continue;
        case LdifStep::kPassed:
        case LdifStep::kEntry:
            break;
        }
        if (note) {
            note->lastDn.swap(note->pendingDn);
            if (note->restarted && !note->remembered) {
                // The new page got past the refusal: it works here.
                RememberPageSize(note->key, note->pageSize);
                note->remembered = true;
            }
        }
        if (step == LdifStep::kPassed) continue;
        // When the output ends right after this entry, the tool is waited
        // for before the entry counts: a tool that died does not deliver (a
        // non-zero exit status fails the next call). This is what single
        // reads rely on; a long listing learns of a dead tool at the call
        // after its last entry, which it always makes, and streams on
        // without waiting here.
        if (!child_.started() || pResult->nEntry > kStreamingEntries) return 1;
        bool atEnd = false;
        const Read pr = reader_.PeekEnd(&atEnd, false);
        if (pr != Read::kLine) return ReadFailure(pr, pEnd);
        if (atEnd) {
            EndChild();
            if (child_.status() < 0 || WIFSIGNALED(child_.status())) {
                ResultRemoveAll(pResult);
                pEnd->how = SessionEnd::kFailed;
                return -1;
            }
        }
        return 1;
    }
}

int SearchSession::Next(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, SessionEnd *pEnd) {
    for (;;) {
        *pEnd = SessionEnd{};
        const int rc = reader_.done() ? EndOfOutput(req, pResult, pEnd) : Parse(req, pResult, pEnd);
        if (rc != kRestarted) return rc;
    }
}

int SearchClose(VEXOLDAP_RESULT *pResult) {
    if (!pResult) return 0;
    int outcome = 0;
    if (pResult->pOutput) {
        std::unique_ptr<SearchSession> session(SearchSession::Of(pResult->pOutput));
        pResult->pOutput = nullptr;
        // A caller's own stream is not ours to close: its search just ends,
        // as one whose tool cannot be had.
        outcome = session ? session->Close(pResult) : -1;
    }
    pResult->szErrFile[0] = '\0';  // no error file is named: it is anonymous
    if (pResult->szPwFile[0]) {
        sys::Unlink(pResult->szPwFile);
        pResult->szPwFile[0] = '\0';
    }
    return outcome;
}

void SearchDiscard(VEXOLDAP_RESULT *pResult) {
    if (!pResult || !pResult->pOutput) return;
    delete SearchSession::Of(pResult->pOutput);
    pResult->pOutput = nullptr;
}

}  // namespace vexo
