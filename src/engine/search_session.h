// One search: the ldapsearch child, the one reader of its output and the
// LDIF parser, with the paged restart note when the search pages. The
// public result record holds only a handle to it (VEXOLDAP_RESULT's
// pOutput, see Handle); everything of the run lives here, and nothing of it
// in any process-wide table.
//
// The child is ended in one place, EndChild: by the session's Close (the
// search's end, with its outcome), by its destruction (a search freed or
// abandoned, nothing reported) and before a paged restart starts the next
// run. A cancel request, a bound on the server's silence or the run's
// deadline only make the reader fail; the end that follows stops the tool.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/ldif_parse.h"
#include "engine/paged_restart.h"
#include "engine/search_reader.h"
#include "engine/search_wait.h"
#include "internal/child_process.h"
#include "internal/unique_fd.h"
#include "vexoldap.h"

namespace vexo {

// How a read ended the search, for the end that the caller makes of it
// (ldap_search_next.cpp): the session never deletes itself.
struct SessionEnd {
    enum How {
        kOpen,      // the search goes on (also after a failure the caller may read past)
        kClose,     // the output ended: the close's outcome is the read's
        kCut,       // the output ended inside an entry: fails, "output cut" unless the close says worse
        kFailed,    // the read failed and the search ends (a bound, a tool that died)
        kMismatch,  // a restarted paged run does not repeat what was delivered: fails as the refused run
        kDiscard,   // a paged restart could not start: the search ends, unreported (its error is set)
    };
    How how = kOpen;
    int failedStatus = 0;  // kMismatch: the refused run's exit status
    std::string key;       // kClose: the servers and bind DN whose working page size...
    int workingPage = 0;   // ...is kept when the close succeeds (>0)
};

class SearchSession {
public:
    SearchSession() = default;
    SearchSession(const SearchSession &) = delete;
    SearchSession &operator=(const SearchSession &) = delete;
    // Ends the child (EndChild); nothing is reported.
    ~SearchSession();

    // The value stored in VEXOLDAP_RESULT's pOutput while the search runs:
    // the session's address with its lowest bit set. It is no stdio stream
    // and must never be used as one; it is never NULL, so "pOutput != NULL"
    // still means "a search runs". A stdio FILE is at least pointer-aligned,
    // so a caller's own stream set there (read with VEXOLDAPSearchGetNext as
    // LDIF) is never taken for a session.
    FILE *Handle();
    // The session a result's pOutput names, nullptr for a caller's stream.
    static SearchSession *Of(FILE *pOutput);

    // Starts path with argv, its standard error into errors (an anonymous
    // file, or invalid for /dev/null), passFds as its descriptors 3, 4, ...,
    // the run bounded by runSeconds; servers is the "-H" list, kept for the
    // close. A run before it is ended first (a paged restart). 0, or -1
    // with the core error KELBC_ERR_OPEN and no child.
    int Launch(const std::string &path, const std::vector<std::string> &argv, UniqueFd errors,
               const std::vector<int> &passFds, int runSeconds, std::string servers);

    // Reads a caller's own stream instead of a child's output (a session
    // made for one read; it never starts a child).
    void ReadStream(FILE *stream) { reader_.ReadStream(stream); }

    // The next delivered entry into pResult: 1, 0 or -1 as
    // VEXOLDAPSearchGetNext; *pEnd says whether and how the read ended the
    // search. The session's own run only ever ends here for a restart.
    int Next(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, SessionEnd *pEnd);

    // Ends the child and tells how the run ended: 0 after success, -1 after
    // a signal (a timeout, a cancel, a tool that died), a non-zero exit
    // status (into nExitStatus and the library error, classified with the
    // tool's text) or when no child ran. Logs as the debug switch says.
    int Close(VEXOLDAP_RESULT *pResult);

    // Ends the child now: killed unless its output was read to the end,
    // then waited for within the run's deadline. Nothing is reported.
    void EndChild();
    // After EndChild: the wait status (-1 when none could be had), and
    // whether a bound ended the run.
    int status() const { return child_.status(); }
    bool timedOut() const { return bounds_.timedOut; }
    bool started() const { return child_.started(); }

    // The paged restart note (paged_restart.h), nullptr when none.
    PagedRestart *restart() const { return restart_.get(); }
    void SetRestart(std::unique_ptr<PagedRestart> note) { restart_ = std::move(note); }

private:
    int EndOfOutput(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, SessionEnd *pEnd);
    int Parse(const VEXOLDAP_SEARCH_REQUEST &req, VEXOLDAP_RESULT *pResult, SessionEnd *pEnd);

    ChildProcess child_;
    UniqueFd output_;      // the read end of the child's standard output (non-blocking)
    UniqueFd errors_;      // the anonymous file holding the child's standard error
    std::string servers_;  // the servers the child talks to ("-H"), for the close's probe
    WaitBounds bounds_;
    LineReader reader_;
    LdifParser parser_;
    std::unique_ptr<PagedRestart> restart_;
};

}  // namespace vexo
