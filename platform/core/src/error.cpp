// Per-thread core error record.
#include "kelbc_error.h"

#include <cstdio>

namespace {
// Keeps the last recorded error code with its source file and line, one record per thread, so a
// thread reads back only what it recorded itself.
struct CoreError {
    int code = 0;
    char file[128] = "";
    int line = 0;
};
thread_local CoreError t_error;
}  // namespace

extern "C" int KELBCErrSetEx(int nCode, const char *szFile, int nLine) {
    t_error.code = nCode;
    if (nCode == 0) {
        t_error.file[0] = '\0';
        t_error.line = 0;
    } else {
        // Copies at most 127 characters, so szFile need not outlive the call.
        std::snprintf(t_error.file, sizeof t_error.file, "%s", szFile ? szFile : "");
        t_error.line = nLine;
    }
    return nCode;
}

extern "C" int KELBCErrGet(void) { return t_error.code; }
extern "C" const char *KELBCErrorGetFile(void) { return t_error.file; }
extern "C" int KELBCErrorGetLine(void) { return t_error.line; }
