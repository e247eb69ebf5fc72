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
    std::vector<std::string> argv;
    argv.reserve(20 + static_cast<size_t>(request.plistAttrs ? request.plistAttrs->nItem : 0));
    argv.emplace_back(kLdapSearchPath);
    argv.emplace_back("-LLL");
    argv.emplace_back("-x");
    if (host.szUri) {
        argv.emplace_back("-H");
        argv.push_back(SearchUri(host));
        // StartTLS is required ("-ZZ"): with a single -Z the tool goes on in
        // clear text when the server refuses it, bind password included.
        if (host.nSSLType == LDAP_SSL_START_TLS) argv.emplace_back("-ZZ");
    }
    if (host.szBindDN) {
        argv.emplace_back("-D");
        argv.emplace_back(host.szBindDN);
        if (szPwFile && *szPwFile) {
            argv.emplace_back("-y");
            argv.emplace_back(szPwFile);
        }
    }
    if (request.blAbsoluteBase) {
        if (request.szBase) {
            argv.emplace_back("-b");
            argv.emplace_back(request.szBase);
        }
    } else if (request.szBase && host.szBaseDN) {
        argv.emplace_back("-b");
        argv.push_back(std::string(request.szBase) + "," + host.szBaseDN);
    } else if (request.szBase) {
        argv.emplace_back("-b");
        argv.emplace_back(request.szBase);
    } else if (host.szBaseDN) {
        argv.emplace_back("-b");
        argv.emplace_back(host.szBaseDN);
    }
    if (request.nSizeLimit != 0) {
        argv.emplace_back("-z");
        argv.push_back(std::to_string(request.nSizeLimit));
    }
    if (request.szScope) {
        argv.emplace_back("-s");
        argv.emplace_back(request.szScope);
    }
    if (request.szExtension) {
        argv.emplace_back("-E");
        argv.emplace_back(request.szExtension);
    }
    if (nPageSize > 0 && !ExtensionPages(request.szExtension)) {
        argv.emplace_back("-E");
        argv.push_back("pr=" + std::to_string(nPageSize) + "/noprompt");
    }
    // A connect that never completes is given up after the connect timeout.
    argv.emplace_back("-o");
    argv.push_back(NetTimeoutOption());
    // The options end here: a filter or attribute name beginning with "-"
    // is never taken for an option.
    const bool positional = request.szFilter || (request.plistAttrs && request.plistAttrs->nItem > 0);
    if (positional) argv.emplace_back("--");
    if (request.szFilter) argv.emplace_back(request.szFilter);
    if (request.plistAttrs) {
        for (int i = 0; i < request.plistAttrs->nItem; ++i) argv.emplace_back(request.plistAttrs->rgszItem[i]);
    }
    return argv;
}

}  // namespace vexo
