// One run of an OpenLDAP tool (ldapsearch, ldapmodify, ldappasswd): the
// command line with the options every tool shares, the secrets handed over
// as inherited anonymous files, the run itself and what its end means.
//
// What every tool gets from here:
//   - "-H" and the host's whole server list, each server an LDAP URL of the
//     host's SSL mode ("ldaps://" for LDAP_SSL_LDAPS), never cut; with
//     StartTLS, "-ZZ": StartTLS required, so a refused StartTLS never sends
//     the bind (or a password) in clear;
//   - "-D" and the bind DN; passwords only as inherited anonymous sealed
//     files, named "/dev/fd/N" after their option ("-y", "-T"), never on
//     the command line nor on disk;
//   - "-o nettimeout=N", the connect limit (engine/run_limits.h);
//   - the run: standard error in an anonymous file (nothing of what the tool
//     says is ever left on disk), standard output read whole, every run
//     ended at its deadline; the environment and working directory are the
//     library's, not the caller's (internal/tool_environment.h: every child
//     of an OpenLDAP tool's path starts with them, whoever starts it);
//   - the outcome: a run killed at its deadline and a run that ended with a
//     non-zero exit status become the library error and the diagnostic, as
//     tool_outcome.h tells them from the tool's text, an "unreachable"
//     ldaps:// list probed once for a certificate that does not verify.
//
// Each tool keeps its own vector, built from these pieces in its own order
// (the vectors are part of what the tools' callers and their tests see):
//   ldapsearch  -LLL -x [-H URIS [-ZZ]] [-D DN [-y /dev/fd/3]] [-b BASE]
//               [-z N] [-s SCOPE] [-E EXT] [-E pr=N/noprompt]
//               -o nettimeout=N [-- FILTER ATTRS...]
//   ldapmodify  -x|-ax -H|-ZZH URIS -D DN -f FILE -y /dev/fd/3
//               -o nettimeout=N
//   ldappasswd  -x -H URIS [-ZZ] [-D DN [-y /dev/fd/3]] -T /dev/fd/N
//               -o nettimeout=N -- DN
//   the probe   ldapsearch -x -d 1 -H URIS -b "" -s base -o nettimeout=N
#pragma once

#include <string>
#include <vector>

#include "foundation/status.h"
#include "foundation/system_paths.h"
#include "internal/child_process.h"
#include "internal/unique_fd.h"

namespace vexo {

inline constexpr const char *kLdapSearchPath = VEXO_PATH_LDAPSEARCH;
inline constexpr const char *kLdapModifyPath = VEXO_PATH_LDAPMODIFY;
inline constexpr const char *kLdapPasswdPath = VEXO_PATH_LDAPPASSWD;

// How StartTLS is asked for: "-ZZ" after the server list, or ldapmodify's
// "-ZZH" in place of "-H" (the same options to the tool).
enum class StartTlsForm { kAfterServers, kJoinedWithH };

// The command line of one tool run and the descriptors it inherits. Throws
// std::bad_alloc.
class ToolCommand {
public:
    explicit ToolCommand(const char *szPath);
    ToolCommand(ToolCommand &&) = default;
    ToolCommand &operator=(ToolCommand &&) = default;

    // Room for n arguments in all.
    void Reserve(size_t n) { argv_.reserve(n); }
    // One argument as it is.
    void Add(std::string arg);
    // "-H" and the "-H" form of the list (server_list.h ToolUris); with
    // LDAP_SSL_START_TLS also StartTLS, required, in the given form.
    void Servers(const char *szList, int nSSLType, StartTlsForm form = StartTlsForm::kAfterServers);
    // "-H" and a list already in its "-H" form, without StartTLS.
    void ServerUris(const std::string &uris);
    // "-D" and the DN ("" for NULL).
    void BindDN(const char *szBindDN);
    // Makes an anonymous sealed file holding exactly szSecret (NULL: empty),
    // the tool's next inherited descriptor (3, 4, ...), and sets *pName to
    // the name the tool opens ("/dev/fd/N"). -1 with the core error
    // KELBC_ERR_OPEN when the file cannot be made.
    Status AddSecret(const char *szSecret, std::string *pName);
    // The same, then szOption and the name.
    Status AddSecretOption(const char *szOption, const char *szSecret);
    // AddSecret and AddSecretOption for callers that still read the
    // channels: the status published, false on its failure.
    bool Secret(const char *szSecret, std::string *pName);
    bool SecretOption(const char *szOption, const char *szSecret);
    // Hands the caller's descriptor (open until the run ends) to the tool as
    // its next inherited one; the name the tool opens.
    std::string PassFd(int fd);
    // "-o" and "nettimeout=N", the connect limit.
    void ConnectTimeout();
    // "--": nothing after it is taken for an option.
    void EndOfOptions();

    const std::string &path() const { return argv_.front(); }
    const std::vector<std::string> &argv() const { return argv_; }
    std::vector<std::string> TakeArgv() { return std::move(argv_); }
    // The descriptors handed to the tool, in order (its 3, 4, ...).
    const std::vector<int> &passFds() const { return passFds_; }
    // The "-H" value, "" before Servers or ServerUris.
    const std::string &uris() const { return uris_; }

    // Runs the tool to its end or to runSeconds (child_process.h RunTool).
    // False when it could not be started.
    bool Run(int runSeconds, ToolRun *run) const;

private:
    std::vector<std::string> argv_;
    std::vector<UniqueFd> secrets_;  // the anonymous files this command made
    std::vector<int> passFds_;
    std::string uris_;
};

// argv as one line for the debug log: the first entry as it is, every later
// one after a blank, bare when it begins with "-", else in single quotes; at
// most cbMax characters (the last piece cut). Names of the secrets' files
// appear, never their contents.
std::string RenderArgv(const std::vector<std::string> &argv, size_t cbMax);

// A run of the named tool ("ldapmodify") killed at its deadline after
// seconds: logs "<tool> timed out after N s and was killed"; -1 with the
// timeout (a cancelled run: the cancel) as the library error, with the
// server's text of `text` as the diagnostic when there is one.
Status ToolTimeoutStatus(const char *szTool, int seconds, const std::string &text);

// A run that ended with exitStatus (1..255) after writing `text` (standard
// error, and output where the tool reports there): -1 with the library
// error and the diagnostic (tool_outcome.h), after one probe of an ldaps://
// list (uris, the run's "-H") that the tool could not reach.
Status ToolExitStatus(int exitStatus, const std::string &text, const std::string &uris);

// The two above, published, for callers that still set the channels
// themselves.
void RecordToolTimeout(const char *szTool, int seconds, const std::string &text);
void RecordToolExit(int exitStatus, const std::string &text, const std::string &uris);

}  // namespace vexo
