// The servers the current subcommand talks to, noted when its host record
// is made, so that a failure that concerns the connection can name them and
// say what to do: a certificate that does not verify (and the CA trusted),
// a server that cannot be reached, a StartTLS port and an LDAPS port mixed
// up (told apart by a short probe of the port).
#pragma once

#include <string>
#include <vector>

#include "connection.h"

namespace vexocli {

// Notes the servers, their SSL mode and the CA the tools trust.
void NoteServers(const std::vector<ServerAddress> &servers, int sslMode, const std::string &ca);

// "127.0.0.1:389, 127.0.0.1:3389": the servers noted, "" when none.
std::string NotedServers();

// What to add to a failure's message, "" when nothing is noted.
// "for 127.0.0.1:389 (StartTLS), trusting FILE; hint: ..."
std::string CertificateNotVerifiedNote();
// "127.0.0.1:636 answers, but not in plain LDAP: ..." or "" when the probe
// says nothing more than the failure.
std::string UnreachableNote();

}  // namespace vexocli
