// The environment of the children the library starts.
//
// OpenLDAP's settings. libldap in each of OpenLDAP's tools configures itself
// from /etc/ldap/ldap.conf, then from "ldaprc" and ".ldaprc" in $HOME and in
// the working directory (whoever owns them), then from the files LDAPCONF and
// LDAPRC name, then from every LDAP<option> variable of the environment
// (LDAPTLS_REQCERT, LDAPTLS_CACERT, LDAPURI, ...); LDAPNOINIT skips it all.
// So a ".ldaprc" holding "TLS_REQCERT never" in a directory others can write
// would turn certificate checking off for the tool. The library decides
// instead; every run of ldapsearch, ldapmodify and ldappasswd gets:
//   - the working directory "/" (root's), and no HOME: no ldaprc of the
//     caller's working or home directory is read;
//   - none of the caller's LDAP* variables (LDAPRC, LDAPCONF, LDAPNOINIT,
//     LDAPTLS_*, LDAPURI, LDAPBASE, LDAPBINDDN, LDAPSASL_*, ...), except
//   - LDAPTLS_CACERT and LDAPTLS_CACERTDIR, the CA the caller trusts (the
//     CLI's --ca-file, a private directory CA), passed as absolute paths
//     and only while the file (a regular file) or directory they name is
//     root's or the caller's and writable by nobody else; otherwise dropped,
//     with a log line, and the system's CA (ldap.conf's TLS_CACERT) is used;
//   - LDAPTLS_REQCERT=demand, whatever ldap.conf or the caller says: a
//     server certificate that does not verify, or names another host, ends
//     the run.
// /etc/ldap/ldap.conf, root's file, still gives the system's defaults
// (TLS_CACERT above all); the environment has the last word over it.
//
// SASL. OpenLDAP's tools bind simple here (-x), yet the SASL library that
// libldap starts in each of them loads every mechanism of Cyrus SASL's plugin
// directory first: eight shared objects, libcrypto and Berkeley DB among
// their dependencies, about two fifths of a one-entry search's whole run.
// Those tools are given SASL_PATH naming an empty directory that the
// library's installation makes (VEXO_PATH_EMPTY_SASL_DIR), so that nothing
// is loaded. A missing directory would do the same but makes Cyrus SASL log
// "failed to open directory" on every run, hence a real, empty one.
//
// The directory is used only when, at the start of the child, it is a
// directory (not a link), owned by root or by the caller's effective user,
// writable by nobody else, and empty: a plugin placed there would run inside
// the tool. Otherwise the tool keeps the caller's SASL_PATH, which only costs
// time.
//
// Every other child gets the caller's environment and working directory.
#pragma once

#include <string>
#include <vector>

namespace vexo {

// Whether path is one of the OpenLDAP tools the library runs.
bool IsOpenLdapTool(const std::string &path);

// Whether the empty SASL plugin directory may be handed to a tool now.
bool EmptySaslDirUsable();

// The absolute form of a CA file (directory: false) or CA directory named by
// the caller's LDAPTLS_CACERT / LDAPTLS_CACERTDIR, when it may be trusted
// (root's or the caller's, writable by nobody else); "" otherwise, with
// *pWhy saying why.
std::string TrustedCaPath(const char *szPath, bool directory, std::string *pWhy);

// The environment for a child of path: the caller's own, or for an OpenLDAP
// tool the controlled one described above. Holds the copy while the child is
// started.
class ToolEnvironment {
public:
    explicit ToolEnvironment(const std::string &path);
    ToolEnvironment(const ToolEnvironment &) = delete;
    ToolEnvironment &operator=(const ToolEnvironment &) = delete;
    char *const *get() const;
    // The working directory the child must start in, nullptr for the caller's.
    const char *workdir() const { return workdir_; }

private:
    std::vector<std::string> own_;  // the variables this object made
    std::vector<char *> envp_;      // empty: the caller's environment
    const char *workdir_ = nullptr;
};

}  // namespace vexo
