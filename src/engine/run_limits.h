// The time limits of the tool runs, set process-wide by VEXOLDAPTimeoutSet.
#pragma once

#include <string>

namespace vexo {

// Seconds to connect ("-o nettimeout=N" of the OpenLDAP tools).
int ConnectTimeoutSeconds();
// Seconds for one whole tool run; at the deadline the tool is killed.
int RunTimeoutSeconds();
// The tools' option value "nettimeout=N".
std::string NetTimeoutOption();

}  // namespace vexo
