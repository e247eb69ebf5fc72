// A real Active Directory domain controller (Debian's Samba 4.17, samba-ad-dc)
// for the tests, on loopback inside the sandbox.
//
//   vexotest::SambaDc& ad = vexotest::SambaDc::Shared();   // start once per program
//   host.szUri = ad.HostPort();                            // "127.0.0.1:389"
//   ad.Search(ad.BaseDN(), "(sAMAccountName=alice)");      // ldapsearch as Administrator
//
// A start (about 10 s) provisions the domain EXAMPLE.COM (NetBIOS EXAMPLE)
// with RFC 2307 attributes (`samba-tool domain provision --use-rfc2307
// --server-role=dc --dns-backend=NONE`) into a fresh directory below /tmp,
// loads the organisation through Samba's own Python modules
// (tests/fixtures/ad/organisation.py, run by /usr/bin/python3) and starts
// `samba -i -M single` with only its LDAP service. Its pid directory,
// ncalrpc directory and winbindd socket directory lie in that directory, not
// in /run/samba, where the appliance's smbd stand-in looks, and it serves no
// SMB (no s3fs), so the appliance's own smbd can run beside it.
// Listeners: the fixed AD ports 389 (plain and StartTLS) and 636 (ldaps) on
// 127.0.0.1, with the test CA's certificate (tests/support/tls_material.h).
// Simple binds without TLS are allowed ("ldap server require strong auth =
// no") unless SambaDcOptions::require_strong_auth: then AD answers them with
// result 8, "Transport encryption required".
//
// What it holds (base DC=example,DC=com; users and groups in CN=Users):
//   Administrator      AdminDN() / AdminPassword(), a domain admin
//   reader             CN=reader,CN=Users,... / kReaderPassword ("readersecret"),
//                      a plain domain user without RFC 2307 attributes
//   users              made as samba-tool makes them: objectClass user (no
//                      posixAccount) with uid, uidNumber, gidNumber, loginShell,
//                      unixHomeDirectory, gecos, msSFU30NisDomain; password
//                      kUserPassword ("Passw0rd1"):
//                        alice 1001/100 /bin/bash (gecos Alice), bob 1002/100
//                        (mail bob@example.com), carol 1003/200 (must change at
//                        next logon: pwdLastSet 0, expired), dave 1004/100 /bin/sh
//                        (a fine-grained policy: expires in 3 days and an hour),
//                        jose 1006/100 (gecos "José Núñez")
//                      contact: a user with password, mail, no RFC 2307 attributes
//                      generated user0001 ... (SambaDcOptions::users, default
//                        1600): uidNumber 10000+n, gidNumber 1000, /home/userNNNN,
//                        /bin/sh, no password (disabled accounts)
//   groups             objectClass group with gidNumber and member DNs (no
//                      posixGroup, no memberUid): staff 100 (alice, bob), dev 200
//                      (bob, carol), empty 400, everyone 1000 (every generated
//                      user: more than 1,500 members, so its member values come
//                      in ranges, "member;range=0-1499")
//   password policy    on the domain object: maxPwdAge 90 days, minPwdAge 0,
//                      minPwdLength 8, pwdHistoryLength 5, lockoutThreshold 5,
//                      lockoutDuration 900 s, no complexity rule; dave's PSO
//                      CN=three-days,CN=Password Settings Container,CN=System,...
//   references         subtree searches of the base return continuation
//                      references to the Configuration, DomainDnsZones and
//                      ForestDnsZones partitions, as every AD does
// Counts: RfcUsers() users with uidNumber, RfcGroups() groups with gidNumber.
//
// Every failure throws std::runtime_error carrying the tools' and the DC's output.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace vexotest {

struct SambaDcOptions {
    int users = 1600;                  // generated users user0001 ...
    bool require_strong_auth = false;  // refuse simple binds without TLS (result 8)
};

inline constexpr char kAdRealm[] = "EXAMPLE.COM";
inline constexpr char kAdDomain[] = "EXAMPLE";
inline constexpr char kAdBaseDN[] = "DC=example,DC=com";
// Meets the complexity rule provisioning checks before the fixture lifts it.
inline constexpr char kAdAdminPassword[] = "Adm1n-Secret!";

class SambaDc {
public:
    explicit SambaDc(SambaDcOptions options = {});
    ~SambaDc();  // Stop()
    SambaDc(const SambaDc &) = delete;
    SambaDc &operator=(const SambaDc &) = delete;

    // The DC of this test program, started on first use, stopped at exit.
    static SambaDc &Shared();

    std::string HostPort() const { return "127.0.0.1:389"; }
    std::string LdapsHostPort() const { return "127.0.0.1:636"; }
    std::string Uri() const { return "ldap://127.0.0.1:389"; }
    std::string LdapsUri() const { return "ldaps://127.0.0.1:636"; }
    std::string CaFile() const;
    std::string BaseDN() const { return kAdBaseDN; }
    std::string AdminDN() const;  // "CN=Administrator,CN=Users,DC=example,DC=com"
    std::string AdminPassword() const { return kAdAdminPassword; }
    std::string ReaderDN() const;  // "CN=reader,CN=Users,DC=example,DC=com"
    std::string ReaderPassword() const;
    std::string UsersDN() const;                         // "CN=Users,DC=example,DC=com"
    std::string UserDN(const std::string &name) const;   // "CN=<name>,CN=Users,..."
    std::string GroupDN(const std::string &name) const;  // groups live in CN=Users too
    int RfcUsers() const;                                // users with uidNumber
    int RfcGroups() const;                               // groups with gidNumber
    int GeneratedUsers() const { return options_.users; }
    std::string Dir() const { return dir_; }  // the provisioned domain's files (etc/smb.conf, private/sam.ldb)

    // ldapmodify bound as Administrator over StartTLS (-a with `add`). Throws unless it exits 0.
    void Apply(const std::string &ldif, bool add = false) const;
    // ldapsearch -LLL -o ldif-wrap=no bound as Administrator over StartTLS;
    // its standard output (continuation references included). Throws unless it exits 0.
    std::string Search(const std::string &base, const std::string &filter = "(objectClass=*)",
                       const std::vector<std::string> &attrs = {}, const std::string &scope = "sub") const;
    // Sets a user's password as Administrator (unicodePwd over StartTLS).
    void SetPassword(const std::string &name, const std::string &password) const;

    void Stop();  // SIGTERM (then SIGKILL) and removes the domain's files. Idempotent.
    bool Running() const { return pid_ > 0; }
    std::string Log() const;

private:
    void Start();
    void WaitReady();
    [[noreturn]] void Fail(const std::string &what);

    SambaDcOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

}  // namespace vexotest
