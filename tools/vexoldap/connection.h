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

// One server of --uri or --host: "h", "h:p" or "[v6]:p" as the library's
// host record takes it, and whether its scheme was ldaps.
struct ServerAddress {
    std::string hostPort;
    bool ldaps = false;
};

// A host record that is always released.
class Host {
public:
    Host() = default;
    ~Host() { VEXOLDAPHostFree(&h_); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    VEXOLDAP_HOST *get() { return &h_; }
    const VEXOLDAP_HOST *get() const { return &h_; }
    bool joined = false;                 // built from the bind configuration
    std::vector<ServerAddress> servers;  // every server named (the record holds them all, "a,b")

private:
    VEXOLDAP_HOST h_{};
};

enum class HostNeeds {
    kBase,     // a search base is required
    kAddress,  // only the address and SSL mode are used (base DN suggestion)
};

// Which of the options naming a directory a subcommand uses.
enum ConnectionParts {
    kConnAddress = 1,  // --host / --uri (-H), --ssl, --start-tls (-ZZ), --ca-file
    kConnBase = 2,     // --base
    kConnBind = 4,     // --bind-dn and the password options
    kConnAll = kConnAddress | kConnBase | kConnBind,
    kConnNoDefault = 8,  // the server has no default (join): --host's help says none
};

// Options naming a directory: --host or --uri, --base, --bind-dn, --ssl,
// --start-tls, --ca-file and the password options (the parts asked for).
std::vector<OptionSpec> ConnectionOptions(int parts = kConnAll);

// Parses one LDAP URI ("ldap://h:p", "ldaps://h"); a usage error with a
// one-line reason for another scheme, a bad port, or a trailing "/" or path.
ServerAddress ParseUri(const std::string &uri);
// Parses "HOST[:PORT]" of --host the same way (no scheme).
ServerAddress ParseHostPort(const std::string &text, const std::string &what);
// The servers named by --uri (repeatable; each value may hold several URIs
// separated by blanks or commas) or --host; empty when neither is given.
std::vector<ServerAddress> ServersOf(const Invocation &inv);
// The servers of a stored "ldap_uri" value (the same list syntax; a value
// without a scheme is one host).
std::vector<ServerAddress> ServersOfConfig(const std::string &value);

// Applies --ca-file: the OpenLDAP tools the library runs trust FILE
// (LDAPTLS_CACERT in their environment). A usage error for a file that
// cannot be read. Returns the CA the tool's runs trust, as shown in reports.
std::string ApplyCaFile(const Invocation &inv);
// SSSD verifies the server against the system's certificate directory
// (ldap_tls_cacertdir). Runs the bind check of host once more trusting that
// directory alone (TrustLikeSssd); a failure refuses the join with a hint.
inline constexpr const char *kSystemCaDir = "/etc/ssl/certs";
void RequireSystemTrust(const VEXOLDAP_HOST *host, const std::string &where);
// The same check, true when it passes.
bool VerifiesLikeSssd(const VEXOLDAP_HOST *host);
// The CA the tool's runs trust without --ca-file, as shown in reports.
std::string DefaultCaDescription();

// True while SSSD's configuration names a directory (joined, or joined with
// a broken part: join_state.h); its domain's name into *domain.
bool JoinedDomain(std::string *domain);

// The library error's key of a stored secret that exists but cannot be read
// (LDAP_ERR_SECRET_UNREADABLE).
inline constexpr const char *kUnreadableSecretKey = "ldap_secret_unreadable";
bool IsUnreadableSecret(int libraryError);
// True when a bind DN is stored and its secret file is there but does not
// read back (damaged, or encrypted with another key).
bool StoredSecretUnreadable();
// The failure that says so, and what to do.
[[noreturn]] void ThrowUnreadableSecret();

// Fills host from --host and its companions, or else from the bind
// configuration of the joined directory (not joined: exit status 4).
void BuildHost(const Invocation &inv, PasswordSource &passwords, Host &host, HostNeeds needs = HostNeeds::kBase);
// Fills host from the joined directory's bind configuration only.
// takesHost: the subcommand also takes --host (named in the hint when no
// directory is configured).
void BuildJoinedHost(Host &host, bool withServerType, bool takesHost = true);

// The SSL mode the command line asks for, given the scheme of its servers.
int SslModeOfInvocation(const Invocation &inv, const std::vector<ServerAddress> &servers);
// The SSL mode of an --ssl word ("no", "yes", "start_tls"); a usage error otherwise.
int SslModeOf(const std::string &word);
std::string SslWord(int mode);
// The domain a base DN denotes: its "dc" values joined by "." ("" when none).
std::string DomainOfBaseDN(const std::string &baseDN);
// "127.0.0.1:389 (StartTLS)", "(LDAPS)", "(plain LDAP)".
std::string DescribeAddress(const VEXOLDAP_HOST *host);
// The warning of a bind with a password over plain LDAP.
std::string ClearTextBindWarning();

}  // namespace vexocli
