#include "engine/search_argv.h"

#include "engine/run_limits.h"

namespace vexo {
namespace {
constexpr size_t kMaxJoined = 1024;

std::string Cut(std::string s) {
    if (s.size() > kMaxJoined) s.resize(kMaxJoined);
    return s;
}
}  // namespace

std::string SearchUri(const VEXOLDAP_HOST &host) {
    return Cut(std::string(host.nSSLType == LDAP_SSL_LDAPS ? "ldaps" : "ldap") + "://" + host.szUri);
}

std::vector<std::string> SearchArgv(const VEXOLDAP_HOST *pHost, const VEXOLDAP_SEARCH_REQUEST &request,
                                    const char *szPwFile) {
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
        argv.push_back(Cut(std::string(request.szBase) + "," + host.szBaseDN));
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
