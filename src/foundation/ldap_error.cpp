// The per-thread library error, the server's diagnostic text of the last
// failed tool run, and the tables of error strings.
#include <string>

#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "vexoldap.h"

namespace {
thread_local int t_libraryError = 0;
thread_local std::string t_diagnostic;
thread_local unsigned t_errorStores = 0;
thread_local unsigned t_diagnosticStores = 0;
}  // namespace

namespace vexo {

void SetDiagnostic(const std::string &text) noexcept {
    ++t_diagnosticStores;
    try {
        t_diagnostic = text;
    } catch (...) {
        t_diagnostic.clear();
    }
}

const std::string &Diagnostic() noexcept { return t_diagnostic; }

unsigned DiagnosticStores() noexcept { return t_diagnosticStores; }

}  // namespace vexo

extern "C" {

const VEXOLDAP_ERROR_STRING rgLDAPErrorString[VEXOLDAP_ERROR_STRING_COUNT] = {
    {-65536, "common", "error_system"},
    {LDAP_ERR_SERVER_NOT_SUPPORT, nullptr, "ldap_server_not_support"},
    {-65538, nullptr, "ldap_username_already_exists"},
    {-65539, nullptr, "ldap_groupname_already_exists"},
    {-65540, nullptr, "ldap_uid_already_exists"},
    {-65541, nullptr, "ldap_gid_already_exists"},
    {-65542, "common", "error_occupied"},
    {-65543, "backup", "err_backup_locked"},
    {-65544, "backup", "err_restore_locked"},
    {-65545, "backup", "err_invalid_share"},
    {-65546, "backup", "err_invalid_bkp_file"},
    {-65547, "backup", "err_orv_version"},
    {-65548, "backup", "err_pkg_version"},
    {-65549, "backup", "err_disk_full"},
    {-65550, "backup", "err_root_partition_full"},
    {1, nullptr, "ldap_operations_error"},
    {2, nullptr, "ldap_protocol_error"},
    {3, nullptr, "ldap_timelimit_exceeded"},
    {8, nullptr, "ldap_insufficient_modify"},
    {16, nullptr, "ldap_server_not_support"},
    {17, nullptr, "ldap_server_not_support"},
    {32, nullptr, "ldap_no_such_object"},
    {34, nullptr, "ldap_invalid_dn_syntax"},
    {49, nullptr, "ldap_invalid_credentials"},
    {50, nullptr, "ldap_insufficient_access"},
    {53, nullptr, "ldap_insufficient_access"},
    {68, nullptr, "ldap_already_exists"},
    {255, nullptr, "ldap_operations_error"},
    {0x10000, "login", "error_pwd_expired"},
    {0x10001, "login", "error_account_locked"},
    {0x10002, "login", "error_noprivilege"},
    {0x1FFFE, "login", "error_expired"},
    {0x10006, "profile", "err_pwd_too_short"},
    {0x10007, "profile", "err_pwd_too_young"},
    {0x10008, "profile", "err_pwd_inhistory"},
    {0x103E9, "profile", "err_pwd_with_namedesc"},
    {0x103EA, "profile", "err_pwd_without_mixedcase"},
    {0x103EB, "profile", "err_pwd_without_number"},
    {0x103EC, "profile", "err_pwd_without_specialchar"},
    {0x103ED, "profile", "err_pwd_too_common"},
};

// Situations the library tells apart since the hostile-world review: kept
// out of rgLDAPErrorString, whose 40 rows callers iterate as they are.
const VEXOLDAP_ERROR_STRING rgLDAPErrorStringExtra[VEXOLDAP_ERROR_STRING_EXTRA_COUNT] = {
    {LDAP_ERR_TIMED_OUT, nullptr, "ldap_timed_out"},
    {LDAP_ERR_SERVER_UNREACHABLE, nullptr, "ldap_server_unreachable"},
    {LDAP_ERR_CERTIFICATE_NOT_VERIFIED, nullptr, "ldap_certificate_not_verified"},
    {LDAP_ERR_START_TLS_REFUSED, nullptr, "ldap_start_tls_refused"},
    {LDAP_ERR_OUTPUT_CUT, nullptr, "ldap_output_cut"},
    {LDAP_ERR_ENTRY_TOO_LARGE, nullptr, "ldap_entry_too_large"},
    {LDAP_ERR_TOOL_FAILED, nullptr, "ldap_tool_failed"},
};

// Keys of LDAP results that replace the key of their code in
// rgLDAPErrorString. A table of its own: an exported table never grows, since
// a program built against it may hold a copy of the size it was declared with.
const VEXOLDAP_ERROR_STRING rgLDAPErrorStringResults[VEXOLDAP_ERROR_STRING_RESULTS_COUNT] = {
    {LDAP_ERR_STRONGER_AUTH_REQUIRED, nullptr, "ldap_stronger_auth_required"},
};

// The stored secret and the join lock; a table of its own for the same reason.
const VEXOLDAP_ERROR_STRING rgLDAPErrorStringJoin[VEXOLDAP_ERROR_STRING_JOIN_COUNT] = {
    {LDAP_ERR_SECRET_UNREADABLE, nullptr, "ldap_secret_unreadable"},
    {LDAP_ERR_JOIN_LOCKED, nullptr, "ldap_join_locked"},
};

// The password change's own situations.
const VEXOLDAP_ERROR_STRING rgLDAPErrorStringPasswd[VEXOLDAP_ERROR_STRING_PASSWD_COUNT] = {
    {LDAP_ERR_PASSWD_PARTIAL, nullptr, "ldap_passwd_partial"},
    {LDAP_ERR_PASSWD_NEEDS_TLS, nullptr, "ldap_passwd_needs_tls"},
    {LDAP_ERR_PASSWD_IN_DOUBT, nullptr, "ldap_passwd_in_doubt"},
};

VEXOLDAP_API int VEXOLDAPErrSet(int nCode) { return vexo::ErrSet(nCode); }

VEXOLDAP_API int VEXOLDAPErrReset(void) { return vexo::ErrReset(); }

VEXOLDAP_API const char *VEXOLDAPErrGetDiagnostic(void) { return t_diagnostic.c_str(); }

VEXOLDAP_API int VEXOLDAPErrGet(void) { return vexo::ErrGet(); }

VEXOLDAP_API const char *VEXOLDAPErrGetString(int nCode, const char **pszSection) {
    return vexo::ErrGetString(nCode, pszSection);
}

}  // extern "C"

