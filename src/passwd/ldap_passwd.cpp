// Password change through /usr/bin/ldappasswd. Both passwords reach the tool
// only as the contents of private files ("-y" and "-T").
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/server_list.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/temp_file.h"
#include "kelbc_proc.h"
#include "vexoldap.h"

namespace {

constexpr const char *kLdappasswd = "/usr/bin/ldappasswd";
constexpr int kMaxInterrupts = 5;

// Renders the vector as one line for the log: the first entry as it is,
// every later one after a blank, quoted unless it is an option. The names of
// the private files appear, never their contents.
std::string RenderCommand(const std::array<const char *, 13> &argv) {
    constexpr size_t kMax = 1023;
    std::string line;
    for (size_t i = 0; i < argv.size() && argv[i]; ++i) {
        std::string piece;
        if (i == 0)
            piece = argv[i];
        else if (argv[i][0] == '-')
            piece = std::string(" ") + argv[i];
        else
            piece = std::string(" '") + argv[i] + "'";
        if (line.size() + piece.size() > kMax) {
            line.append(piece, 0, kMax - line.size());
            break;
        }
        line += piece;
    }
    return line;
}

// The number after the first "(" of a line, when there is one.
bool CodeInLine(const char *line, int *code) {
    const char *paren = std::strchr(line, '(');
    if (!paren) return false;
    char *end = nullptr;
    const long n = std::strtol(paren + 1, &end, 10);
    if (end == paren + 1) return false;
    *code = static_cast<int>(n);
    return true;
}

// Reads the tool's output; returns true with *result set when reading stopped
// with a result (a non-zero code, or -1 after too many interrupted reads).
bool ReadResponse(FILE *out, int *result) {
    char line[1024];
    int interrupts = 0;
    for (;;) {
        errno = 0;
        if (!std::fgets(line, sizeof line, out)) {
            if (std::ferror(out) && errno == EINTR) {
                std::clearerr(out);
                if (++interrupts >= kMaxInterrupts) {
                    *result = -1;
                    return true;
                }
                continue;
            }
            return false;  // end of output or a read error
        }
        if (VEXOLDAPDebugEnabled()) VEXO_LOG_DEBUG("%s:%d Response: [%s]", line);
        int code = 0;
        if (CodeInLine(line, &code) && code != 0) {
            *result = code;
            // The rest is not looked at, but drained, so that the tool can
            // never die of a broken pipe after it reported its result.
            while (std::fgets(line, sizeof line, out) || (std::ferror(out) && errno == EINTR)) std::clearerr(out);
            return true;
        }
    }
}

int RunLdappasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass) {
    std::string uri, bindDn;
    vexo::TempFile pwFile, newPwFile;
    std::array<const char *, 13> argv{};
    try {
        uri = vexo::ToolUris(pHost->szUri, pHost->nSSLType);
        size_t n = 0;
        argv[n++] = kLdappasswd;
        argv[n++] = "-x";
        argv[n++] = "-H";
        argv[n++] = uri.c_str();
        if (pHost->nSSLType == LDAP_SSL_START_TLS) argv[n++] = "-Z";
        if (pHost->szBindDN) {
            argv[n++] = "-D";
            argv[n++] = pHost->szBindDN;
            if (pHost->szBindPW) {
                if (!pwFile.Create("/tmp", "ldappasswd.bind.", pHost->szBindPW)) {
                    KELBC_ERR_SET(KELBC_ERR_OPEN);
                    return -1;
                }
                argv[n++] = "-y";
                argv[n++] = pwFile.path().c_str();
            }
        }
        if (!newPwFile.Create("/tmp", "ldappasswd.new.", szClearPass)) {
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        argv[n++] = "-T";
        argv[n++] = newPwFile.path().c_str();
        argv[n++] = szUserDN;

        if (VEXOLDAPDebugEnabled()) VEXO_LOG_DEBUG("%s:%d cmd: %s", RenderCommand(argv).c_str());
    } catch (const std::bad_alloc &) {
        VEXO_LOG_ERR("%s:%d Failed to alloc arg (%m)");
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }

    FILE *out = KELBCPopenv(kLdappasswd, "r", const_cast<char *const *>(argv.data()));
    if (!out) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    int result = 0;
    const bool stopped = ReadResponse(out, &result);
    const int status = KELBCPclose(out);
    if (status < 0 || WIFSIGNALED(status) || !WIFEXITED(status))
        result = -1;
    else if (!stopped)
        result = WEXITSTATUS(status);
    // The private files go when pwFile and newPwFile go out of scope.
    pwFile.Remove();
    newPwFile.Remove();
    if (result != 0) VEXO_LOG_ERR("%s:%d Failed to set password for %s (ret=%d)", szUserDN, result);
    return result;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPPasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN,
                                           const char *szClearPass) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != szUserDN);
    VEXO_CHECK(NULL != szClearPass);
    return vexo::NoThrow(-1, [&] { return RunLdappasswd(pHost, szUserDN, szClearPass); });
}
