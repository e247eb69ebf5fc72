// Existence, creation and temporary names of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "file_text.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "kelbc_fault.h"

extern "C" int KELBCFileExist(const char *szPath) {
    struct stat st {};
    return (szPath && stat(szPath, &st) == 0) ? 1 : 0;
}

extern "C" int KELBCFileTouch(const char *szPath) {
    if (!szPath || !*szPath) return KELBC_FAIL(KELBC_ERR_ARG);
    int fd = KELBCFaultHit(KELBC_FAULT_OPEN) ? -1 : open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return KELBC_FAIL(KELBC_ERR_OPEN);
    close(fd);
    return 0;
}

extern "C" int KELBCFileITmpName(const char *szFile, char *szTmp, size_t cbTmp) {
    if (!szFile || !*szFile || !szTmp) return KELBC_FAIL(KELBC_ERR_ARG);
    size_t len = std::strlen(szFile);
    static const char kSuffix[] = ".XXXXXX";
    if (cbTmp < len + sizeof kSuffix) return KELBC_FAIL(KELBC_ERR_ARG);
    std::memcpy(szTmp, szFile, len);
    std::memcpy(szTmp + len, kSuffix, sizeof kSuffix);
    int fd = KELBCFaultHit(KELBC_FAULT_OPEN) ? -1 : mkostemp(szTmp, O_CLOEXEC);  // exclusive, 0600
    if (fd < 0) {
        szTmp[0] = '\0';
        return KELBC_FAIL(KELBC_ERR_OPEN);
    }
    close(fd);
    return 0;
}
