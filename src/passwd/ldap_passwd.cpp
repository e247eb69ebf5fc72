// Password change through /usr/bin/ldappasswd (the password modify extended
// operation), or through unicodePwd on Active Directory, which does not have
// that operation. Both passwords reach the tool only as inherited anonymous
// files ("-y" and "-T" name /dev/fd/N).
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/server_list.h"
#include "foundation/ldap_debug.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include <vector>

#include "engine/run_limits.h"
#include "engine/ldaps_probe.h"
#include "engine/tool_outcome.h"
#include "foundation/ldap_diagnostic.h"
#include "internal/child_process.h"
#include "internal/temp_file.h"
#include "passwd/passwd_calls.h"
#include "passwd/passwd_target.h"
#include "vexoldap.h"

namespace {

constexpr const char *kLdappasswd = VEXO_PATH_LDAPPASSWD;
constexpr int kMaxInterrupts = 5;
// The result Active Directory gives the password modify operation it lacks.
constexpr int kProtocolError = 2;

// Renders the vector as one line for the log: the first entry as it is,
// every later one after a blank, quoted unless it is an option. The names of
// the private files appear, never their contents.
std::string RenderCommand(const std::vector<std::string> &argv) {
    constexpr size_t kMax = 1023;
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string piece;
        if (i == 0)
            piece = argv[i];
        else if (argv[i][0] == '-')
            piece = " " + argv[i];
        else
            piece = " '" + argv[i] + "'";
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

// Looks through the tool's output in lines of at most 1023 bytes (a longer
// line counts in pieces); returns true with *result set at the first line
// that names a non-zero code.
bool ReadResponse(const std::string &output, int *result) {
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        size_t end = nl == std::string::npos ? output.size() : nl + 1;
        if (end - pos > 1023) end = pos + 1023;
        const std::string line = output.substr(pos, end - pos);
        pos = end;
        if (vexo::DebugEnabled()) VEXO_LOG_DEBUG("%s:%d Response: [%s]", line.c_str());
        int code = 0;
        if (CodeInLine(line.c_str(), &code) && code != 0) {
            *result = code;
            return true;
        }
    }
    return false;
}

// True when what the tool wrote shows it stopped before the change went
// out: it could not connect, start TLS or bind.
bool StoppedBeforeTheChange(const std::string &errors) {
    for (const char *stage : {"ldap_sasl_bind", "ldap_start_tls", "ldap_initialize", "ldap_bind"})
        if (errors.find(stage) != std::string::npos) return true;
    return false;
}

int RunLdappasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass, bool *pUnsent) {
    *pUnsent = true;
    std::string uri;
    std::vector<std::string> argv;
    // Both passwords reach the tool as inherited anonymous sealed files
    // (descriptors 3 and 4, named /dev/fd/N): nothing of them is on disk.
    vexo::UniqueFd pwFd, newPwFd;
    std::vector<int> passFds;
    try {
        uri = vexo::ToolUris(pHost->szUri, pHost->nSSLType);
        argv.emplace_back(kLdappasswd);
        argv.emplace_back("-x");
        argv.emplace_back("-H");
        argv.push_back(uri);
        // StartTLS is required: a refused StartTLS must not send either
        // password in clear.
        if (pHost->nSSLType == LDAP_SSL_START_TLS) argv.emplace_back("-ZZ");
        if (pHost->szBindDN) {
            argv.emplace_back("-D");
            argv.emplace_back(pHost->szBindDN);
            if (pHost->szBindPW) {
                pwFd = vexo::SecretFd(pHost->szBindPW);
                if (!pwFd) {
                    KELBC_ERR_SET(KELBC_ERR_OPEN);
                    return -1;
                }
                passFds.push_back(pwFd.get());
                argv.emplace_back("-y");
                argv.push_back(vexo::ChildFdPath(2 + static_cast<int>(passFds.size())));
            }
        }
        newPwFd = vexo::SecretFd(szClearPass);
        if (!newPwFd) {
            KELBC_ERR_SET(KELBC_ERR_OPEN);
            return -1;
        }
        passFds.push_back(newPwFd.get());
        argv.emplace_back("-T");
        argv.push_back(vexo::ChildFdPath(2 + static_cast<int>(passFds.size())));
        argv.emplace_back("-o");
        argv.push_back(vexo::NetTimeoutOption());
        // The options end here: a DN beginning with "-" is never an option.
        argv.emplace_back("--");
        argv.emplace_back(szUserDN);

        if (vexo::DebugEnabled()) VEXO_LOG_DEBUG("%s:%d cmd: %s", RenderCommand(argv).c_str());
    } catch (const std::bad_alloc &) {
        VEXO_LOG_ERR("%s:%d Failed to alloc arg (%m)");
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }

    vexo::SetDiagnostic("");  // the diagnostic text is that of the last tool run
    vexo::ToolRun run;
    run.stopAfterInterrupts = kMaxInterrupts;
    if (!vexo::RunTool(kLdappasswd, argv, passFds, vexo::OperationTimeoutSeconds(), &run)) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    *pUnsent = run.status != 0 && StoppedBeforeTheChange(run.errors);
    int result = 0;
    bool stopped = false;
    if (run.interrupted) {
        result = -1;
        stopped = true;
    } else {
        stopped = ReadResponse(run.output, &result);
    }
    const int status = run.status;
    if (run.timedOut) {
        VEXO_LOG_ERR("%s:%d ldappasswd timed out after %d s and was killed", vexo::OperationTimeoutSeconds());
        vexo::RecordToolFailure(vexo::ClassifyToolFailure(-1, true, run.errors));
        result = -1;
    } else if (status < 0 || WIFSIGNALED(status) || !WIFEXITED(status)) {
        result = -1;
    } else if (!stopped) {
        result = WEXITSTATUS(status);
    }
    if (result > 0) {
        // The result code is returned as it is; the server's result (which
        // ldappasswd prints as "Result: ... (N)" and exits with 1) becomes
        // the library error and its text the diagnostic, and causes the code
        // alone cannot tell (timeout, unreachable server, certificate,
        // StartTLS) become the library error.
        vexo::ToolFailure f = vexo::ClassifyToolFailure(WIFEXITED(status) ? WEXITSTATUS(status) : result, false,
                                                        run.errors + run.output);
        vexo::ProbeLdapsTrust(uri, &f);
        vexo::RecordToolFailure(f);
    }
    if (result != 0) VEXO_LOG_ERR("%s:%d Failed to set password for %s (ret=%d)", szUserDN, result);
    return result;
}

}  // namespace

