// Existence, creation and temporary names of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "file_text.h"
#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "kelbc_file.h"

// Tests whether a path can be reached, creates a file, and reserves a unique name beside a given
// one. The two creating functions ask KELBCFaultHit before the real open, so an armed fault takes
// the same path as a failed open.
extern "C" int KELBCFileExist(const char *szPath) {
    struct stat st {};
    return (szPath && stat(szPath, &st) == 0) ? 1 : 0;
}

extern "C" int KELBCFileTouch(const char *szPath) {
    if (!szPath || !*szPath) return KELBC_FAIL(KELBC_ERR_ARG);
    // Without O_TRUNC an existing file keeps its content; 0600 applies only to a new one.
    int fd = KELBCFaultHit(KELBC_FAULT_OPEN) ? -1 : open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return KELBC_FAIL(KELBC_ERR_OPEN);
    close(fd);
    return 0;
}

extern "C" int KELBCFileITmpName(const char *szFile, char *szTmp, size_t cbTmp) {
    if (!szFile || !*szFile || !szTmp) return KELBC_FAIL(KELBC_ERR_ARG);
    // "<szFile>.<pid>.<n>": room for the longest process id and counter.
    static const size_t kSuffixMax = sizeof ".2147483647.4294967295";
    if (cbTmp < std::strlen(szFile) + kSuffixMax) return KELBC_FAIL(KELBC_ERR_ARG);
    std::string name;
    int fd = KELBCFaultHit(KELBC_FAULT_OPEN) ? -1 : kelbc::CreateBeside(szFile, &name);  // exclusive, 0600
    if (fd < 0) {
        szTmp[0] = '\0';
        return KELBC_FAIL(KELBC_ERR_OPEN);
    }
    close(fd);
    // The empty file stays on disk and holds the name for the caller.
    std::memcpy(szTmp, name.c_str(), name.size() + 1);
    return 0;
}
