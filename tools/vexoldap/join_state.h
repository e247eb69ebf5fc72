// The appliance's join state, part by part. It counts as joined (the SDK's
// test, VEXOLDAPIsBinded) when SSSD's configuration names a domain, the
// name-service switch lists sss for passwd and the service sssd is active.
// A configured directory with a broken part is not "not joined": the stored
// configuration still names the directory (listings read it), and what is
// broken is said apart, with what mends it.
#pragma once

#include <string>
#include <vector>

namespace vexocli {

struct JoinState {
    bool configured = false;  // SSSD's configuration names a domain and its server (ldap_uri)
    std::string domain;
    bool nssListsSss = false;  // the passwd line of /etc/nsswitch.conf lists sss
    std::string nssLine;
    bool sssdActive = false;
    bool Joined() const { return configured && nssListsSss && sssdActive; }
    // The broken parts of a configured appliance, each "what (hint: how to
    // mend it)"; empty when joined or not configured.
    std::vector<std::string> Broken() const;
    // "joined to example.com", or "joined to example.com, but SSSD is not
    // running (hint: systemctl start sssd)", or "no".
    std::string Describe() const;
};

// Reads the state. Without root, when SSSD's configuration exists but
// cannot be read, fails in one line saying that root is needed.
JoinState ReadJoinState();

// The one-line failure of a subcommand that needs a configured directory
// and finds none (exit status 4). takesHost: the subcommand takes --host.
[[noreturn]] void ThrowNotConfigured(bool takesHost);

}  // namespace vexocli
