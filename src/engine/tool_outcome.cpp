#include "engine/tool_outcome.h"

#include <strings.h>

#include <cstring>

#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "internal/cancel.h"
#include "vexoldap.h"

namespace vexo {
namespace {

bool Contains(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// The text after the first "additional info:" (any case), to the line end.
std::string AdditionalInfo(const std::string &text) {
    static const char kTag[] = "additional info:";
    for (size_t i = 0; i + sizeof kTag - 1 <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, kTag, sizeof kTag - 1) != 0) continue;
        size_t start = i + sizeof kTag - 1;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        size_t end = text.find('\n', start);
        std::string info = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!info.empty() && (info.back() == '\r' || info.back() == ' ')) info.pop_back();
        if (!info.empty()) return info;
    }
    return "";
}

// The first line that is not a warning of the tool about its own options.
std::string FirstLine(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos) continue;
        line.erase(0, lead);
        if (line.rfind("Warning:", 0) == 0) continue;
        return line;
    }
    return "";
}

}  // namespace

ToolFailure ClassifyToolFailure(int exitStatus, bool timedOut, const std::string &text) {
    ToolFailure f;
    f.diagnostic = AdditionalInfo(text);
    if (timedOut && CancelRequested()) {
        // The caller stopped the run (VEXOLDAPCancel), not the server's silence.
        f.libraryError = LDAP_ERR_CANCELLED;
        f.diagnostic = "the run was cancelled";
        return f;
    }
    if (timedOut) {
        f.libraryError = LDAP_ERR_TIMED_OUT;
        if (f.diagnostic.empty()) f.diagnostic = "no answer from the server before the run's deadline";
        return f;
    }
    if (exitStatus < 0) return f;  // a signal: the library error stays as it was
    // After the server accepted StartTLS, a connect error is the TLS
    // handshake failing, above all on a certificate that does not verify
    // (the GnuTLS build of the tools says no more than that).
    if (Contains(text, "certificate verify failed") || Contains(text, "peer cert untrusted") ||
        Contains(text, "TLS: hostname does not match") || Contains(text, "ldap_start_tls: Connect error")) {
        f.libraryError = LDAP_ERR_CERTIFICATE_NOT_VERIFIED;
    } else if (Contains(text, "Can't contact LDAP server") || exitStatus == 255 || exitStatus == 245) {
        // -1 (server down) and -11 (connect error) as exit statuses.
        f.libraryError = LDAP_ERR_SERVER_UNREACHABLE;
    } else if (exitStatus == 251 || Contains(text, "Timed out")) {
        f.libraryError = LDAP_ERR_TIMED_OUT;  // -5: the connect timeout
    } else if (Contains(text, "ldap_start_tls")) {
        f.libraryError = LDAP_ERR_START_TLS_REFUSED;
    } else if (exitStatus == 1 && !Contains(text, "(1)")) {
        // The tools exit with 1 for their own failures; a server's
        // operationsError shows as "(1)" in their message.
        f.libraryError = LDAP_ERR_TOOL_FAILED;
    } else {
        f.libraryError = exitStatus;
    }
    // Without the server's own words, a failure of the tool's own is told
    // by its first message line.
    if (f.diagnostic.empty() &&
        (f.libraryError == LDAP_ERR_TOOL_FAILED || f.libraryError == LDAP_ERR_START_TLS_REFUSED ||
         f.libraryError == LDAP_ERR_CERTIFICATE_NOT_VERIFIED))
        f.diagnostic = FirstLine(text);
    return f;
}

void RecordToolFailure(const ToolFailure &failure) {
    if (failure.libraryError != 0) vexo::ErrSet(failure.libraryError);
    SetDiagnostic(failure.diagnostic);
}

}  // namespace vexo
