// Faults the fuzz targets and the hardening tests found, each kept as a
// regression: malformed base64 decoded into wrong bytes, LDIF values with a
// leading blank that lost it on the way to the directory, a search whose
// output read was interrupted by a signal, a key line holding a NUL byte
// that made the editor append a shadowed second line, and a bind secret
// file left half written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "integration/engine/search_test_util.h"
#include "kelbc_base64.h"
#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/slapd_fixture.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace join = vexotest::join;

namespace {

using enginetest::Entry;
using enginetest::Host;
using enginetest::RunSearch;

// ---- base64 -----------------------------------------------------------------

TEST(CoreBase64, MalformedPaddingIsRefusedNotDecodedIntoOtherBytes) {
    // Padding anywhere but at the very end is no base64; OpenSSL's block
    // decoder reads "=" as zero bits, so without a check these decode into
    // bytes nobody encoded ("AB=C" into two bytes, "QQ==QQ==" into "A\0\0A").
    for (const char *text : {"====", "A===", "AB=C", "QQ==QQ==", "=QUJ", "Q=Q="}) {
        unsigned char buf[64] = {0};
        size_t cb = sizeof buf;
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(0, KELBCBase64Decode(text, std::strlen(text), buf, &cb)) << text;
        EXPECT_EQ(KELBC_ERR_READ, KELBCErrGet()) << text;
    }
}

TEST(CoreBase64, WellFormedTextStillDecodes) {
    struct Case {
        const char *text, *plain;
    } cases[] = {{"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QU\nJD", "ABC"}, {"", ""}};
    for (const Case &c : cases) {
        unsigned char buf[64] = {0};
        size_t cb = sizeof buf;
        ASSERT_NE(0, KELBCBase64Decode(c.text, std::strlen(c.text), buf, &cb)) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), cb), c.plain) << c.text;
    }
}

TEST(SearchParser, MalformedBase64ValueFailsTheSearch) {
    vexotest::FakeTool fake("/usr/bin/ldapsearch", "#!/bin/sh\nprintf 'dn: cn=x\\ndescription:: QQ==QQ==\\n\\n'\n");
    Host host("srv", "dc=example,dc=com");
    VEXOLDAP_SEARCH_REQUEST req{};
    auto o = RunSearch(host.h, req);
    EXPECT_EQ(0, o.init);
    EXPECT_TRUE(o.entries.empty());
    EXPECT_EQ(-1, o.last);
}

// ---- LDIF values with a leading blank ----------------------------------------

// Every LDIF reader skips the white space after "attr:", so a value that
// begins with a tab, vertical tab or form feed must go in base64 form, like
// one that begins with a space.
const char *const kBlankValues[] = {"\tindented", "\vvertical", "\ffeed", " space", "\t"};

TEST(LdifWriter, ValueWithLeadingBlankReadsBackUnchanged) {
    for (const char *value : kBlankValues) {
        VEXOLDAP_LDIF ldif;
        ASSERT_EQ(0, VEXOLDAPLdifInit(&ldif, nullptr));
        const std::string file = ldif.szFileName;
        ASSERT_EQ(0, VEXOLDAPLdifTargetDN(&ldif, "cn=x"));
        ASSERT_EQ(0, VEXOLDAPLdifAttr(&ldif, "description", "%s", value));
        ASSERT_EQ(0, VEXOLDAPLdifClose(&ldif));

        VEXOLDAP_SEARCH_REQUEST req{};
        VEXOLDAP_RESULT r;
        ASSERT_EQ(0, VEXOLDAPResultInit(&r));
        // Read back as ldapsearch prints it: every entry ends with an empty
        // line (an entry without one counts as cut off).
        std::ofstream(file, std::ios::app) << "\n";
        FILE *f = std::fopen(file.c_str(), "re");
        ASSERT_NE(nullptr, f);
        r.pOutput = f;
        ASSERT_EQ(1, VEXOLDAPSearchGetNext(&req, &r));
        const char *got = VEXOLDAPResultGetFirst(&r, "description");
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(std::string(value), got) << "written as: " << vexotest::ReadFile(file);
        std::fclose(f);
        r.pOutput = nullptr;
        VEXOLDAPResultFree(&r);
        VEXOLDAPLdifUnlink(&ldif);
    }
}

