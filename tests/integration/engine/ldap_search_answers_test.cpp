// What the server answers besides entries, on the real slapd and tools:
// search continuation references (the default directory holds a referral
// below its base) are no entries anywhere, and a refusal is the server's own
// result with the server's own words, whichever tool heard it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/browser/browser_test_util.h"
#include "support/files.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;
using browsertest::List;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

// The DNs a whole search delivers, and its last result.
struct Delivered {
    std::vector<std::string> dns;
    int entriesWithoutDn = 0;
    int last = 0;
    int nEntry = 0;
};

Delivered SearchAll(const VEXOLDAP_HOST &host, const char *filter, int offset = 0, int limit = 0) {
    Delivered d;
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 1);
    KELBCSzListPush(&req.plistAttrs, "dn");
    req.szFilter = filter;
    req.nOffset = offset;
    req.nLimit = limit;
    VEXOLDAP_RESULT r{};
    d.last = VEXOLDAPSearchInit(&host, &req, &r);
    if (d.last == 0) {
        while ((d.last = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
            const char *dn = VEXOLDAPResultGetFirst(&r, "dn");
            if (dn)
                d.dns.emplace_back(dn);
            else
                ++d.entriesWithoutDn;
        }
        d.nEntry = r.nEntry;
    }
    VEXOLDAPSearchFree(&req, &r);
    return d;
}

// ---- References ---------------------------------------------------------------------

TEST(References, TheDirectoryHoldsOne) {
    const std::string out = Ldap().Search(Ldap().BaseDN(), "(objectClass=posixAccount)", {"1.1"});
    EXPECT_EQ(out.rfind("# refldap://127.0.0.1:9/", 0), 0u) << out.substr(0, 200);
}

TEST(References, AreNoEntriesOfAnySearch) {
    Host admin = browsertest::Admin(Ldap());
    struct Case {
        const char *name;
        const char *filter;
        int offset, limit;
        std::vector<std::string> expected;  // the administrator's own search, references left out
    };
    const std::vector<std::string> users = browsertest::DNsOf(Ldap(), "(objectClass=posixAccount)");
    const std::vector<std::string> all = browsertest::DNsOf(Ldap(), "(objectClass=*)");
    const Case cases[] = {
        {"every entry", "(objectClass=*)", 0, 0, all},
        {"users", "(objectClass=posixAccount)", 0, 0, users},
        {"nothing matches", "(uid=nobody-at-all)", 0, 0, {}},
        {"a window", "(objectClass=posixAccount)", 300, 5, {users.begin() + 300, users.begin() + 305}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Delivered d = SearchAll(admin.h, c.filter, c.offset, c.limit);
        EXPECT_EQ(d.last, 0);
        EXPECT_EQ(d.entriesWithoutDn, 0);
        EXPECT_EQ(d.dns, c.expected);
        if (c.limit == 0) {
            EXPECT_EQ(d.nEntry, static_cast<int>(c.expected.size()));
        }
    }
}

TEST(References, CountNowhere) {
    Host reader = browsertest::Reader(Ldap());
    List dns, uids, groups, each;
    // 310 posixAccount entries; one posixGroup with gidNumber 100 (tests/fixtures/README.md).
    EXPECT_EQ(VEXOLDAPBrowserUserEnumAll(&reader.h, &dns.p, &uids.p), 310);
    EXPECT_EQ(VEXOLDAPBrowserGroupEnumByGIDNumber(&reader.h, 100, &groups.p), 1);
    EXPECT_EQ(VEXOLDAPBrowserUserEnumByUIDNumber(&reader.h, 1001, &each.p), 1);
    for (const std::string &dn : dns.Items()) EXPECT_FALSE(dn.empty());

    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.szFilter = "(objectClass=posixAccount)";
    EXPECT_EQ(VEXOLDAPSearchEachValue(&reader.h, &req, "dn", &each.p, nullptr), 0);
    VEXOLDAPSearchRequestFree(&req);
    EXPECT_EQ(each.Items().size(), 310u);
    for (const std::string &dn : each.Items()) EXPECT_FALSE(dn.empty());
}

TEST(References, DoNotMakeTheServerAMac) {
    // The Apple probe searches the whole base: the reference answers it.
    Host reader = browsertest::Reader(Ldap());
    reader.h.nServerType = -1;
    EXPECT_EQ(VEXOLDAPBrowserCheckServerType(&reader.h), 0);
    EXPECT_EQ(reader.h.nServerType, LDAP_SERVER_TYPE_OTHER);
}

TEST(References, ShownInTheDebugLogOnly) {
    Host admin = browsertest::Admin(Ldap());
    const char *kSwitch = "/tmp/vexoldap_debug";
    const std::string kLine = "search reference skipped: refldap://127.0.0.1:9/ou=people,dc=elsewhere,dc=example";
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        unlink(kSwitch);
        if (debug) vexotest::WriteFile(kSwitch, "", 0600);
        vexotest::Syslog::Clear();
        // The switch is looked up once per thread: each round is a new one.
        std::thread([&] { EXPECT_EQ(SearchAll(admin.h, "(uid=alice)").dns.size(), 1u); }).join();
        EXPECT_EQ(vexotest::Syslog::Count(kLine), debug ? 1u : 0u) << vexotest::Syslog::Dump();
    }
    unlink(kSwitch);
}

// ---- Refusals -----------------------------------------------------------------------

TEST(Refusals, AreTheServersResultAndWords) {
    const std::string alice = Ldap().UserDN("alice");
    Host asAlice(Ldap().HostPort(), Ldap().BaseDN(), alice.c_str(), vexotest::kUserPassword);
    Host reader = browsertest::Reader(Ldap());
    struct Case {
        const char *name;
        std::function<int()> call;
        int returned;
        int error;
        const char *words;  // part of the diagnostic text
    };
    const Case cases[] = {
        // ldappasswd exits with 1 and prints "Result: Constraint violation (19)".
        {"a password in the history",
         [&] { return VEXOLDAPPasswd(&asAlice.h, alice.c_str(), vexotest::kUserPassword); }, 19, 19,
         "Password is not being changed from existing value"},
        {"another user's password", [&] { return VEXOLDAPPasswd(&reader.h, alice.c_str(), "N3w-Passw0rd!"); }, 50, 50,
         ""},
        // ldapsearch says "Additional information:".
        {"a critical control the server lacks",
         [&] {
             VEXOLDAP_SEARCH_REQUEST req{};
             VEXOLDAPSearchRequestInit(&req, 0);
             req.szExtension = "!1.3.6.1.4.1.99999.1";
             req.szFilter = "(uid=alice)";
             VEXOLDAP_RESULT r{};
             int rc = VEXOLDAPSearchInit(&reader.h, &req, &r);
             if (rc == 0) {
                 while ((rc = VEXOLDAPSearchGetNext(&req, &r)) == 1) {
                 }
             }
             VEXOLDAPSearchFree(&req, &r);
             return rc;
         },
         -1, 12, "critical extension is not recognized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VEXOLDAPErrReset();
        EXPECT_EQ(c.call(), c.returned);
        EXPECT_EQ(VEXOLDAPErrGet(), c.error);
        EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find(c.words), std::string::npos)
            << VEXOLDAPErrGetDiagnostic();
    }
}

}  // namespace