int vexo::PasswdExtendedOperation(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass,
                                  bool *pUnsent) {
    *pUnsent = true;
    if (!vexo::ServerListFits(pHost->szUri, pHost->nSSLType)) return -1;
    return RunLdappasswd(pHost, szUserDN, szClearPass, pUnsent);
}

int vexo::Passwd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass) {
    if (!vexo::ServerListFits(pHost->szUri, pHost->nSSLType)) return -1;
    if (vexo::passwd::StopsBeforeSending(pHost, szUserDN)) return -1;
    bool unsent = true;
    const int r = RunLdappasswd(pHost, szUserDN, szClearPass, &unsent);
    if (r == kProtocolError && vexo::passwd::ServerChangeWay(pHost) == vexo::passwd::ChangeWay::kUnicodePwd) {
        VEXO_LOG_ERR("%s:%d The server has no password modify operation and is Active Directory: unicodePwd instead");
        return vexo::UnicodePwdChange(pHost, szUserDN, szClearPass);
    }
    return r;
}

extern "C" VEXOLDAP_API int VEXOLDAPPasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN,
                                           const char *szClearPass) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != szUserDN);
    VEXO_CHECK(NULL != szClearPass);
    return vexo::NoThrow(-1, [&] { return vexo::Passwd(pHost, szUserDN, szClearPass); });
}
