// Temporary files: secrets handed to children as anonymous files, the guard
// of a temporary copy named in a caller's buffer, and the sweep of what
// killed callers left in /tmp. (Files built beside the ones they replace
// belong to internal/file_store.h.)
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/unique_fd.h"

namespace vexo {

// A secret handed to a child as an inherited descriptor instead of a named
// file: an anonymous memory file (no name on any file system, so nothing is
// left behind whatever happens to this process) holding exactly `content`,
// mode 0600, sealed against any change, read from its start. The child names
// it "/dev/fd/N". An invalid descriptor on failure.
UniqueFd SecretFd(const std::string &content);
// The name under which a child sees its descriptor number n.
std::string ChildFdPath(int n);

// Removes a temporary file that someone else created under a name held in
// a caller's buffer, on every path (an exception too), unless Release() was
// called; an empty name removes nothing. After the file was renamed into
// place the name is gone and the removal does nothing.
class RemoveGuard {
public:
    explicit RemoveGuard(const char *szPath) : path_(szPath) {}
    RemoveGuard(const RemoveGuard &) = delete;
    RemoveGuard &operator=(const RemoveGuard &) = delete;
    ~RemoveGuard();
    void Release() { path_ = nullptr; }

private:
    const char *path_;
};

// Removes from /tmp what killed callers of the library left behind: search
// error files ("ldapsearch.err.<pid>.<n>", made by earlier versions) and LDIF
// change files ("<pid>_<n>.ldif"). A file goes only when the process its name
// holds is gone (never this process's own), and it is a regular file of the
// caller's effective user with one link, not a link; with debug on, LDIF
// files stay for inspection. Cheap when nothing changed: /tmp is scanned
// again only when it changed since the last scan or that scan kept files of
// processes still running. The removal is the file store's one sweep
// (internal/file_store.h SweepDead). Failures are ignored.
void SweepDeadLeftovers() noexcept;

// Whether the name of a file in /tmp is a leftover name of the library
// (above), and the process id it holds.
bool LeftoverName(const char *szName, pid_t *pPid);

// Writes all of data to fd, retrying on EINTR and short writes.
bool WriteAll(int fd, const void *data, size_t size);

}  // namespace vexo
