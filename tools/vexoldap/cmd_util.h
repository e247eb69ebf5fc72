// Helpers of the subcommands: owning wrappers of the library's lists, hashes,
// searches and search options, and user and group lookups.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "connection.h"
#include "kelbc_hash.h"
#include "kelbc_list.h"
#include "vexoldap.h"

namespace vexocli {

// Makes the bind check trust what SSSD will: CA directory /etc/ssl/certs, "demand" (cmd_status.cpp).
void TrustLikeSssd();

// Concatenated option lists.
std::vector<OptionSpec> Options(std::vector<OptionSpec> a, const std::vector<OptionSpec> &b = {});

// A string list that is always released; address() for the calls that may move it.
class List {
public:
    List();
    ~List() { KELBCSzListFree(p_); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    KELBSzList **address() { return &p_; }
    std::vector<std::string> Items() const;

private:
    KELBSzList *p_;
};

// A string hash that is always released.
class Hash {
public:
    Hash();
    ~Hash() { KELBCSzHashFree(p_); }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    KELBSzHash *get() { return p_; }
    KELBSzHash **address() { return &p_; }
    std::vector<std::string> Keys() const;
    std::string Value(const std::string &key) const;

private:
    KELBSzHash *p_;
};

// A search request and its result record, ended and freed together.
struct Search {
    VEXOLDAP_SEARCH_REQUEST request{};
    VEXOLDAP_RESULT result{};
    Search() = default;
    ~Search() { VEXOLDAPSearchFree(&request, &result); }
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;
};

// The attribute profile's search option for users (joined directory only; NULL otherwise).
class UserOption {
public:
    explicit UserOption(const Host &host);
    ~UserOption() { VEXOLDAPSearchOptionFree(p_); }
    UserOption(const UserOption &) = delete;
    UserOption &operator=(const UserOption &) = delete;
    const VEXOLDAP_SEARCH_OPTION *get() const { return p_; }

private:
    VEXOLDAP_SEARCH_OPTION *p_ = nullptr;
};

// The DN of the user named name (exit status 3 when there is none).
std::string FindUserDN(const Host &host, const std::string &name, const VEXOLDAP_SEARCH_OPTION *option = nullptr);
// The DN of the posixGroup named name (exit status 3 when there is none).
std::string FindGroupDN(const Host &host, const std::string &name);

// A name pattern escaped as an LDAP filter value (RFC 4515): every "*" stays a
// wildcard, "(", ")", "\\" and control bytes become \\XX escapes.
std::string EscapeFilterPattern(const std::string &pattern);

// --no-header of the listings.
inline const OptionSpec kNoHeaderOption{"no-header", nullptr, "text tables without their header row", false};

// The base DN named in messages.
std::string BaseOf(const Host &host);

// The words for a server type ("vexo", "mac", "other") and a Samba mode
// ("pam", "ldapsam", "disable") in text and JSON output.
std::string ServerTypeWord(int type);
std::string SambaModeWord(int mode);

}  // namespace vexocli
