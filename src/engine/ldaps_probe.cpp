// One anonymous probe of an ldaps:// server list after a tool run failed as
// "can't contact": the TLS layer's debug lines tell a certificate that does
// not verify from a server that is down.
#include "engine/ldaps_probe.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include "engine/run_limits.h"
#include "engine/tool_command.h"
#include "foundation/vexo_log.h"
#include "internal/child_process.h"
#include "vexoldap.h"

namespace vexo {
namespace {

// What the OpenLDAP tools' TLS layers (GnuTLS and OpenSSL builds) print at
// "-d 1" when the server's certificate or its name does not verify.
constexpr const char *kVerifyFailures[] = {
    "peer cert untrusted or revoked",         "peer certificate is expired",
    "peer certificate not yet active",        "does not match common name in certificate",
    "unable to get CN from peer certificate", "certificate verify failed",
    "TLS certificate verification: Error",
};

bool NamesLdaps(const std::string &uris) {
    std::string lower(uris);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("ldaps://") != std::string::npos;
}

}  // namespace

std::string CertificateFailureLine(const std::string &debugText) {
    std::string failure;
    ForEachLine(debugText, [&failure](std::string_view view) {
        for (const char *what : kVerifyFailures) {
            if (view.find(what) == std::string_view::npos) continue;
            std::string line(view);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '.')) line.pop_back();
            failure = std::move(line);
            return true;
        }
        return false;
    });
    return failure;
}

void ProbeLdapsTrust(const std::string &uris, ToolFailure *pFailure) {
    if (pFailure->libraryError != LDAP_ERR_SERVER_UNREACHABLE || !NamesLdaps(uris)) return;
    try {
        // Anonymous: no -D, no password descriptor; the root DSE only. The
        // TLS settings are those of the failed run (the same environment).
        ToolCommand cmd(kLdapSearchPath);
        for (const char *arg : {"-x", "-d", "1"}) cmd.Add(arg);
        cmd.ServerUris(uris);
        for (const char *arg : {"-b", "", "-s", "base"}) cmd.Add(arg);
        cmd.ConnectTimeout();
        // Each server of the list may take the connect timeout; never more
        // than a whole run.
        const int servers = static_cast<int>(std::count(uris.begin(), uris.end(), ' ')) + 1;
        const int seconds = std::min(RunTimeoutSeconds(), ConnectTimeoutSeconds() * servers + 2);
        ToolRun run;
        if (!cmd.Run(std::max(seconds, 1), &run)) return;
        const std::string line = CertificateFailureLine(run.errors);
        if (line.empty()) return;
        pFailure->libraryError = LDAP_ERR_CERTIFICATE_NOT_VERIFIED;
        pFailure->diagnostic = line;
        VEXO_LOG_ERR("%s:%d The server's certificate does not verify: %s", line.c_str());
    } catch (const std::exception &) {
        // No probe (out of memory): the failure stays "unreachable".
    }
}

}  // namespace vexo