TEST(LdifWriter, ValueWithLeadingBlankReachesTheDirectoryUnchanged) {
    vexotest::Slapd &ldap = vexotest::Slapd::Shared();
    const std::string dn = "cn=blank-values," + ldap.BaseDN();
    ldap.Apply("dn: " + dn + "\nobjectClass: organizationalRole\ncn: blank-values\n", true);
    Host host(ldap.HostPort(), ldap.BaseDN(), vexotest::kAdminDN, vexotest::kAdminPassword);
    for (const char *value : kBlankValues) {
        VEXOLDAP_LDIF ldif;
        ASSERT_EQ(0, VEXOLDAPLdifInit(&ldif, nullptr));
        ASSERT_EQ(0, VEXOLDAPLdifTargetDN(&ldif, dn.c_str()));
        ASSERT_EQ(0, VEXOLDAPLdifChangeType(&ldif, "modify"));
        ASSERT_EQ(0, VEXOLDAPLdifAttrReplace(&ldif, "description", "%s", value));
        ASSERT_EQ(0, VEXOLDAPModify(&host.h, &ldif, 0)) << "value [" << value << "]";

        VEXOLDAP_SEARCH_REQUEST req{};
        VEXOLDAPSearchRequestInit(&req, 1);
        req.szBase = dn.c_str();
        req.blAbsoluteBase = 1;
        req.szScope = "base";
        KELBCSzListPush(&req.plistAttrs, "description");
        auto o = RunSearch(host.h, req);
        VEXOLDAPSearchRequestFree(&req);
        ASSERT_EQ(1u, o.entries.size());
        EXPECT_EQ((Entry{{"dn", dn}, {"description", value}}), o.entries[0]);
    }
    ldap.Apply("dn: " + dn + "\nchangetype: delete\n");
}

// ---- a signal while the search reads ------------------------------------------

void OnAlarm(int) {}

// A handler installed without SA_RESTART, as many daemons do: blocking reads
// of the tool's output return EINTR when the signal arrives.
struct InterruptingTimer {
    struct sigaction old {};
    explicit InterruptingTimer(int ms) {
        struct sigaction sa {};
        sa.sa_handler = OnAlarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old);
        itimerval t{};
        t.it_value.tv_usec = ms * 1000;
        t.it_interval.tv_usec = 20 * 1000;  // and again, every 20 ms
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~InterruptingTimer() {
        itimerval t{};
        setitimer(ITIMER_REAL, &t, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

TEST(SearchParser, SignalWhileReadingLosesNothing) {
    struct Case {
        const char *name, *script;
    } cases[] = {
        {"in the middle of a line", "printf 'dn: cn=a\\ncn: aaaa'; sleep 0.3; printf 'bbbb\\nsn: s\\n\\n'"},
        {"between lines", "printf 'dn: cn=a\\n'; sleep 0.3; printf 'cn: aaaabbbb\\nsn: s\\n\\n'"},
        {"before any output", "sleep 0.3; printf 'dn: cn=a\\ncn: aaaabbbb\\nsn: s\\n\\n'"},
    };
    for (const Case &c : cases) {
        vexotest::FakeTool fake("/usr/bin/ldapsearch", std::string("#!/bin/sh\n") + c.script + "\n");
        Host host("srv", "dc=example,dc=com");
        VEXOLDAP_SEARCH_REQUEST req{};
        enginetest::Outcome o;
        {
            InterruptingTimer timer(100);
            o = RunSearch(host.h, req);
        }
        EXPECT_EQ(0, o.init) << c.name;
        EXPECT_EQ((std::vector<Entry>{{{"dn", "cn=a"}, {"cn", "aaaabbbb"}, {"sn", "s"}}}), o.entries) << c.name;
        EXPECT_EQ(0, o.last) << c.name;
    }
}

// ---- a key line holding a NUL byte -------------------------------------------

TEST(ConfEditor, KeyLineHoldingNulIsReportedNotShadowed) {
    const std::string dir = vexotest::MakeTempDir("found-faults.");
    const std::string file = dir + "/nslcd.conf";
    const std::string before = std::string("uri ldap://old\0junk\nbase dc=x\n", 30);
    vexotest::WriteFile(file, before, 0644);
    EXPECT_EQ(-1, VEXOLDAPConfSetOne(file.c_str(), nullptr, "uri", "ldap://new", 0));
    EXPECT_EQ(before, vexotest::ReadFile(file));
    vexotest::RemoveTree(dir);
}

// ---- the bind secret file ----------------------------------------------------

TEST(SecretFile, FailureWhileWritingLeavesNoHalfSecret) {
    // The secret is written in steps (an empty owner-only file, then the
    // version line, then the encrypted line); a failure in between must not
    // leave an empty or one-line secret that every later read takes for a
    // corrupt one. The 1st to 4th file open of the write fail in turn.
    join::EnsureDefaultsRoot();
    vexotest::MakeDirs("/usr/vexo/etc/private");
    for (int n = 1; n <= 4; ++n) {
        ::unlink(join::kSecret);
        KELBCFaultArm(KELBC_FAULT_OPEN, n);
        int rc = VEXOLDAPSecretSet("bind secret");
        KELBCFaultDisarm();
        EXPECT_EQ(-1, rc) << "open " << n;
        EXPECT_EQ(KELBC_ERR_OPEN, KELBCErrGet()) << "open " << n;
        if (vexotest::PathExists(join::kSecret)) {
            ADD_FAILURE() << "open " << n << " failed: a secret file is left: [" << vexotest::ReadFile(join::kSecret)
                          << "]";
        }
    }
    ASSERT_EQ(0, VEXOLDAPSecretSet("bind secret"));
    char secret[64] = "";
    EXPECT_EQ(0, VEXOLDAPSecretGet(secret, sizeof secret));
    EXPECT_STREQ("bind secret", secret);
    ::unlink(join::kSecret);
}

}  // namespace
