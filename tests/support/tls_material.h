// Certificate authority and server certificate for the test directory
// servers, made with `openssl` once per test program.
#pragma once

#include <string>

namespace vexotest {

struct TlsMaterial {
    std::string ca_file;    // PEM certificate of the self-signed CA
    std::string cert_file;  // server certificate: IP:127.0.0.1, DNS:localhost and the host name
    std::string key_file;   // its private key (owner-only)
};

// Makes the material on first use (below /tmp, removed when the program
// ends) and sets LDAPTLS_CACERT to the CA file, so that every OpenLDAP tool the
// program starts trusts the servers. Throws std::runtime_error with openssl's
// output when it fails.
const TlsMaterial &SharedTlsMaterial();

}  // namespace vexotest