namespace vexo {

int ErrSet(int nCode) noexcept {
    ++t_errorStores;
    t_libraryError = nCode;
    return nCode;
}

int ErrReset() noexcept {
    ++t_diagnosticStores;
    t_diagnostic.clear();
    return ErrSet(0);
}

int ErrGet() noexcept { return t_libraryError; }

unsigned LibraryErrorStores() noexcept { return t_errorStores; }

const char *ErrGetString(int nCode, const char **pszSection) noexcept {
    // A later matching row replaces an earlier one; the codes are unique.
    const VEXOLDAP_ERROR_STRING *found = nullptr;
    for (const auto &row : rgLDAPErrorString) {
        if (row.nCode == nCode) found = &row;
    }
    for (const auto &row : rgLDAPErrorStringExtra) {
        if (row.nCode == nCode) found = &row;
    }
    for (const auto &row : rgLDAPErrorStringJoin) {
        if (row.nCode == nCode) found = &row;
    }
    for (const auto &row : rgLDAPErrorStringResults) {
        if (row.nCode == nCode) found = &row;
    }
    for (const auto &row : rgLDAPErrorStringPasswd) {
        if (row.nCode == nCode) found = &row;
    }
    // Situations added after the tables' sizes became part of the interface.
    static const VEXOLDAP_ERROR_STRING kLater[] = {
        {LDAP_ERR_CANCELLED, nullptr, "ldap_cancelled"},
    };
    for (const auto &row : kLater) {
        if (row.nCode == nCode) found = &row;
    }
    if (!found) return "";
    if (pszSection) *pszSection = found->szSection ? found->szSection : "ldap_error";
    return found->szKey;
}

}  // namespace vexo
