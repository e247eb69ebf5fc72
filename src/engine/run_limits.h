// The time limits of the tool runs, set process-wide by VEXOLDAPTimeoutSet
// and VEXOLDAPTimeoutLimitSet.
//
// A server that accepts the connection and then says nothing (stopped,
// overloaded, a black hole behind a proxy) is given up on by the shortest
// limit that applies, never only by the run's cap:
//   - one operation (a single-entry read, a bind check, a modify, a password
//     change) ends at the operation limit, a few seconds past the connect
//     limit;
//   - every search must bring its first answer (a byte of output, or its
//     end) within the operation limit, and a listing may then fall silent
//     for at most the silence limit between the parts of its answer;
//   - the run limit caps every whole run.
#pragma once

#include <string>

namespace vexo {

// Seconds to connect ("-o nettimeout=N" of the OpenLDAP tools).
int ConnectTimeoutSeconds();
// Seconds for one whole tool run; at the deadline the tool is killed.
int RunTimeoutSeconds();
// Seconds for one operation and for any search's first answer (never above
// the run limit).
int OperationTimeoutSeconds();
// Seconds a listing's server may stay silent between parts of its answer
// (never above the run limit).
int SilenceTimeoutSeconds();
// The tools' option value "nettimeout=N".
std::string NetTimeoutOption();

}  // namespace vexo
