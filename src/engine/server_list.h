// A directory given as several servers: a host's szUri, the join's szHost
// and the stored "ldap_uri" may name more than one server, separated by
// commas and/or blanks ("ldap1.example.com,ldap2.example.com:3389"). One
// server is written exactly as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// The server names of a list, in order, empty items dropped; each keeps
// what it was given (a scheme included).
std::vector<std::string> ServerNames(std::string_view list);

// The same, with a leading "ldap://" or "ldaps://" (any case) removed from
// each: the form a host record keeps.
std::vector<std::string> ServerAddresses(std::string_view list);

// The longest server list the library hands a tool ("-H") or keeps in a
// host record. A list is never cut to fit (a cut list names another host or
// port, which would then receive the bind DN and password): a longer one is
// refused where it is used.
inline constexpr size_t kMaxServerList = 1024;

// The "-H" argument of the OpenLDAP tools: every server as an LDAP URL of
// the mode's scheme ("ldaps" for LDAP_SSL_LDAPS, else "ldap"), separated by
// one blank; the tools try them in turn. Always whole. A list without a
// separator gives the one URL "scheme://" followed by it.
std::string ToolUris(const char *szList, int nSSLType);

// Whether the "-H" argument of the list fits in kMaxServerList characters.
// When it does not, logs why and records the argument error (core error
// 0x0D00) for a call that must refuse the list. A NULL list fits.
bool ServerListFits(const char *szList, int nSSLType);

// "ldap_uri" as the join writes it for SSSD: "ldap://a, ldap://b". Always
// whole; the join refuses one that does not fit its buffer.
std::string ConfigUris(const char *szList, int nSSLType);

// The host record's form of a stored "ldap_uri": each server without its
// scheme, joined by ",". A value without a separator only loses its scheme.
// Always whole.
std::string HostAddressList(std::string_view ldapUri);

}  // namespace vexo
