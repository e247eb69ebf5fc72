/*
 * Builds the environment in which a command line tool is started. For the three OpenLDAP tools the
 * constructor checks the caller's CA settings and the empty SASL directory, collects its own
 * settings in own_, then points envp_ at the inherited variables it keeps and at those strings.
 * For other paths nothing is filled in and get() hands out the process's environment. Since envp_
 * borrows from own_ and environ, the object must outlive the use of get(), and the process
 * environment must not change meanwhile.
 */
#include "internal/tool_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/system_paths.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"

extern char **environ;

namespace vexo {

// Exact text comparison: another spelling of the same file, such as a relative path or a link,
// does not count.
bool IsOpenLdapTool(const std::string &path) {
    return path == VEXO_PATH_LDAPSEARCH || path == VEXO_PATH_LDAPMODIFY || path == VEXO_PATH_LDAPPASSWD;
}

bool EmptySaslDirUsable() {
    // The checks and the listing both use this one descriptor, so they concern the same directory
    // even if the path is replaced meanwhile. O_NOFOLLOW makes a link as the last component fail.
    int fd = sys::Open(VEXO_PATH_EMPTY_SASL_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        sys::Close(fd);
        return false;
    }
    // On success the stream owns fd and closedir closes it; only on failure is it still to be
    // closed here.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        sys::Close(fd);
        return false;
    }
    bool empty = true;
    while (struct dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// An empty result means refusal, with the reason in pWhy; on success pWhy is left untouched.
std::string TrustedCaPath(const char *szPath, bool directory, std::string *pWhy) {
    char resolved[PATH_MAX];
    // Later checks and the returned path use the resolved name, so retargeting a link in szPath
    // afterwards does not alter the result.
    if (!::realpath(szPath, resolved)) {
        *pWhy = std::string("cannot be resolved: ") + std::strerror(errno);
        return "";
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0) {
        *pWhy = std::string("cannot be read: ") + std::strerror(errno);
        return "";
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *pWhy = directory ? "is not a directory" : "is not a regular file";
        return "";
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *pWhy = "belongs to another user";
        return "";
    }
    // Mode 0755 passes, while 0775 fails on the group's write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *pWhy = "is writable by others";
        return "";
    }
    return resolved;
}

ToolEnvironment::ToolEnvironment(const std::string &path) {
    if (!IsOpenLdapTool(path)) return;
    workdir_ = VEXO_PATH_TOOL_WORKDIR;
    const bool emptySasl = EmptySaslDirUsable();
    // At most two CA settings, LDAPTLS_REQCERT and SASL_PATH.
    own_.reserve(4);
    for (const char *szName : {"LDAPTLS_CACERT", "LDAPTLS_CACERTDIR"}) {
        const char *szValue = std::getenv(szName);
        // A variable set to nothing is treated as unset.
        if (!szValue || !*szValue) continue;
        std::string why;
        const std::string ca = TrustedCaPath(szValue, std::strcmp(szName, "LDAPTLS_CACERTDIR") == 0, &why);
        if (ca.empty())
            VEXO_LOG_ERR("%s:%d %s [%s] %s: not trusted, the system's CA is used", szName, szValue, why.c_str());
        else
            own_.push_back(std::string(szName) + "=" + ca);
    }
    own_.push_back("LDAPTLS_REQCERT=demand");
    if (emptySasl) own_.push_back(std::string("SASL_PATH=") + VEXO_PATH_EMPTY_SASL_DIR);
    for (char **e = environ; e && *e; ++e) {
        // Every OpenLDAP setting comes from the list above, and no HOME
        // points libldap at the caller's ldaprc.
        if (std::strncmp(*e, "LDAP", 4) == 0 || std::strncmp(*e, "HOME=", 5) == 0) continue;
        if (emptySasl && std::strncmp(*e, "SASL_PATH=", 10) == 0) continue;
        envp_.push_back(*e);
    }
    // Pointers are taken only once own_ is complete, because a later reallocation would leave them
    // dangling.
    for (std::string &v : own_) envp_.push_back(v.data());
    // The terminator ends the array for the spawn call and keeps envp_ non-empty, which get()
    // relies on.
    envp_.push_back(nullptr);
}

// environ is read at each call, so other tools get the environment as it is then.
char *const *ToolEnvironment::get() const { return envp_.empty() ? environ : envp_.data(); }

}  // namespace vexo
