// The appliance's lists of local user and group names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexosdk_db.h"

namespace {

// Extracts the account names from the system's passwd and group files and publishes them as lists
// with one name per line. Build loads the source whole through ReadAll, collects the text before
// the first colon of each accepted line, creates the target's directories and writes a temporary
// file that is renamed over the target. ReadAll retries interrupted reads and reports success only
// at end of file, so a half-read source yields no list.
bool ReadAll(const char *path, std::string *pText) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        pText->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return n == 0;
}

// Creates the missing directories above path: the innermost owner-only, the others 0755.
bool MakeParents(const std::string &path) {
    size_t last = path.rfind('/');
    // For /usr/vexo/etc/private/db.user this makes /usr, /usr/vexo and /usr/vexo/etc with 0755 and
    // private with 0700; the search starts at 1 to skip the root slash.
    for (size_t pos = path.find('/', 1); pos != std::string::npos && pos <= last; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), pos == last ? 0700 : 0755) < 0 && errno != EEXIST) return false;
    }
    return true;
}

int Build(const char *source, const char *target) {
    try {
        std::string text, names;
        if (!ReadAll(source, &text)) {
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            size_t colon = line.find(':');
            // Lines starting with '+' or '-' are compat entries for the name service, not local
            // accounts.
            if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-' || colon == 0 ||
                colon == std::string::npos)
                continue;
            names += line.substr(0, colon) + "\n";
        }
        char tmp[4096];
        if (!MakeParents(target) || KELBCFileITmpName(target, tmp, sizeof tmp) < 0) {
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        // There is no O_CREAT, so the temporary file must already exist once KELBCFileITmpName has
        // returned.
        int fd = open(tmp, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        bool ok = fd >= 0;
        size_t done = 0;
        while (ok && done < names.size()) {
            ssize_t n = write(fd, names.data() + done, names.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        // The data is synced before the rename, so that a crash does not leave the target name on
        // unwritten content.
        ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
        if (fd >= 0 && close(fd) < 0) ok = false;
        if (!ok || rename(tmp, target) < 0) {
            unlink(tmp);
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}

}  // namespace

extern "C" int KELBUserDbBuild(void) { return Build("/etc/passwd", SDK_USER_DB); }
extern "C" int KELBGroupDbBuild(void) { return Build("/etc/group", SDK_GROUP_DB); }
