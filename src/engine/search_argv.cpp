#include "engine/search_argv.h"
#include "engine/server_list.h"

#include <cstring>
#include <string_view>

#include "engine/run_limits.h"
#include "foundation/vexo_arg.h"

namespace vexo {
namespace {
constexpr size_t kMaxJoinedBase = 1024;
// True when the caller's own extension already asks for paged results.
bool ExtensionPages(const char *szExtension) {
    if (!szExtension) return false;
    std::string_view ext(szExtension);
    if (ext.starts_with("!")) ext.remove_prefix(1);
    return ext.starts_with("pr=");
}

// What comes before the password: output as plain LDIF, a simple bind, the
// servers and the bind DN.
void AddServerAndBindDN(ToolCommand *pCommand, const VEXOLDAP_HOST &host, const VEXOLDAP_SEARCH_REQUEST &request) {
    ToolCommand &cmd = *pCommand;
    cmd.Reserve(20 + static_cast<size_t>(request.plistAttrs ? request.plistAttrs->nItem : 0));
    cmd.Add("-LLL");
    cmd.Add("-x");
    if (host.szUri) cmd.Servers(host.szUri, host.nSSLType);
    if (host.szBindDN) cmd.BindDN(host.szBindDN);
}

// Everything after the bind: the base, the request's limits and extensions,
// the connect limit, then the filter and the attribute names.
void AddSearchOptions(ToolCommand *pCommand, const VEXOLDAP_HOST &host, const VEXOLDAP_SEARCH_REQUEST &request,
                      int nPageSize) {
    ToolCommand &cmd = *pCommand;
    if (request.blAbsoluteBase) {
        if (request.szBase) {
            cmd.Add("-b");
            cmd.Add(request.szBase);
        }
    } else if (request.szBase && host.szBaseDN) {
        cmd.Add("-b");
        cmd.Add(std::string(request.szBase) + "," + host.szBaseDN);
    } else if (request.szBase) {
        cmd.Add("-b");
        cmd.Add(request.szBase);
    } else if (host.szBaseDN) {
        cmd.Add("-b");
        cmd.Add(host.szBaseDN);
    }
    if (request.nSizeLimit != 0) {
        cmd.Add("-z");
        cmd.Add(std::to_string(request.nSizeLimit));
    }
    if (request.szScope) {
        cmd.Add("-s");
        cmd.Add(request.szScope);
    }
    if (request.szExtension) {
        cmd.Add("-E");
        cmd.Add(request.szExtension);
    }
    if (nPageSize > 0 && !ExtensionPages(request.szExtension)) {
        cmd.Add("-E");
        cmd.Add("pr=" + std::to_string(nPageSize) + "/noprompt");
    }
    // A connect that never completes is given up after the connect timeout.
    cmd.ConnectTimeout();
    // The options end here: a filter or attribute name beginning with "-"
    // is never taken for an option.
    const bool positional = request.szFilter || (request.plistAttrs && request.plistAttrs->nItem > 0);
    if (positional) cmd.EndOfOptions();
    if (request.szFilter) cmd.Add(request.szFilter);
    if (request.plistAttrs) {
        for (int i = 0; i < request.plistAttrs->nItem; ++i) cmd.Add(request.plistAttrs->rgszItem[i]);
    }
}
}  // namespace

std::string SearchUri(const VEXOLDAP_HOST &host) { return ToolUris(host.szUri, host.nSSLType); }

bool SearchArgvFits(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST &request) {
    if (!pHost) return true;
    if (!ServerListFits(pHost->szUri, pHost->nSSLType)) return false;
    if (!request.blAbsoluteBase && request.szBase && pHost->szBaseDN) {
        const size_t size = std::strlen(request.szBase) + 1 + std::strlen(pHost->szBaseDN);
        if (size > kMaxJoinedBase) {
            VEXO_LOG_ERR("%s:%d the search base is %zu characters long, more than %zu: refused, never cut", size,
                         kMaxJoinedBase);
            VEXO_ARG_FAIL_TEXT("the search base fits in 1024 characters");
            return false;
        }
    }
    return true;
}

std::vector<std::string> SearchArgv(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST &request,
                                    const char *szPwFile, int nPageSize) {
    VEXOLDAP_HOST none{};
    const VEXOLDAP_HOST &host = pHost ? *pHost : none;
    ToolCommand cmd(kLdapSearchPath);
    AddServerAndBindDN(&cmd, host, request);
    if (host.szBindDN && szPwFile && *szPwFile) {
        cmd.Add("-y");
        cmd.Add(szPwFile);
    }
    AddSearchOptions(&cmd, host, request, nPageSize);
    return cmd.TakeArgv();
}

bool SearchCommand(const VEXOLDAP_HOST &host, const VEXOLDAP_SEARCH_REQUEST &request, int nPageSize,
                   ToolCommand *pCommand) {
    AddServerAndBindDN(pCommand, host, request);
    if (host.szBindDN && host.szBindPW && !pCommand->SecretOption("-y", host.szBindPW)) return false;
    AddSearchOptions(pCommand, host, request, nPageSize);
    return true;
}

}  // namespace vexo
