#include "engine/tool_outcome.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/cancel.h"
#include "vexoldap.h"

namespace vexo {
namespace {

bool Contains(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// The server's own text: what follows the first "additional info:"
// (ldapmodify, ldappasswd) or "Additional information:" (ldapsearch), any
// case, to the line end.
std::string AdditionalInfo(const std::string &text) {
    static const char kTag[] = "additional info";
    static const char kLonger[] = "rmation";
    for (size_t i = 0; i + sizeof kTag - 1 <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, kTag, sizeof kTag - 1) != 0) continue;
        size_t start = i + sizeof kTag - 1;
        if (strncasecmp(text.c_str() + start, kLonger, sizeof kLonger - 1) == 0) start += sizeof kLonger - 1;
        if (start >= text.size() || text[start] != ':') continue;
        ++start;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        size_t end = text.find('\n', start);
        std::string info = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!info.empty() && (info.back() == '\r' || info.back() == ' ')) info.pop_back();
        if (!info.empty()) return info;
    }
    return "";
}

// The LDAP result the server sent, as the tools print it: ldappasswd's
// "Result: Constraint violation (19)" and ldapsearch's "result: 4 Size
// limit exceeded" (any case, at the start of a line). 0 when there is none
// or the result is success.
int ServerResult(const std::string &text) {
    int result = 0;
    ForEachLine(text, [&result](std::string_view view) {
        const std::string line(view);
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || strncasecmp(line.c_str() + lead, "result:", 7) != 0) return false;
        std::string rest = line.substr(lead + 7);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
        int code = -1;
        // "Result: text (N)"
        if (!rest.empty() && rest.back() == ')') {
            size_t open = rest.rfind('(');
            if (open != std::string::npos && open + 2 < rest.size()) {
                std::string digits = rest.substr(open + 1, rest.size() - open - 2);
                if (digits.size() <= 3 && digits.find_first_not_of("0123456789") == std::string::npos)
                    code = std::atoi(digits.c_str());
            }
        }
        // "result: N text"
        if (code < 0) {
            size_t first = rest.find_first_not_of(" \t");
            if (first != std::string::npos && std::isdigit(static_cast<unsigned char>(rest[first]))) {
                size_t last = rest.find_first_not_of("0123456789", first);
                std::string digits = rest.substr(first, last == std::string::npos ? std::string::npos : last - first);
                if (digits.size() <= 3) code = std::atoi(digits.c_str());
            }
        }
        if (code > 0 && code <= 255) {
            result = code;
            return true;
        }
        return false;
    });
    return result;
}

// The first line that is not a warning of the tool about its own options.
std::string FirstLine(const std::string &text) {
    std::string first;
    ForEachLine(text, [&first](std::string_view view) {
        std::string line(view);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos) return false;
        line.erase(0, lead);
        if (line.rfind("Warning:", 0) == 0) return false;
        first = std::move(line);
        return true;
    });
    return first;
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
    } else if (const int server = ServerResult(text); server > 0) {
        // The server's own result, whatever the tool made of it as its exit
        // status (ldappasswd exits with 1 for every refusal).
        f.libraryError = server;
    } else if (exitStatus == 1 && !Contains(text, "(1)") && f.diagnostic.empty()) {
        // The tools exit with 1 for their own failures; a server's
        // operationsError shows as "(1)" in their message, and a server
        // that answered at all leaves its text after "additional info:".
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

Status ToolFailureStatus(const ToolFailure &failure) {
    Status s(-1);
    if (failure.libraryError != 0) s.Library(failure.libraryError);
    s.Diagnostic(failure.diagnostic);
    return s;
}

void RecordToolFailure(const ToolFailure &failure) { Publish(ToolFailureStatus(failure)); }

}  // namespace vexo
