#include "internal/tool_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/system_paths.h"
#include "internal/sys_calls.h"

extern char **environ;

namespace vexo {

bool IsOpenLdapTool(const std::string &path) {
    return path == VEXO_PATH_LDAPSEARCH || path == VEXO_PATH_LDAPMODIFY || path == VEXO_PATH_LDAPPASSWD;
}

bool EmptySaslDirUsable() {
    int fd = sys::Open(VEXO_PATH_EMPTY_SASL_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        sys::Close(fd);
        return false;
    }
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

ToolEnvironment::ToolEnvironment(const std::string &path) {
    if (!IsOpenLdapTool(path) || !EmptySaslDirUsable()) return;
    static constexpr char kName[] = "SASL_PATH=";
    saslPath_ = std::string(kName) + VEXO_PATH_EMPTY_SASL_DIR;
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, kName, sizeof kName - 1) != 0) envp_.push_back(*e);
    envp_.push_back(saslPath_.data());
    envp_.push_back(nullptr);
}

char *const *ToolEnvironment::get() const {
    return envp_.empty() ? environ : envp_.data();
}

}  // namespace vexo
