/*
 * Builds a tool's command line step by step, together with the descriptors the tool inherits, and
 * turns a failed run into a status. Arguments land in the order of the calls, and descriptor
 * numbers follow the order in which secrets and passed descriptors are added. The object owns the
 * secrets' files, so it has to outlive the run that uses them.
 */
#include "engine/tool_command.h"

#include "engine/ldaps_probe.h"
#include "engine/run_limits.h"
#include "engine/server_list.h"
#include "engine/tool_outcome.h"
#include "foundation/vexo_log.h"
#include "internal/temp_file.h"
#include "vexoldap.h"

namespace vexo {

// The path is always the first entry, which path() relies on; after TakeArgv there is no path left
// to run.
ToolCommand::ToolCommand(const char *szPath) { argv_.emplace_back(szPath); }

void ToolCommand::Add(std::string arg) { argv_.push_back(std::move(arg)); }

void ToolCommand::Servers(const char *szList, int nSSLType, StartTlsForm form) {
    const bool startTls = nSSLType == LDAP_SSL_START_TLS;
    uris_ = ToolUris(szList, nSSLType);
    // The URIs must be the very next argument, since the H that ends "-ZZH" takes them as its
    // value.
    argv_.emplace_back(startTls && form == StartTlsForm::kJoinedWithH ? "-ZZH" : "-H");
    argv_.push_back(uris_);
    if (startTls && form == StartTlsForm::kAfterServers) argv_.emplace_back("-ZZ");
}

void ToolCommand::ServerUris(const std::string &uris) {
    uris_ = uris;
    argv_.emplace_back("-H");
    argv_.push_back(uris_);
}

void ToolCommand::BindDN(const char *szBindDN) {
    argv_.emplace_back("-D");
    argv_.emplace_back(szBindDN ? szBindDN : "");
}

Status ToolCommand::AddSecret(const char *szSecret, std::string *pName) {
    UniqueFd fd = SecretFd(szSecret ? szSecret : "");
    if (!fd) return Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
    // Nothing below throws once the descriptor is listed.
    secrets_.reserve(secrets_.size() + 1);
    // PassFd lists the bare number before secrets_ takes ownership. With the room reserved above,
    // push_back need not allocate, so passFds_ cannot be left naming a file already closed.
    std::string name = PassFd(fd.get());
    secrets_.push_back(std::move(fd));
    *pName = std::move(name);
    return Status();
}

Status ToolCommand::AddSecretOption(const char *szOption, const char *szSecret) {
    std::string name;
    // The secret comes first, so a failure leaves no option in argv_ without its value.
    if (Status s = AddSecret(szSecret, &name); s.Failed()) return s;
    argv_.emplace_back(szOption);
    argv_.push_back(std::move(name));
    return Status();
}

bool ToolCommand::Secret(const char *szSecret, std::string *pName) { return Publish(AddSecret(szSecret, pName)) == 0; }

bool ToolCommand::SecretOption(const char *szOption, const char *szSecret) {
    return Publish(AddSecretOption(szOption, szSecret)) == 0;
}

std::string ToolCommand::PassFd(int fd) {
    // Numbers 0 to 2 are the standard streams, so the first descriptor becomes 3 and the next 4.
    // The name has to be formed before the push, which changes the size.
    std::string name = ChildFdPath(3 + static_cast<int>(passFds_.size()));
    passFds_.push_back(fd);
    return name;
}

void ToolCommand::ConnectTimeout() {
    argv_.emplace_back("-o");
    argv_.push_back(NetTimeoutOption());
}

void ToolCommand::EndOfOptions() { argv_.emplace_back("--"); }

bool ToolCommand::Run(int runSeconds, ToolRun *run) const { return RunTool(path(), argv_, passFds_, runSeconds, run); }

std::string RenderArgv(const std::vector<std::string> &argv, size_t cbMax) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string piece;
        if (i == 0)
            piece = argv[i];
        else if (argv[i].starts_with("-"))
            piece = " " + argv[i];
        else
            piece = " '" + argv[i] + "'";
        // The line never exceeds cbMax, so the subtraction cannot wrap. With cbMax 10, "tool -x"
        // (7) has room for three characters of " 'abc'" and ends as "tool -x 'a".
        if (line.size() + piece.size() > cbMax) {
            line.append(piece, 0, cbMax - line.size());
            break;
        }
        line += piece;
    }
    return line;
}

Status ToolTimeoutStatus(const char *szTool, int seconds, const std::string &text) {
    VEXO_LOG_ERR("%s:%d %s timed out after %d s and was killed", szTool, seconds);
    return ToolFailureStatus(ClassifyToolFailure(-1, true, text));
}

Status ToolExitStatus(int exitStatus, const std::string &text, const std::string &uris) {
    ToolFailure failure = ClassifyToolFailure(exitStatus, false, text);
    // The probe works on the failure itself, so it has to run before the status is made from it.
    ProbeLdapsTrust(uris, &failure);
    return ToolFailureStatus(failure);
}

void RecordToolTimeout(const char *szTool, int seconds, const std::string &text) {
    Publish(ToolTimeoutStatus(szTool, seconds, text));
}

void RecordToolExit(int exitStatus, const std::string &text, const std::string &uris) {
    Publish(ToolExitStatus(exitStatus, text, uris));
}

}  // namespace vexo
