/*
 * Splits a server list at commas and blanks, then joins the names again in the form each consumer
 * takes: URLs parted by a blank for the tools, by a comma and a blank for the configuration, bare
 * addresses for the host record. Both URL forms come from one helper, and the size check measures
 * the tools' form.
 */
#include "engine/server_list.h"

#include <strings.h>

#include "foundation/vexo_arg.h"
#include "vexoldap.h"

namespace vexo {
namespace {

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool HasSeparator(std::string_view s) {
    for (char c : s)
        if (IsSeparator(c)) return true;
    return false;
}

// The length is tested first because a view need not end in a null byte, so strncasecmp could
// otherwise read past it.
std::string_view WithoutScheme(std::string_view s) {
    if (s.size() >= 7 && strncasecmp(s.data(), "ldap://", 7) == 0) return s.substr(7);
    if (s.size() >= 8 && strncasecmp(s.data(), "ldaps://", 8) == 0) return s.substr(8);
    return s;
}

const char *Scheme(int nSSLType) { return nSSLType == LDAP_SSL_LDAPS ? "ldaps://" : "ldap://"; }

std::string Joined(const char *szList, int nSSLType, const char *separator) {
    std::string out;
    if (!szList) return out;
    std::string_view list(szList);
    if (!HasSeparator(list)) {
        out = std::string(Scheme(nSSLType)) + szList;
    } else {
        // A list of nothing but separators yields no names, so the result is empty rather than a
        // bare scheme.
        for (const std::string &name : ServerNames(list)) {
            if (!out.empty()) out += separator;
            out += Scheme(nSSLType);
            out += name;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> ServerNames(std::string_view list) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && IsSeparator(list[i])) ++i;
        size_t start = i;
        while (i < list.size() && !IsSeparator(list[i])) ++i;
        if (i > start) names.emplace_back(list.substr(start, i - start));
    }
    return names;
}

std::vector<std::string> ServerAddresses(std::string_view list) {
    std::vector<std::string> out;
    for (const std::string &name : ServerNames(list)) {
        std::string_view rest = WithoutScheme(name);
        if (!rest.empty()) out.emplace_back(rest);
    }
    return out;
}

std::string ToolUris(const char *szList, int nSSLType) { return Joined(szList, nSSLType, " "); }

bool ServerListFits(const char *szList, int nSSLType) {
    const size_t size = Joined(szList, nSSLType, " ").size();
    if (size <= kMaxServerList) return true;
    VEXO_LOG_ERR("%s:%d the server list (-H) is %zu characters long, more than %zu: refused, never cut", size,
                 kMaxServerList);
    VEXO_ARG_FAIL_TEXT("the server list fits in 1024 characters");
    return false;
}

std::string ConfigUris(const char *szList, int nSSLType) { return Joined(szList, nSSLType, ", "); }

std::string HostAddressList(std::string_view ldapUri) {
    if (!HasSeparator(ldapUri)) return std::string(WithoutScheme(ldapUri));
    std::string out;
    for (const std::string &address : ServerAddresses(ldapUri)) {
        if (!out.empty()) out += ",";
        out += address;
    }
    return out;
}

}  // namespace vexo
