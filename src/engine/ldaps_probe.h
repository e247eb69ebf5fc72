// Telling a certificate that does not verify from a server that is down over
// ldaps://. The OpenLDAP tools print the same "Can't contact LDAP server (-1)"
// for both; only their debug output names the TLS failure.
#pragma once

#include <string>

#include "engine/tool_outcome.h"

namespace vexo {

// When *pFailure says "server unreachable" and uris (a tool's "-H" value)
// names an ldaps:// server, runs one anonymous root DSE read with "-d 1"
// (no bind DN, no password, the connect timeout, a short deadline) and, when
// its standard error shows a certificate or host name verification failure,
// makes *pFailure LDAP_ERR_CERTIFICATE_NOT_VERIFIED with that line as its
// diagnostic. Anything else leaves *pFailure as it was. Never throws.
void ProbeLdapsTrust(const std::string &uris, ToolFailure *pFailure);

// The line of a tool's debug output that tells a certificate or host name
// verification failure, "" when there is none.
std::string CertificateFailureLine(const std::string &debugText);

}  // namespace vexo
