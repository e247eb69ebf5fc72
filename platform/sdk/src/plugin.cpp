// Directory-service plug-ins: executables run in name order with the action in their environment.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kelbc_error.h"
#include "vexosdk_plugin.h"

// Runs the executables of one plug-in directory around an action, telling each of them the type,
// action, phase and arguments through environment variables. A caller creates a handle, adds
// arguments, triggers the before and after phases and finally frees the handle. Each trigger
// builds the environment and lists the directory afresh, then runs the plug-ins one after another,
// waiting for each. Arguments stay in the handle, so both phases see them unless they are changed
// in between.
extern char **environ;

struct KELB_PLUGIN {
    std::string type;
    std::string action;
    // Kept in the order of first setting; KELBPluginSetArg replaces an existing name, so no name
    // occurs twice.
    std::vector<std::pair<std::string, std::string>> args;
    bool disabled = false;
};

namespace {

// Accepts 1 to 64 ASCII letters, digits or underscores. The type becomes a directory name and
// argument names become parts of variable names, so a slash, a dot or "=" must not get through.
bool Word(const char *sz) {
    if (!sz || !*sz || std::strlen(sz) > 64) return false;
    for (const char *p = sz; *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// A directory that cannot be opened gives an empty list, which makes the action succeed with
// nothing run. Sorting compares bytes, so "10-a" runs before "9-b".
std::vector<std::string> PluginPaths(const std::string &dir) {
    std::vector<std::string> paths;
    DIR *d = opendir(dir.c_str());
    if (!d) return paths;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        // stat follows symbolic links, so a link to an executable regular file counts as a plug-in
        // too.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            paths.push_back(std::move(path));
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> Environment(const KELB_PLUGIN &h, int nPhase) {
    std::vector<std::string> env;
    // Inherited PLUGIN_ variables are left out, so a plug-in sees only the values of this handle,
    // even when the caller is itself running as a plug-in.
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PLUGIN_", 7) != 0) env.emplace_back(*e);
    env.push_back("PLUGIN_TYPE=" + h.type);
    env.push_back("PLUGIN_ACTION=" + h.action);
    env.push_back(std::string("PLUGIN_PHASE=") + (nPhase == PLUGIN_PHASE_BEFORE ? "before" : "after"));
    for (const auto &a : h.args) env.push_back("PLUGIN_ARG_" + a.first + "=" + a.second);
    return env;
}

// Runs one plug-in and waits; true when it exited 0.
bool RunOne(const std::string &path, std::vector<std::string> &env) {
    std::vector<char *> envp;
    // These pointers refer to the strings in env, which must stay unchanged until posix_spawn has
    // returned.
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return false;
    int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The plug-in keeps the caller's standard output and error, while descriptors from 3 upwards
    // are closed so that it inherits no open files or sockets.
    rc |= posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait; it is then repeated, as the child would otherwise stay
    // unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" int KELBPluginSDKInit(const char *szType, const char *szAction, KELB_PLUGIN **ppHandle) {
    if (!ppHandle) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    *ppHandle = nullptr;
    if (!Word(szType) || !Word(szAction)) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    try {
        auto *h = new KELB_PLUGIN;
        h->type = szType;
        h->action = szAction;
        *ppHandle = h;
        return 0;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}

extern "C" int KELBPluginSetArg(KELB_PLUGIN *pHandle, const char *szName, const char *szValue) {
    if (!pHandle) return -1;
    // Line breaks are refused in values, so each argument remains a single line in the
    // environment.
    if (!Word(szName) || !szValue || std::strpbrk(szValue, "\r\n")) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    try {
        for (auto &a : pHandle->args) {
            if (a.first == szName) {
                a.second = szValue;
                return 0;
            }
        }
        pHandle->args.emplace_back(szName, szValue);
        return 0;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}

extern "C" int KELBPluginSetArgByInt(KELB_PLUGIN *pHandle, const char *szName, int nValue) {
    if (!pHandle) return -1;
    return KELBPluginSetArg(pHandle, szName, std::to_string(nValue).c_str());
}

extern "C" int KELBPluginAction(int nPhase, KELB_PLUGIN *pHandle) {
    if (!pHandle) return -1;
    if (nPhase != PLUGIN_PHASE_BEFORE && nPhase != PLUGIN_PHASE_AFTER) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    // A disabled handle reports success without running anything, and no function here enables it
    // again.
    if (pHandle->disabled) return 0;
    try {
        std::vector<std::string> env = Environment(*pHandle, nPhase);
        int rc = 0;
        for (const std::string &path : PluginPaths(std::string(SDK_PLUGIN_DIR) + "/" + pHandle->type)) {
            // A failing plug-in does not stop the later ones; the result still becomes -1 once all
            // have run.
            if (!RunOne(path, env)) {
                KELBC_ERR_SET(KELBC_ERR_SERVICE);
                rc = -1;
            }
        }
        return rc;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}

extern "C" int KELBPluginDisable(KELB_PLUGIN *pHandle) {
    if (!pHandle) return -1;
    pHandle->disabled = true;
    return 0;
}

extern "C" void KELBPluginExit(KELB_PLUGIN *pHandle) { delete pHandle; }
