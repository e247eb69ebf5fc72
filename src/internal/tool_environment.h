// The environment of the children the library starts.
//
// OpenLDAP's tools bind simple here (-x), yet the SASL library that libldap
// starts in each of them loads every mechanism of Cyrus SASL's plugin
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
// the tool. Otherwise the child gets the caller's environment unchanged,
// which only costs time. Every other child gets the caller's environment.
#pragma once

#include <string>
#include <vector>

namespace vexo {

// Whether path is one of the OpenLDAP tools the library runs.
bool IsOpenLdapTool(const std::string &path);

// Whether the empty SASL plugin directory may be handed to a tool now.
bool EmptySaslDirUsable();

// The environment for a child of path: the caller's own, or for an
// OpenLDAP tool a copy with SASL_PATH set (any SASL_PATH of the caller's
// replaced). Holds the copy while the child is started.
class ToolEnvironment {
public:
    explicit ToolEnvironment(const std::string &path);
    ToolEnvironment(const ToolEnvironment &) = delete;
    ToolEnvironment &operator=(const ToolEnvironment &) = delete;
    char *const *get() const;

private:
    std::string saslPath_;
    std::vector<char *> envp_;  // empty: the caller's environment
};

}  // namespace vexo
