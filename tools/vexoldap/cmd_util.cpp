// Owning wrappers and lookups shared by the subcommands.
#include "cmd_util.h"

#include <new>

namespace vexocli {

// Gives the subcommands C++ owners for the library's C lists, hashes and search options, plus name
// lookups and word tables. The constructors turn a failed allocation into std::bad_alloc, and
// results are copied into std::string so that they outlive the library's own storage. The DN
// lookups clear the library's error state first, then turn the returned match count into one DN or
// an exception.
std::vector<OptionSpec> Options(std::vector<OptionSpec> a, const std::vector<OptionSpec> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

List::List() : p_(KELBCSzListAlloc(1024)) {
    if (!p_) throw std::bad_alloc();
}

std::vector<std::string> List::Items() const {
    std::vector<std::string> items;
    for (int i = 0; p_ && i < p_->nItem; ++i) items.push_back(p_->rgszItem[i]);
    return items;
}

Hash::Hash() : p_(KELBCSzHashAlloc(512)) {
    if (!p_) throw std::bad_alloc();
}

std::vector<std::string> Hash::Keys() const {
    // The library fills a List that lives only for this call; Items() copies the strings out
    // before it is released.
    List keys;
    if (KELBCSzHashEnumKey(p_, keys.address()) < 0) throw std::bad_alloc();
    return keys.Items();
}

std::string Hash::Value(const std::string &key) const {
    const char *v = KELBCSzHashGetValue(p_, key.c_str());
    // A null result becomes an empty string, so callers cannot tell it from a stored empty value.
    return v ? v : "";
}

UserOption::UserOption(const Host &host) {
    // Outside a joined directory p_ stays null, and get() passes that null on.
    if (!host.joined) return;
    p_ = VEXOLDAPSearchOptionAlloc();
    if (!p_) throw std::bad_alloc();
    ResetErrors();
    if (VEXOLDAPSearchOptionGet(p_, 0) < 0) ThrowLibrary("cannot read the attribute profile's user search option");
}

std::string EscapeFilterPattern(const std::string &pattern) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up out of the c < 0x20 test, so UTF-8 passes
    // unchanged. "a(b*" gives "a\28b*": 0x28 >> 4 is 2 and 0x28 & 15 is 8.
    for (unsigned char c : pattern) {
        if (c == '*') {
            out += '*';
        } else if (c == '(' || c == ')' || c == '\\' || c < 0x20 || c == 0x7F) {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string BaseOf(const Host &host) {
    const char *base = host.get()->szBaseDN;
    return base ? base : "";
}

std::string FindUserDN(const Host &host, const std::string &name, const VEXOLDAP_SEARCH_OPTION *option) {
    char dn[1024] = "";
    ResetErrors();
    int n = VEXOLDAPBrowserGetDNByUserUID(host.get(), name.c_str(), dn, sizeof dn, option);
    if (n < 0) ThrowLibrary("cannot look up the user \"" + name + "\"");
    if (n == 0) ThrowNotFound("no user named \"" + name + "\" below " + BaseOf(host));
    // Several matches are an error, since returning one of them could name the wrong entry.
    if (n > 1) ThrowPlain(std::to_string(n) + " entries below " + BaseOf(host) + " are users named \"" + name + "\"");
    return dn;
}

std::string FindGroupDN(const Host &host, const std::string &name) {
    char dn[1024] = "";
    ResetErrors();
    int n = VEXOLDAPBrowserGetDNByGroupCN(host.get(), name.c_str(), dn, sizeof dn);
    if (n < 0) ThrowLibrary("cannot look up the group \"" + name + "\"");
    if (n == 0) ThrowNotFound("no group named \"" + name + "\" below " + BaseOf(host));
    if (n > 1) ThrowPlain(std::to_string(n) + " entries below " + BaseOf(host) + " are groups named \"" + name + "\"");
    return dn;
}

std::string ServerTypeWord(int type) {
    switch (type) {
    case LDAP_SERVER_TYPE_VEXO:
        return "vexo";
    case LDAP_SERVER_TYPE_MAC:
        return "mac";
    default:
        return "other";
    }
}

std::string SambaModeWord(int mode) {
    switch (mode) {
    case LDAP_SMB_SUPPORT_PAM:
        return "pam";
    case LDAP_SMB_SUPPORT_LDAPSAM:
        return "ldapsam";
    default:
        return "disable";
    }
}

}  // namespace vexocli
