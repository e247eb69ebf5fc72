// Single-entry reads (user, group, password policy, the server type's probe
// of the appliance's entry) succeed only with the entry they asked for, from
// a tool that ended well: a fake ldapsearch prints the entry and then ends
// in every way the real tool cannot be made to (a non-zero status after a
// whole entry, a signal, a hang the library ends at the run's deadline, an
// entry of another DN).
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "integration/browser/browser_test_util.h"
#include "support/fake_tool.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

using browsertest::Host;

constexpr const char *kBase = "dc=example,dc=com";

enum Outcome { kFailed = -1, kNone = 0, kFound = 1 };

struct Read {
    const char *name;
    std::string dn;  // the entry the read asks for
    std::function<Outcome(Host &)> call;
};

const Read kReads[] = {
    {"user", "uid=alice,ou=people,dc=example,dc=com",
     [](Host &h) {
         VEXO_USER *user = nullptr;
         int rc =
             VEXOLDAPBrowserUserGet(&h.h, "uid=alice,ou=people,dc=example,dc=com", &user, nullptr, nullptr, nullptr);
         if (user) VEXOUserFree(user);
         return static_cast<Outcome>(rc);
     }},
    {"group", "cn=staff,ou=groups,dc=example,dc=com",
     [](Host &h) {
         VEXO_GROUP *group = nullptr;
         char desc[64];
         int rc = VEXOLDAPBrowserGroupGet(&h.h, "cn=staff,ou=groups,dc=example,dc=com", &group, desc, sizeof desc);
         if (group) VEXOGroupFree(group);
         return static_cast<Outcome>(rc);
     }},
    // The policy read has no "none": without its entry it fails.
    {"policy", "cn=default,ou=pwpolicies,dc=example,dc=com",
     [](Host &h) {
         VEXOLDAP_PPOLICY p;
         return VEXOLDAPPpolicyGet(&h.h, &p) == 0 ? kFound : kFailed;
     }},
    // Found: the appliance's own make; none: another server (the second
    // probe finds nothing either).
    {"server type", "cn=vexoconf,dc=example,dc=com",
     [](Host &h) {
         h.h.nServerType = -1;
         if (VEXOLDAPBrowserCheckServerType(&h.h) < 0) return kFailed;
         return h.h.nServerType == LDAP_SERVER_TYPE_VEXO ? kFound : kNone;
     }},
};

std::string Upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The entry the fake prints for a search of `dn`: every attribute any of
// the reads wants.
std::string EntryOf(const std::string &dn) {
    return "dn: " + dn + "\nobjectClass: posixAccount\nuid: alice\ncn: staff\nuidNumber: 1001\ngidNumber: 100\n\n";
}

struct Ending {
    const char *name;
    std::function<std::string(const std::string &dn)> output;  // what the tool prints for a search of dn
    const char *ending;                                        // shell line after it
    Outcome user, policy;  // the outcome of the reads that have a "none" (user, group, server type), and the policy's
};

const Ending kEndings[] = {
    {"the entry, then status 0", EntryOf, "exit 0", kFound, kFound},
    {"the entry in another spelling", [](const std::string &dn) { return EntryOf(Upper(dn)); }, "exit 0", kFound,
     kFound},
    {"another entry first",
     [](const std::string &dn) { return EntryOf("cn=other," + std::string(kBase)) + EntryOf(dn); }, "exit 0", kFound,
     kFound},
    {"only another entry", [](const std::string &) { return EntryOf("cn=other," + std::string(kBase)); }, "exit 0",
     kNone, kFailed},
    {"a reference only", [](const std::string &) { return std::string("# refldap://elsewhere/??sub\n\n"); }, "exit 0",
     kNone, kFailed},
    // A whole entry does not make a failed run a success.
    {"the entry, then status 1", EntryOf, "exit 1", kFailed, kFailed},
    {"the entry, then status 80", EntryOf, "exit 80", kFailed, kFailed},
    {"the entry, then killed", EntryOf, "kill -9 $$", kFailed, kFailed},
    {"the entry, then a hang the deadline ends", EntryOf, "exec sleep 60", kFailed, kFailed},
};

TEST(SingleRead, CountsOnlyTheEntryAskedForFromAToolThatEndedWell) {
    ASSERT_EQ(VEXOLDAPTimeoutSet(0, 2), 0);  // the hang ends at 2 s
    for (const Ending &e : kEndings) {
        for (const Read &r : kReads) {
            SCOPED_TRACE(std::string(e.name) + ", " + r.name);
            // Only a search of the read's own entry (or below it) is answered.
            vexotest::FakeTool fake("/usr/bin/ldapsearch", "#!/bin/sh\ncase \" $* \" in *\" " + r.dn +
                                                               " \"*)\ncat <<'EOF'\n" + e.output(r.dn) + "EOF\n" +
                                                               e.ending + "\n;;\nesac\nexit 0\n");
            Host host("127.0.0.1:1", kBase);
            const Outcome want = std::string(r.name) == "policy" ? e.policy : e.user;
            EXPECT_EQ(r.call(host), want);
        }
    }
    VEXOLDAPTimeoutSet(0, 0);
}

}  // namespace
