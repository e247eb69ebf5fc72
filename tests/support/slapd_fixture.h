// A real OpenLDAP slapd for the tests, on loopback inside the sandbox.
//
//   vexotest::Slapd& ldap = vexotest::Slapd::Shared();   // default data set
//   host.szUri = ldap.HostPort();                        // "127.0.0.1:PORT"
//   vexotest::Slapd vexo({.vexoconf = true});            // an own server
//
// Each server gets a fresh directory below /tmp with a slapd.conf made from
// tests/fixtures/slapd.conf.in, two mdb databases ("dc=example,dc=com" and
// "cn=shell") loaded with slapadd, the ppolicy overlay with the default policy
// cn=default,ou=pwpolicies,dc=example,dc=com, and ldap:// (with StartTLS) and
// ldaps:// listeners on free loopback ports. The certificate's CA is trusted
// through LDAPTLS_CACERT, which the fixture sets for the whole program, and,
// inside the sandbox, through /etc/ssl/certs (InstallSystemCa below).
// The data sets are described in tests/fixtures/README.md.
//
// Every failure throws std::runtime_error carrying slapd's or the tool's
// output. A start takes well under a second with the default data set.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "support/ldif_data.h"
#include "support/slapd_options.h"

namespace vexotest {

class Slapd {
public:
    // Builds, loads and starts a server; returns once it answers a root DSE search.
    explicit Slapd(SlapdOptions options = {});
    ~Slapd();  // Stop()
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    // The default server of this test program, started on first use and stopped
    // when the program ends. Tests that change its data restore it themselves.
    static Slapd &Shared();

    std::string HostPort() const;       // "127.0.0.1:PORT" for ldap:// and StartTLS
    std::string LdapsHostPort() const;  // "127.0.0.1:PORT" for ldaps://
    std::string Uri() const;            // "ldap://127.0.0.1:PORT"
    std::string LdapsUri() const;       // "ldaps://127.0.0.1:PORT"
    std::string CaFile() const;         // the CA certificate LDAPTLS_CACERT names
    std::string BaseDN() const { return kBaseDN; }
    std::string AdminDN() const { return kAdminDN; }
    std::string AdminPassword() const { return kAdminPassword; }
    std::string UsersDN() const { return context_.users_dn; }    // "ou=people,..." or "cn=users,..."
    std::string GroupsDN() const { return context_.groups_dn; }  // "ou=groups,..." or "cn=groups,..."
    std::string UserDN(const std::string &uid) const;            // "uid=<uid escaped>,<UsersDN>"
    std::string GroupDN(const std::string &cn) const;            // "cn=<cn escaped>,<GroupsDN>"
    const SlapdOptions &Options() const { return options_; }
    std::time_t StartTime() const { return context_.now; }  // base of the time values loaded

    // Applies LDIF with ldapmodify bound as the admin (-a with `add`: records
    // without changetype are added). `relax` sends the Relax Rules control, which
    // lets the admin set operational attributes such as pwdChangedTime.
    // Throws with ldapmodify's output unless it exits 0.
    void Apply(const std::string &ldif, bool add = false, bool relax = false) const;

    // ldapsearch -LLL -o ldif-wrap=no bound as the admin; returns its output.
    // Throws unless it exits 0. `scope` is base, one, sub or children.
    std::string Search(const std::string &base, const std::string &filter = "(objectClass=*)",
                       const std::vector<std::string> &attrs = {}, const std::string &scope = "sub") const;

    // Failed binds the directory has recorded for dn (its pwdFailureTime
    // values), read as the admin with the real ldapsearch, also while a
    // FakeTool stands in its place. -1 when the read fails.
    int FailedBinds(const std::string &dn) const;

    // Starts slapd again on the same directory, data and ports after it died
    // (a fault test killed it): reaps the old process, returns once the new
    // one answers. Kills a still running one first (SIGKILL, as a crash).
    void Restart();
    pid_t Pid() const { return pid_; }

    // Stops slapd (SIGTERM, then SIGKILL) and removes its directory. Idempotent.
    void Stop();
    bool Running() const { return pid_ > 0; }
    std::string Log() const;  // slapd's output so far (empty once stopped)
    std::string Dir() const { return dir_; }

private:
    void Start();
    void WaitReady();
    [[noreturn]] void Fail(const std::string &what);

    SlapdOptions options_;
    DataSetContext context_;
    std::string dir_;
    int port_ = 0;
    int ldaps_port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;  // process that started it; a forked child never stops it
};

// Puts the test CA into the system's certificate directory /etc/ssl/certs
// ("vexo-test-ca.pem" and its "<hash>.0" link), where SSSD and the tool's
// bind check look with "ldap_tls_cacertdir /etc/ssl/certs". Only inside the
// sandbox (a private /etc); every server start does it there. Returns the
// hash link's path. RemoveSystemCa() takes both away again.
std::string InstallSystemCa();
void RemoveSystemCa();

// A loopback port nobody listens on now; the network namespace is the
// program's own, so nothing else takes it before the server it is meant for.
int FreeLoopbackPort();

// RFC 4514 escaping of an attribute value for use in a DN.
std::string EscapeDnValue(const std::string &value);

}  // namespace vexotest
