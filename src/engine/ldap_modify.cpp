// Applying an LDIF change file with ldapmodify.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "engine/run_limits.h"
#include "engine/server_list.h"
#include "engine/tool_command.h"
#include "engine/tool_outcome.h"
#include "foundation/ldap_debug.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/child_process.h"
#include "internal/sys_calls.h"
#include "internal/temp_file.h"
#include "internal/unique_fd.h"
#include "vexoldap.h"

namespace {

// With debug on, each non-empty output line of the tool is logged.
void LogOutput(const std::string &output) {
    vexo::ForEachLine(output, [](std::string_view line) {
        if (!line.empty()) VEXO_LOG_ERR("%s:%d %.*s", static_cast<int>(line.size()), line.data());
        return false;
    });
}

// Runs ldapmodify on the change file named szFile (for the tool), or, with
// ldifFd (-1: none), on that descriptor, passed as the tool's 4 after the
// password's 3. The outcome carries the channels; the callers publish it.
vexo::Status Run(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, const char *szFile, int ldifFd, int blAdd) {
    // The whole list, never cut (the caller checked that it fits). The bind
    // DN and the password are always passed, empty for an anonymous host.
    vexo::ToolCommand cmd(vexo::kLdapModifyPath);
    cmd.Add(blAdd ? "-ax" : "-x");
    cmd.Servers(pHost->szUri, pHost->nSSLType, vexo::StartTlsForm::kJoinedWithH);
    cmd.BindDN(pHost->szBindDN);
    // The password reaches the tool as its inherited descriptor 3, an
    // anonymous sealed file: nothing of it is ever on disk.
    std::string pwName;
    if (vexo::Status s = cmd.AddSecret(pHost->szBindPW, &pwName); s.Failed()) return s;
    cmd.Add("-f");
    cmd.Add(ldifFd >= 0 ? cmd.PassFd(ldifFd) : std::string(szFile));
    cmd.Add("-y");
    cmd.Add(pwName);
    cmd.ConnectTimeout();
    const std::vector<std::string> &argv = cmd.argv();
    const bool blDebug = vexo::DebugEnabled() == 1;
    if (blDebug)
        VEXO_LOG_ERR("%s:%d %s %s %s '%s' %s '%s' %s '%s' %s '%s' -o %s", argv[0].c_str(), argv[1].c_str(),
                     argv[2].c_str(), argv[3].c_str(), argv[4].c_str(), argv[5].c_str(), argv[6].c_str(),
                     argv[7].c_str(), argv[8].c_str(), argv[9].c_str(), argv[11].c_str());

    // The diagnostic text is that of the last tool run: this one's, or none.
    vexo::Status outcome;
    outcome.Diagnostic("");
    vexo::ToolRun run;
    if (!cmd.Run(vexo::OperationTimeoutSeconds(), &run)) {
        VEXO_LOG_ERR("%s:%d Execute [%s] failed!", vexo::kLdapModifyPath);
        return outcome.SetResult(-1).VEXO_CORE(KELBC_ERR_OPEN);
    }
    if (blDebug) LogOutput(run.output);
    const int status = run.status;
    if (status == 0 && !run.timedOut) return outcome;
    if (status < 0) return outcome.SetResult(-1);
    if (run.timedOut)
        return vexo::Then(outcome, vexo::ToolTimeoutStatus("ldapmodify", vexo::OperationTimeoutSeconds(), run.errors));
    if (WTERMSIG(status) != 0) {
        VEXO_LOG_ERR("%s:%d ldapmodify terminate abnormal %d", status);
        return outcome.SetResult(-1);
    }
    int s = WEXITSTATUS(status);
    if (blDebug) VEXO_LOG_ERR("%s:%d ldapmodify return %d", s);
    pLDIF->nExitStatus = s;
    // The exit status is the library error unless the tool's text tells more.
    outcome.Library(s);
    return vexo::Then(outcome, vexo::ToolExitStatus(s, run.errors, cmd.uris()));
}

// The named change file, closed and checked, applied (Modify without the
// clean-up).
vexo::Status ApplyFile(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd) {
    if (!vexo::ServerListFits(pHost->szUri, pHost->nSSLType)) return -1;
    // A file that could not be written completely is never applied: the
    // close tells (and empties the file), and so does the file itself when
    // the caller closed it and did not look at the result.
    if (vexo::LdifClose(pLDIF) < 0) {
        VEXO_LOG_ERR("%s:%d the change file [%s] could not be written whole: not applied", pLDIF->szFileName);
        return -1;
    }
    if (vexo::LdifIsEmpty(pLDIF)) return 0;
    vexo::UniqueFd file(vexo::sys::Open(pLDIF->szFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    std::string why = "cannot be opened";
    if (!file || !vexo::LdifComplete(pLDIF, file.get(), &why)) {
        VEXO_LOG_ERR("%s:%d the change file [%s] %s: not applied", pLDIF->szFileName, why.c_str());
        return vexo::Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
    }
    file.reset();
    return Run(pHost, pLDIF, pLDIF->szFileName, -1, blAdd);
}

// The change in the anonymous file ldifFd, sealed and checked, applied.
vexo::Status ApplyAnonymous(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd, bool keepCopy) {
    if (!vexo::ServerListFits(pHost->szUri, pHost->nSSLType)) return -1;
    // A text that could not be written completely is never applied.
    if (vexo::LdifSealAnonymous(pLDIF, ldifFd) < 0) {
        VEXO_LOG_ERR("%s:%d the change could not be written whole: not applied");
        return -1;
    }
    if (pLDIF->nAttrTotal < 1) return 0;
    std::string why;
    if (!vexo::LdifComplete(pLDIF, ldifFd, &why)) {
        VEXO_LOG_ERR("%s:%d the change %s: not applied", why.c_str());
        return vexo::Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
    }
    if (keepCopy && vexo::DebugEnabled()) vexo::LdifKeepCopy(ldifFd);
    return Run(pHost, pLDIF, nullptr, ldifFd, blAdd);
}

}  // namespace

namespace vexo {

int Modify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(0 != strlen(pLDIF->szFileName));

    SweepDeadLeftovers();
    // The file is removed on every path, an exception included.
    struct Unlink {
        VEXOLDAP_LDIF *ldif;
        ~Unlink() {
            LdifClose(ldif);
            LdifUnlink(ldif);
        }
    } unlink{pLDIF};
    // Published before the file is removed, as the steps' channels always were.
    return NoThrow(-1, [&] { return Publish(ApplyFile(pHost, pLDIF, blAdd)); });
}

namespace {

int ModifyAnonymousFile(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd, bool keepCopy) {
    SweepDeadLeftovers();
    return NoThrow(-1, [&] { return Publish(ApplyAnonymous(pHost, pLDIF, ldifFd, blAdd, keepCopy)); });
}

}  // namespace

int ModifyFd(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(0 <= ldifFd);
    return ModifyAnonymousFile(pHost, pLDIF, ldifFd, blAdd, false);
}

int ModifyAnonymous(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int ldifFd, int blAdd) {
    VEXO_CHECK(NULL != pHost->szUri);
    VEXO_CHECK(0 <= ldifFd);
    return ModifyAnonymousFile(pHost, pLDIF, ldifFd, blAdd, true);
}

}  // namespace vexo

extern "C" VEXOLDAP_API int VEXOLDAPModify(const VEXOLDAP_HOST *pHost, VEXOLDAP_LDIF *pLDIF, int blAdd) {
    VEXO_CHECK(((void *)0) != pHost);
    return vexo::Modify(pHost, pLDIF, blAdd);
}
