// Failures of the tool: one line naming the library error's string key and
// section, the LDAP result code of a failed tool run and its meaning, or the
// core error with its place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "kelbc_error.h"
#include "server_note.h"
#include "vexoldap.h"

namespace vexocli {
namespace {

// Builds the tool's failures from the error state that library calls leave behind and throws them
// as Failure. Callers clear that state before a library call and ask for a throw after it fails.
// The message then grows by appending to one shared ErrorInfo: the caller's words, the library
// error, the LDAP result, the server's own words and, where nothing better explains the failure,
// the core error. The order of these steps is therefore the order of the text. Lookup tables
// supply the wording, and the structured fields are filled along the way.
struct CodeText {
    int code;
    const char *text;
};

// LDAP result codes (RFC 4511 and its extensions) as the OpenLDAP tools name them.
const CodeText kLdapResults[] = {
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Time limit exceeded"},
    {4, "Size limit exceeded"},
    {5, "Compare False"},
    {6, "Compare True"},
    {7, "Authentication method not supported"},
    {8, "Strong(er) authentication required"},
    {10, "Referral"},
    {11, "Administrative limit exceeded"},
    {12, "Critical extension is unavailable"},
    {13, "Confidentiality required"},
    {14, "SASL bind in progress"},
    {16, "No such attribute"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Entry is a leaf"},
    {36, "Alias dereferencing problem"},
    {47, "Proxy Authorization Failure"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "Server is busy"},
    {52, "Server is unavailable"},
    {53, "Server is unwilling to perform"},
    {54, "Loop detected"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on non-leaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Operation affects multiple DSAs"},
    {76, "Virtual list view error"},
    {80, "Other (e.g., implementation specific) error"},
    {118, "Cancelled"},
    {119, "No Operation to Cancel"},
    {120, "Too Late to Cancel"},
    {121, "Cannot Cancel"},
    {122, "Assertion Failed"},
    {123, "Proxied Authorization Denied"},
};

// Client-side results of the OpenLDAP library (negative), which the tools
// return as their exit status modulo 256.
const CodeText kClientResults[] = {
    {-1, "Can't contact LDAP server"},
    {-2, "Local error"},
    {-3, "Encoding error"},
    {-4, "Decoding error"},
    {-5, "Timed out"},
    {-6, "Unknown authentication method"},
    {-7, "Bad search filter"},
    {-8, "User cancelled operation"},
    {-9, "Bad parameter to an ldap routine"},
    {-10, "Out of memory"},
    {-11, "Connect error"},
    {-12, "Not Supported"},
    {-13, "Control not found"},
    {-14, "No results returned"},
    {-15, "More results to return"},
    {-16, "Client Loop"},
    {-17, "Referral Limit Exceeded"},
};

// Core error codes the library records, and what they mean.
const CodeText kCoreErrors[] = {
    {0x0200, "out of memory"},
    {0x0700, "a configuration file is missing and cannot be made from its template"},
    {0x0900, "a child process cannot be started, or a file cannot be created or opened"},
    {0x0A00, "output or a file cannot be read"},
    {0x0D00, "invalid argument"},
    {0x1800, "the entry is not a posixGroup"},
    {0x1D00, "the entry has no uid or is not a posixAccount"},
    {0x2000, "the key is not in the store"},
    {0x2200, "the section is not in the file"},
    {0x2800, "a temporary copy cannot be moved over its file"},
    {0x2A00, "a file's mode or owner cannot be set, a section cannot be merged, or SSSD's caches cannot be cleared"},
    {0x3900, "the old file cannot be removed"},
    {0xD200, "a system service cannot be enabled, started, disabled or stopped"},
};

// The array size is deduced from the argument, so a table can grow without a count to keep. The
// search is linear, the first matching row wins, and nullptr means the code is not in the table.
template <size_t N>
const char *Find(const CodeText (&table)[N], int code) {
    for (const CodeText &row : table)
        if (row.code == code) return row.text;
    return nullptr;
}

std::string Hex4(int code) {
    char buf[16];
    // Pads to four digits, so 0x200 prints as 0x0200; a longer value is printed in full, not cut.
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(code));
    return buf;
}

// What the library's own situations mean, in words for the user.
const CodeText kLibrarySituations[] = {
    {LDAP_ERR_TIMED_OUT, "timed out: the directory server did not answer in time"},
    {LDAP_ERR_SERVER_UNREACHABLE, "the directory server cannot be reached (Can't contact LDAP server)"},
    {LDAP_ERR_CERTIFICATE_NOT_VERIFIED,
     "certificate not verified: the directory server's certificate does not "
     "verify"},
    {LDAP_ERR_START_TLS_REFUSED, "the directory server refused StartTLS; nothing was sent in clear"},
    {LDAP_ERR_OUTPUT_CUT, "the directory tool's answer was cut off (the tool died or stopped inside an entry)"},
    {LDAP_ERR_ENTRY_TOO_LARGE, "an entry of the directory's answer is larger than the library reads"},
    {LDAP_ERR_TOOL_FAILED, "the directory tool failed on this side (exit status 1, no result from the server)"},
    {LDAP_ERR_JOIN_LOCKED, "another join, leave or reset holds the join lock"},
};

bool Debugging() { return VEXOLDAPDebugEnabled() == 1; }

// The server's own words about the last failure, after the message.
void AppendDiagnostic(ErrorInfo &info) {
    const char *diag = VEXOLDAPErrGetDiagnostic();
    // Without server words both the message and info.diagnostic stay as they were, so no empty
    // quotes appear.
    if (!diag || !*diag) return;
    info.diagnostic = diag;
    info.message += ": \"" + info.diagnostic + "\"";
}

// The server's words, and for a failure of the connection what the noted
// servers tell: the TLS tools' "(unknown error code)" of a certificate that
// does not verify says nothing and is left out.
void AppendConnectionNote(ErrorInfo &info, int code) {
    if (code == LDAP_ERR_CERTIFICATE_NOT_VERIFIED) {
        const char *diag = VEXOLDAPErrGetDiagnostic();
        if (diag && *diag && std::string(diag) != "(unknown error code)") AppendDiagnostic(info);
        const std::string note = CertificateNotVerifiedNote();
        if (!note.empty()) info.message += " " + note;
        // Returns here because the diagnostic has already been handled; falling through would
        // append it a second time, or bring back the text filtered out above.
        return;
    }
    AppendDiagnostic(info);
    if (code == LDAP_ERR_SERVER_UNREACHABLE) {
        const std::string note = UnreachableNote();
        if (!note.empty()) info.message += ": " + note;
    }
}

// Fills the library-error and LDAP fields of info for code and appends their description.
void DescribeCode(ErrorInfo &info, int code) {
    // Appends to info.message, which must already end in the separator the caller wants, such as
    // "what: ". With a string key the text starts as section/key, otherwise as "library error N".
    // A known situation and an LDAP result then follow, each after a comma.
    info.libraryError = code;
    const char *section = nullptr;
    const char *key = VEXOLDAPErrGetString(code, &section);
    if (key && *key) {
        info.key = key;
        // A key without a section is reported under "ldap_error", so info.section is set whenever
        // info.key is.
        info.section = section ? section : "ldap_error";
        info.message += info.section + "/" + info.key;
    } else {
        info.message += "library error " + std::to_string(code);
        if (Debugging()) info.message += " (no string key)";
    }
    if (const char *text = Find(kLibrarySituations, code)) info.message += std::string(", ") + text;
    // This range is a directory tool's exit status. Other codes leave ldapResult and ldapText
    // untouched.
    if (code >= 1 && code <= 255) {
        info.ldapResult = code;
        info.ldapText = LdapResultText(code);
        // Client results are negative and wrap modulo 256: -1 arrives as 255 and -17, the last row
        // of kClientResults, as 239. So 255 gives 255 - 256 = -1, "Can't contact LDAP server",
        // while 49 takes the other branch and reads "LDAP result 49 (Invalid credentials)".
        if (code >= 239) {
            info.message += ", LDAP client result " + std::to_string(code - 256) + " (" + info.ldapText +
                            "; tool exit status " + std::to_string(code) + ")";
        } else {
            info.message += ", LDAP result " + std::to_string(code);
            if (!info.ldapText.empty()) info.message += " (" + info.ldapText + ")";
        }
    }
}

void DescribeCore(ErrorInfo &info) {
    int core = KELBCErrGet();
    if (core == 0) return;
    // The fields are filled before the wording is chosen, so the code and its place stay available
    // in info even when the message shows words alone.
    info.coreError = core;
    info.coreFile = KELBCErrorGetFile();
    info.coreLine = KELBCErrorGetLine();
    const char *text = Find(kCoreErrors, core);
    // A code missing from the table leaves coreText empty and always reaches the hexadecimal form
    // below, debugging or not, since there are no words to show instead.
    info.coreText = text ? text : "";
    // The code and the place in the source are for debugging; the ordinary
    // message says what failed in words.
    if (text && !Debugging()) {
        info.message += info.coreText;
        return;
    }
    info.message += "core error " + Hex4(core);
    if (text) info.message += " (" + info.coreText + ")";
    if (!info.coreFile.empty()) info.message += " at " + info.coreFile + ":" + std::to_string(info.coreLine);
}

}  // namespace

std::string LdapResultText(int code) {
    // Must use the same bounds as DescribeCode, or the number and its meaning would come from
    // different tables. An unknown code gives an empty string, never null; 245 maps to -11,
    // "Connect error".
    if (code >= 239 && code <= 255) {
        const char *t = Find(kClientResults, code - 256);
        return t ? t : "";
    }
    const char *t = Find(kLdapResults, code);
    return t ? t : "";
}

void ResetErrors() {
    // Both records must be cleared: LibraryErrorInfo turns to the core error when the library has
    // none, so a stale one would be reported as the cause of a later failure.
    VEXOLDAPErrReset();
    KELBCErrSetEx(0, "", 0);
}

ErrorInfo LibraryErrorInfo(const std::string &what, int exitStatus) {
    ErrorInfo info;
    info.exitStatus = exitStatus;
    info.message = what + ": ";
    // The library error takes precedence, the core error is used when there is none, and with
    // neither the user is pointed to the log. It reads the current state, so call it before
    // anything that could overwrite or reset that state.
    int code = VEXOLDAPErrGet();
    if (code != 0) {
        DescribeCode(info, code);
        if (info.key == "ldap_secret_unreadable")
            info.message += " (join again to store the bind password anew, or see vexoldap doctor)";
        AppendConnectionNote(info, code);
        // A tool result or a known situation already explains the failure, so the core error is
        // left out there. With code 49 and a core error both recorded, the message speaks of the
        // credentials alone.
        if (KELBCErrGet() != 0 && (code < 1 || code > 255) && !Find(kLibrarySituations, code)) {
            info.message += "; ";
            DescribeCore(info);
        }
    } else if (KELBCErrGet() != 0) {
        DescribeCore(info);
    } else {
        info.message += "no error detail recorded (see the system log, or run again with --debug)";
    }
    return info;
}

void ThrowLibrary(const std::string &what, int exitStatus) { throw Failure(LibraryErrorInfo(what, exitStatus)); }

void ThrowCode(const std::string &what, int code, int exitStatus) {
    // A situation the library told apart (a timeout, StartTLS refused, ...)
    // says more than the tool's bare exit status.
    if (code <= 0 || Find(kLibrarySituations, VEXOLDAPErrGet())) ThrowLibrary(what, exitStatus);
    ErrorInfo info;
    info.exitStatus = exitStatus;
    info.message = what + ": ";
    DescribeCode(info, code);
    AppendConnectionNote(info, code);
    throw Failure(info);
}

// Reads no library or core state, so the message stands exactly as given. The three wrappers below
// differ in their exit status alone.
void ThrowPlain(const std::string &message, int exitStatus) {
    ErrorInfo info;
    info.exitStatus = exitStatus;
    info.message = message;
    throw Failure(info);
}

void ThrowUsage(const std::string &message) { ThrowPlain(message, kExitUsage); }
void ThrowNotFound(const std::string &message) { ThrowPlain(message, kExitNotFound); }
void ThrowNotJoined(const std::string &message) { ThrowPlain(message, kExitNotJoined); }

unsigned long ParseUnsigned(const std::string &text, const std::string &what, unsigned long max) {
    // strtoull would accept leading blanks and a sign, and would turn "-1" into a huge value, so
    // anything but digits is refused first. Twenty digits are enough for the largest 64-bit
    // number; longer text is refused even if it is just leading zeros.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        ThrowUsage(what + " must be a decimal number, not \"" + text + "\"");
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a range error. Twenty nines pass the length test and are caught here.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max) ThrowUsage(what + " " + text + " is out of range (at most " + std::to_string(max) + ")");
    // Loses nothing, because v is at most max, which is itself an unsigned long.
    return static_cast<unsigned long>(v);
}

}  // namespace vexocli
