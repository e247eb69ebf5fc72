// A real 389 Directory Server (Debian's 389-ds-base 2.3) for the tests, on
// loopback inside the sandbox, as real as the slapd fixture.
//
//   vexotest::Ds389& ds = vexotest::Ds389::Shared();   // start once per program
//   host.szUri = ds.HostPort();                        // "127.0.0.1:PORT"
//   ds.Search(ds.BaseDN(), "(uid=alice)");             // ldapsearch as the Directory Manager
//
// A start (about 15 s) creates the instance with `dscreate from-file`
// (tests/fixtures/ds389/instance.inf.in; `with_systemd = 0` is set in the
// sandbox's copy of /usr/share/dirsrv/inf/defaults.inf), replaces its
// self-signed certificate by the test CA's (tests/support/tls_material.h, so
// LDAPTLS_CACERT and /etc/ssl/certs trust it; it names 127.0.0.1, localhost
// and the host name), starts ns-slapd in the foreground, sets the global
// password policy (tests/fixtures/ds389/policy.ldif.in) and loads the
// organisation (tests/fixtures/ds389/organisation.ldif.in plus generated
// users). Listeners: ldap:// with StartTLS and ldaps://, on free loopback
// ports. 389 refuses the password modify operation without TLS, and with
// passwordCheckSyntax on it refuses passwords shorter than 8 or holding a
// word of the user's name.
//
// What it holds (base dc=example,dc=com; users in ou=people, groups in ou=groups):
//   Directory Manager  "cn=Directory Manager" / kAdminPassword ("adminsecret"), no limits
//   reader             cn=reader,dc=example,dc=com / kReaderPassword, nsSizeLimit 500
//                      (Ds389Options::reader_size_limit): a search or page of 500
//                      or more entries ends with result 4 after 500
//   users              inetOrgPerson + posixAccount, password kUserPassword ("Passw0rd1"):
//                        alice 1001/100 /bin/bash (gecos Alice), bob 1002/100 (mail
//                        bob@example.com), carol 1003/200 (password expired 5 days
//                        ago), dave 1004/100 /bin/sh (password expires in 3 days);
//                      jose 1006/100 (cn "José Núñez", no password); contact (inetOrgPerson only)
//                      generated user0001 ... (Ds389Options::users, default 600):
//                        uidNumber 10000+n, gidNumber 1000, /home/userNNNN, /bin/sh, no password
//   groups             posixGroup: staff 100 (alice, bob), dev 200 (bob, carol),
//                      empty 400, everyone 1000 (every generated user)
//   referral           ou=elsewhere,ou=people,dc=example,dc=com (objectClass referral,
//                      ref ReferralUri()): subtree searches get a continuation reference
//   password policy    cn=config: passwordExp on, passwordMaxAge 7776000 (90 days),
//                      passwordWarning 604800 (7 days), passwordMinLength 8,
//                      passwordHistory on / passwordInHistory 5, passwordLockout on,
//                      passwordMaxFailure 5, passwordLockoutDuration 900,
//                      passwordCheckSyntax on, passwordMinAge 0; every user's
//                      passwordExpirationTime is set (now + 90 days unless said above)
// Counts: PosixUsers() posixAccount entries, PosixGroups() posixGroup entries.
//
// Every failure throws std::runtime_error carrying the tools' and the server's output.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace vexotest {

struct Ds389Options {
    int users = 600;              // generated users user0001 ...
    int reader_size_limit = 500;  // nsSizeLimit of cn=reader
};

class Ds389 {
public:
    // Creates, starts and loads a server; returns once it answers and holds the data.
    explicit Ds389(Ds389Options options = {});
    ~Ds389();  // Stop()
    Ds389(const Ds389 &) = delete;
    Ds389 &operator=(const Ds389 &) = delete;

    // The server of this test program, started on first use, stopped at exit.
    static Ds389 &Shared();

    std::string HostPort() const;       // "127.0.0.1:PORT" (ldap://, StartTLS)
    std::string LdapsHostPort() const;  // "127.0.0.1:PORT" (ldaps://)
    std::string Uri() const;            // "ldap://127.0.0.1:PORT"
    std::string LdapsUri() const;
    std::string CaFile() const;   // the test CA (LDAPTLS_CACERT)
    std::string BaseDN() const;   // "dc=example,dc=com"
    std::string AdminDN() const;  // "cn=Directory Manager"
    std::string AdminPassword() const;
    std::string ReaderDN() const;  // "cn=reader,dc=example,dc=com"
    std::string ReaderPassword() const;
    std::string UsersDN() const;   // "ou=people,dc=example,dc=com"
    std::string GroupsDN() const;  // "ou=groups,dc=example,dc=com"
    std::string UserDN(const std::string &uid) const;
    std::string GroupDN(const std::string &cn) const;
    std::string ReferralDN() const;   // the referral object below the base
    std::string ReferralUri() const;  // its ref value
    int PosixUsers() const;           // posixAccount entries below the base
    int PosixGroups() const;          // posixGroup entries below the base
    int ReaderSizeLimit() const { return options_.reader_size_limit; }
    std::time_t StartTime() const { return now_; }
    std::string Instance() const { return instance_; }  // "vexotestN" (slapd-vexotestN)

    // ldapmodify bound as the Directory Manager (-a with `add`; -M with
    // `manage_dsa_it`, to change a referral object itself). Throws unless it exits 0.
    void Apply(const std::string &ldif, bool add = false, bool manage_dsa_it = false) const;
    // ldapsearch -LLL -o ldif-wrap=no bound as the Directory Manager; its
    // standard output. Throws unless it exits 0.
    std::string Search(const std::string &base, const std::string &filter = "(objectClass=*)",
                       const std::vector<std::string> &attrs = {}, const std::string &scope = "sub") const;
    // Sets passwordExpirationTime of the user to now + `seconds` (negative: in the past).
    void SetPasswordExpiry(const std::string &uid, long seconds) const;

    void Stop();  // SIGTERM (then SIGKILL) and removes the instance's files. Idempotent.
    bool Running() const { return pid_ > 0; }
    std::string Log() const;  // ns-slapd's output and its errors log (the end of it)

private:
    void Start();
    void WaitReady();
    [[noreturn]] void Fail(const std::string &what);

    Ds389Options options_;
    std::string instance_;
    std::string dir_;  // the fixture's scratch directory (answers file, password file, log)
    int port_ = 0;
    int ldaps_port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    std::time_t now_ = 0;
};

// The host name the test certificates name besides localhost and 127.0.0.1.
std::string MachineName();

}  // namespace vexotest
