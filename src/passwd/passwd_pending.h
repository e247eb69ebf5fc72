// The record of a password change whose second write (the Samba hashes and
// the shadow change date) is still owed.
//
// A change on a directory that takes the password through the extended
// operation is two writes: the password (the commit point: the server checks
// its policy and hashes it) and then the entry's Samba and shadow attributes,
// bound with the new password. Before the first write the change records
// what the second one needs, the DN, which attributes the entry holds, the
// time of the change and the new password encrypted with the appliance's
// key (AES-256-GCM, the key and cipher of the bind secret), in an owner-only
// file of its own under an owner-only directory. The record goes once the
// second write has landed, or once the new password proves not to be the
// entry's (the first write never landed: nothing is owed). Whatever ends the
// calling process between the two writes, the next opportunity (the next
// change of that user, the next login check of that user, an explicit
// completion) finishes the change without asking for the password again.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace vexo::passwd {

// Which attributes of the entry follow its password.
struct Parts {
    bool samba = false;   // sambaSamAccount: sambaNTPassword, sambaLMPassword, sambaPwdLastSet
    bool shadow = false;  // shadowAccount: shadowLastChange
    bool Any() const { return samba || shadow; }
};

struct Pending {
    std::string dn;
    std::string password;  // the new password (wiped when the record goes out of scope)
    Parts parts;
    std::time_t when = 0;  // time of the change, seconds since 1970
    ~Pending();
};

// Writes the record for dn, durably (fsync of the file and its directory),
// replacing an older one of the same DN. 0, or -1 with its core error
// (nothing recorded; the change must not start).
Status RecordPending(const Pending &pending);

// Reads dn's record into *pending: 1 found, 0 none, -1 a record that cannot
// be read or decrypted (logged; it is kept for an operator).
int LoadPending(const std::string &dn, Pending *pending);

// Removes dn's record; 0, or -1 when it stays (logged). With expected, only
// when the record is still that one: a newer change of the same user that
// another process recorded meanwhile stays.
int DropPending(const std::string &dn, const Pending *expected = nullptr);

// The DNs of every record present (for a completion of all of them).
std::vector<std::string> PendingDNs();

}  // namespace vexo::passwd
