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

// The "-H" argument of the OpenLDAP tools: every server as an LDAP URL of
// the mode's scheme ("ldaps" for LDAP_SSL_LDAPS, else "ldap"), separated by
// one blank; the tools try them in turn. At most cbMax characters. A list
// without a separator gives the one URL "scheme://" followed by it.
std::string ToolUris(const char *szList, int nSSLType, size_t cbMax = 1024);

// "ldap_uri" as the join writes it for SSSD: "ldap://a, ldap://b".
std::string ConfigUris(const char *szList, int nSSLType);

// The host record's form of a stored "ldap_uri": each server without its
// scheme, joined by ",". A value without a separator only loses its scheme.
std::string HostAddressList(std::string_view ldapUri);

}  // namespace vexo
