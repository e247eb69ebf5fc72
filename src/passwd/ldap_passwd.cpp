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
#include <optional>
#include <string>
#include <vector>

#include "engine/run_limits.h"
#include "engine/server_list.h"
#include "engine/tool_command.h"
#include "foundation/ldap_debug.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/child_process.h"
#include "passwd/passwd_calls.h"
#include "passwd/passwd_target.h"
#include "vexoldap.h"

namespace {

constexpr int kMaxInterrupts = 5;
// The longest command line the debug log shows.
constexpr size_t kMaxCommandLine = 1023;
// The result Active Directory gives the password modify operation it lacks.
constexpr int kProtocolError = 2;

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

// The run's result (0, the server's result code, or -1) with what it has to
// say on the channels; the callers publish it.
vexo::Status RunLdappasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass, bool *pUnsent) {
    *pUnsent = true;
    // Both passwords reach the tool as inherited anonymous sealed files
    // (descriptors 3 and 4, named /dev/fd/N): nothing of them is on disk.
    std::optional<vexo::ToolCommand> built;
    try {
        vexo::ToolCommand &cmd = built.emplace(vexo::kLdapPasswdPath);
        cmd.Add("-x");
        cmd.Servers(pHost->szUri, pHost->nSSLType);
        if (pHost->szBindDN) {
            cmd.BindDN(pHost->szBindDN);
            if (pHost->szBindPW)
                if (vexo::Status s = cmd.AddSecretOption("-y", pHost->szBindPW); s.Failed()) return s;
        }
        if (vexo::Status s = cmd.AddSecretOption("-T", szClearPass); s.Failed()) return s;
        cmd.ConnectTimeout();
        // The options end here: a DN beginning with "-" is never an option.
        cmd.EndOfOptions();
        cmd.Add(szUserDN);

        if (vexo::DebugEnabled())
            VEXO_LOG_DEBUG("%s:%d cmd: %s", vexo::RenderArgv(cmd.argv(), kMaxCommandLine).c_str());
    } catch (const std::bad_alloc &) {
        VEXO_LOG_ERR("%s:%d Failed to alloc arg (%m)");
        return vexo::Status(-1).VEXO_CORE(KELBC_ERR_ALLOC);
    }
    const vexo::ToolCommand &cmd = *built;

    // The diagnostic text is that of the last tool run: this one's, or none.
    vexo::Status outcome;
    outcome.Diagnostic("");
    vexo::ToolRun run;
    run.stopAfterInterrupts = kMaxInterrupts;
    if (!cmd.Run(vexo::OperationTimeoutSeconds(), &run)) return outcome.SetResult(-1).VEXO_CORE(KELBC_ERR_OPEN);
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
        outcome =
            vexo::Then(outcome, vexo::ToolTimeoutStatus("ldappasswd", vexo::OperationTimeoutSeconds(), run.errors));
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
        outcome = vexo::Then(outcome, vexo::ToolExitStatus(WIFEXITED(status) ? WEXITSTATUS(status) : result,
                                                           run.errors + run.output, cmd.uris()));
    }
    if (result != 0) VEXO_LOG_ERR("%s:%d Failed to set password for %s (ret=%d)", szUserDN, result);
    return outcome.SetResult(result);
}

}  // namespace

int vexo::PasswdExtendedOperation(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass,
                                  bool *pUnsent) {
    *pUnsent = true;
    if (!vexo::ServerListFits(pHost->szUri, pHost->nSSLType)) return -1;
    return vexo::Publish(RunLdappasswd(pHost, szUserDN, szClearPass, pUnsent));
}

int vexo::Passwd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass) {
    if (!vexo::ServerListFits(pHost->szUri, pHost->nSSLType)) return -1;
    if (vexo::passwd::StopsBeforeSending(pHost, szUserDN)) return -1;
    bool unsent = true;
    const int r = vexo::Publish(RunLdappasswd(pHost, szUserDN, szClearPass, &unsent));
    if (r == kProtocolError && vexo::passwd::ServerChangeWay(pHost) == vexo::passwd::ChangeWay::kUnicodePwd) {
        VEXO_LOG_ERR("%s:%d The server has no password modify operation and is Active Directory: unicodePwd instead");
        return vexo::UnicodePwdChange(pHost, szUserDN, szClearPass);
    }
    return r;
}

extern "C" VEXOLDAP_API int VEXOLDAPPasswd(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != szUserDN);
    VEXO_CHECK(NULL != szClearPass);
    return vexo::NoThrow(-1, [&] { return vexo::Passwd(pHost, szUserDN, szClearPass); });
}
