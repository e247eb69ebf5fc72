/*
 * Wraps POSIX file calls so that failures become exceptions carrying the path and the errno text.
 * Reads and writes loop until everything is transferred, and the tree helpers create directories
 * from the outside in and remove them from the inside out.
 */
#include "support/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexotest {
namespace {

// Takes the reason from errno, so callers must not let another call change it first.
[[noreturn]] void Fail(const std::string &what, const std::string &path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string ReadFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open", path);
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal arrived before any data was read; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, which Fail still needs.
            int e = errno;
            close(fd);
            errno = e;
            Fail("cannot read", path);
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) Fail("cannot create", path);
    const char *p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            errno = e;
            Fail("cannot write", path);
        }
        // write() may accept only part of the data, so the next round continues after it.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // open() applies the umask to the mode and ignores it for an existing file, so it is set again
    // here: 0755 under umask 077 would otherwise end as 0700. close() is checked because some file
    // systems report write errors only then.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) Fail("cannot finish", path);
}

bool PathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string MakeTempDir(const std::string &prefix, const std::string &parent) {
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so tmpl then holds the real name.
    if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot create directory", tmpl);
    return tmpl;
}

void RemoveTree(const std::string &path) {
    if (!PathExists(path)) return;
    auto remove_one = [](const char *p, const struct stat *, int, struct FTW *) -> int {
        // An entry that has vanished since it was listed counts as removed.
        return remove(p) == 0 || errno == ENOENT ? 0 : -1;
    };
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following links out of the tree.
    if (nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) Fail("cannot remove", path);
}

std::vector<std::string> MakeDirs(const std::string &path) {
    std::vector<std::string> created;
    // Starting at 1 skips the leading slash: "/a/b" makes "/a" at position 2 and "/a/b" at 4.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) == 0) {
            created.push_back(dir);
        } else if (errno != EEXIST) {
            Fail("cannot create directory", dir);
        }
    }
    return created;
}

}  // namespace vexotest
