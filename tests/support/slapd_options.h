// What a test directory server holds and how it behaves. See slapd_fixture.h
// for the server itself and tests/fixtures/README.md for the data sets.
#pragma once

#include <string>

namespace vexotest {

// Fixed names of the test directory.
inline constexpr char kBaseDN[] = "dc=example,dc=com";
inline constexpr char kAdminDN[] = "cn=admin,dc=example,dc=com";  // root DN of every database
// Suffix of the second directory domain (SlapdOptions::second_domain).
inline constexpr char kSecondBaseDN[] = "dc=example,dc=org";
inline constexpr char kAdminPassword[] = "adminsecret";
inline constexpr char kReaderDN[] = "cn=reader,dc=example,dc=com";  // plain account, reads all
inline constexpr char kReaderPassword[] = "readersecret";
inline constexpr char kUserPassword[] = "Passw0rd1";  // password of every user that has one
// NT hash of kUserPassword, as stored in sambaNTPassword.
inline constexpr char kUserNtHash[] = "5858D47A41E40B40F294B3100BEA611F";

enum class Anonymous {
    kRead,          // anonymous binds and reads allowed
    kBindRefused,   // "disallow bind_anon": anonymous binds fail with 48
    kAuthRequired,  // "require authc": anonymous operations fail with 53
};

enum class Layout {
    kAuto,      // kCnUsers when vexoconf or apple is set, else kOuPeople
    kOuPeople,  // ou=people,<base> and ou=groups,<base>
    kCnUsers,   // cn=users,<base> and cn=groups,<base> (appliance and Apple servers)
};

struct SlapdOptions {
    bool vexoconf = false;  // cn=vexoconf,<base> with cn=vexopwpolicy below it
    bool apple = false;     // ou=macosxodconfig,cn=config,<base>; apple-user/apple-group classes
    Layout layout = Layout::kAuto;
    // The root DSE hides its subschemaSubentry (an ACL denies it to everyone).
    bool root_dse_without_subschema = false;
    Anonymous anonymous = Anonymous::kRead;
    int size_limit = 500;  // server size limit ("sizelimit"); the admin is not limited
    // Per-request limit of the reader (kReaderDN) as Active Directory has it:
    // at most this many entries per request or page, unlimited in total when the
    // client pages (slapd "limits" with size.pr/size.prtotal). 0: no such limit.
    int reader_page_limit = 0;
    int users = 300;  // generated users user0001 ... (any number, e.g. 100000 for benches)
    // cn=ProviderAddr and cn=PwdPage below cn=shell (cn=shell itself always exists).
    bool shell_entries = true;
    // ipHostNumber of cn=ProviderAddr; empty means the server's own "127.0.0.1:PORT".
    std::string provider_addr{};
    // A third database, the directory domain "dc=example,dc=org" (user olga,
    // group orgstaff), for joins that move from one domain to another.
    bool second_domain = false;
    // More LDIF entries for the base suffix, loaded with slapadd (so operational
    // attributes such as pwdChangedTime may be given). Must not start or end in
    // the middle of an entry.
    std::string extra_ldif{};
};

}  // namespace vexotest
