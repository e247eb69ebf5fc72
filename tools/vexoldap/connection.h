// The directory a subcommand talks to: the joined directory as its stored
// bind configuration describes it, or one named on the command line with
// --host and --base (bound anonymously, or as --bind-dn with a password from
// the password source).
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "password.h"
#include "vexoldap.h"

namespace vexocli {

// A host record that is always released.
class Host {
public:
    Host() = default;
    ~Host() { VEXOLDAPHostFree(&h_); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    VEXOLDAP_HOST *get() { return &h_; }
    const VEXOLDAP_HOST *get() const { return &h_; }
    bool joined = false;  // built from the bind configuration

private:
    VEXOLDAP_HOST h_{};
};

enum class HostNeeds {
    kBase,     // a search base is required
    kAddress,  // only the address and SSL mode are used (base DN suggestion)
};

// Options naming a directory: --host, --base, --bind-dn, --ssl and the password options.
std::vector<OptionSpec> ConnectionOptions();

// True while the appliance is joined; the joined domain's name into *domain.
bool JoinedDomain(std::string *domain);

// Fills host from --host and its companions, or else from the bind
// configuration of the joined directory (not joined: exit status 4).
void BuildHost(const Invocation &inv, PasswordSource &passwords, Host &host, HostNeeds needs = HostNeeds::kBase);
// Fills host from the joined directory's bind configuration only.
void BuildJoinedHost(Host &host, bool withServerType);

// The SSL mode of an --ssl word ("no", "yes", "start_tls"); a usage error otherwise.
int SslModeOf(const std::string &word);
std::string SslWord(int mode);
// The domain a base DN denotes: its "dc" values joined by "." ("" when none).
std::string DomainOfBaseDN(const std::string &baseDN);
// "127.0.0.1:389 (start_tls)".
std::string DescribeAddress(const VEXOLDAP_HOST *host);

}  // namespace vexocli
