// The default password policy entry read into VEXOLDAP_PPOLICY: the real
// ppolicy entry of slapd, and a fake ldapsearch for values the schema of a
// real server would refuse to store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "integration/passwd/passwd_test_util.h"
#include "kelbc_error.h"
#include "support/fake_recorder.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using passwdtest::Host;
using vexotest::Syslog;

// Checks how VEXOLDAPPpolicyGet turns the policy entry into fields, and what it leaves in the
// record when it fails. Two tests read from the shared slapd, the conversion tests feed LDIF text
// through a fake ldapsearch, and the argument checks need neither. Where a leftover value could
// pass for a result, the record is first filled with 0x5A. The two kinds of failure differ: a
// failed search leaves the record zeroed, a refused argument leaves it as it was. AllZero compares
// raw bytes, padding included, so it accepts only a record that was cleared as a whole.
bool AllZero(const VEXOLDAP_PPOLICY &p) {
    VEXOLDAP_PPOLICY zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&p, &zero, sizeof p) == 0;
}

class PpolicyGet : public ::testing::Test {
protected:
    void SetUp() override { Syslog::Clear(); }
    // The shared server is enough here, since these tests only read from it.
    static vexotest::Slapd &S() { return vexotest::Slapd::Shared(); }
};

TEST_F(PpolicyGet, ReadsTheDefaultPolicyOfTheServer) {
    Host host(S().HostPort(), S().BaseDN(), S().AdminDN().c_str(), S().AdminPassword().c_str());
    VEXOLDAP_PPOLICY p;
    // Several expected values are 0 or empty. The fill makes sure that they were written by the
    // call and were not there by chance.
    std::memset(&p, 0x5A, sizeof p);
    ASSERT_EQ(VEXOLDAPPpolicyGet(&host.h, &p), 0) << Syslog::Dump();
    EXPECT_STREQ(p.szAttribute, "userPassword");
    EXPECT_EQ(p.nMinAge, 0);
    // The ages are in seconds: 7776000 / 86400 = 90 days, and the warning time of 604800 is 7
    // days.
    EXPECT_EQ(p.nMaxAge, 7776000);
    EXPECT_EQ(p.nInHistory, 5);
    EXPECT_EQ(p.nCheckQuality, 1);
    EXPECT_EQ(p.nMinLength, 8);
    EXPECT_EQ(p.nExpireWarning, 604800);
    EXPECT_EQ(p.nGraceAuthnLimit, 3);
    // Flags arrive as the words TRUE and FALSE and are stored as 1 and 0.
    EXPECT_EQ(p.blLockout, 1);
    EXPECT_EQ(p.nLockoutDuration, 900);
    EXPECT_EQ(p.nMaxFailure, 5);
    EXPECT_EQ(p.nFailureCountInterval, 600);
    EXPECT_EQ(p.blMustChange, 0);
    EXPECT_EQ(p.blAllowUserChange, 1);
    EXPECT_EQ(p.blSafeModify, 0);
    EXPECT_STREQ(p.szCheckModule, "");
    // The server's policy has no quality-check module.
    EXPECT_EQ(Syslog::Count("pwdCheckModule should be get"), 1u) << Syslog::Dump();
    // The shorter text matches the message for any attribute. A total of one therefore means that
    // all the others were found.
    EXPECT_EQ(Syslog::Count("should be get"), 1u);
}

TEST_F(PpolicyGet, DirectoryWithoutThePolicyEntry) {
    // A base DN below which no policy entry exists: the tool exits with 32.
    Host host(S().HostPort(), "ou=nowhere," + S().BaseDN(), S().AdminDN().c_str(), S().AdminPassword().c_str());
    VEXOLDAP_PPOLICY p;
    std::memset(&p, 0x5A, sizeof p);
    // Makes sure that the 32 (noSuchObject) read below was set by this search.
    VEXOLDAPErrReset();
    EXPECT_EQ(VEXOLDAPPpolicyGet(&host.h, &p), -1);
    // The 0x5A fill is gone, so a caller that ignores the -1 sees zeros and no stale policy.
    EXPECT_TRUE(AllZero(p));
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
}

// Value conversions, on entries a real server could not hold.
TEST_F(PpolicyGet, NumberAndFlagRules) {
    vexotest::FakeRecorder fake("/usr/bin/ldapsearch");
    // Numbers are read up to the first character that does not fit: "5x" gives 5, "abc" gives 0,
    // and leading blanks and a sign are accepted. A flag is 0 only if its text begins with FALSE
    // in capitals, so "FALSEHOOD" gives 0 and "false" gives 1.
    fake.SetOutput(
        "dn: cn=default,ou=pwpolicies,dc=example,dc=com\n"
        "pwdMaxAge: 86400\n"
        "pwdMinLength: abc\n"
        "pwdInHistory: 5x\n"
        "pwdMinAge:   -12\n"
        "pwdMaxFailure: +7\n"
        "pwdLockout: FALSEHOOD\n"
        "pwdMustChange: false\n"
        "pwdAllowUserChange: TRUE\n"
        "pwdCheckModule: check.so\n"
        "pwdCheckModule: second.so\n"
        "\n");
    // Nothing has to listen at this address, because the fake answers in place of the server.
    Host host("127.0.0.1:1", "dc=example,dc=com");
    VEXOLDAP_PPOLICY p;
    ASSERT_EQ(VEXOLDAPPpolicyGet(&host.h, &p), 0);
    EXPECT_EQ(p.nMaxAge, 86400);
    EXPECT_EQ(p.nMinLength, 0);
    EXPECT_EQ(p.nInHistory, 5);
    EXPECT_EQ(p.nMinAge, -12);
    EXPECT_EQ(p.nMaxFailure, 7);
    EXPECT_EQ(p.blLockout, 0);     // begins with FALSE
    EXPECT_EQ(p.blMustChange, 1);  // lower case is not FALSE
    EXPECT_EQ(p.blAllowUserChange, 1);
    // The record was not filled or cleared before the call, so the zeros of absent attributes come
    // from the call itself.
    EXPECT_EQ(p.blSafeModify, 0);      // absent
    EXPECT_EQ(p.nGraceAuthnLimit, 0);  // absent
    // Of two values for the same attribute the first one is kept.
    EXPECT_STREQ(p.szCheckModule, "check.so");
    EXPECT_STREQ(p.szAttribute, "");
    EXPECT_EQ(Syslog::Count("pwdAttribute should be get"), 1u) << Syslog::Dump();

    // The one search: base scope on the policy entry, all attributes.
    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> &a = calls[0].argv;
    // Only the end of the vector is compared, so options for the server and the bind may vary. The
    // size check keeps the unsigned subtractions below from wrapping round.
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(a[a.size() - 6], "-b");
    // The entry's DN is a fixed prefix put before the host's base DN, which is why a host without
    // a base DN is refused.
    EXPECT_EQ(a[a.size() - 5], "cn=default,ou=pwpolicies,dc=example,dc=com");
    EXPECT_EQ(a[a.size() - 4], "-s");
    EXPECT_EQ(a[a.size() - 3], "base");
    EXPECT_EQ(a[a.size() - 2], "-o");
    EXPECT_EQ(a[a.size() - 1], "nettimeout=10");
}

TEST_F(PpolicyGet, LongTextsAreCutToTheirFields) {
    vexotest::FakeRecorder fake("/usr/bin/ldapsearch");
    const std::string longAttr(2000, 'a');
    const std::string longModule(5000, 'm');
    fake.SetOutput("dn: cn=default,ou=pwpolicies,dc=example,dc=com\npwdAttribute: " + longAttr +
                   "\npwdCheckModule: " + longModule + "\n\n");
    Host host("127.0.0.1:1", "dc=example,dc=com");
    VEXOLDAP_PPOLICY p;
    ASSERT_EQ(VEXOLDAPPpolicyGet(&host.h, &p), 0);
    // 2000 characters are cut to 1023 and 5000 to 4095, which leaves room for the terminating zero
    // in fields of 1024 and 4096 bytes. Overlong text is shortened without making the call fail.
    EXPECT_EQ(std::string(p.szAttribute), longAttr.substr(0, 1023));
    EXPECT_EQ(std::string(p.szCheckModule), longModule.substr(0, 4095));
}

TEST_F(PpolicyGet, ArgumentChecksLeaveTheRecordUntouched) {
    Host host("127.0.0.1:1", "dc=example,dc=com");
    Host noBase("127.0.0.1:1", "");
    VEXOLDAP_PPOLICY p;
    struct Case {
        const VEXOLDAP_HOST *host;
        VEXOLDAP_PPOLICY *policy;
        const char *condition;
    };
    const Case cases[] = {
        {nullptr, &p, "((void *)0) != pHost"},
        {&host.h, nullptr, "NULL != pLppolicy"},
        {&noBase.h, &p, "NULL != pHost->szBaseDN"},
    };
    for (const Case &c : cases) {
        Syslog::Clear();
        // Filled again for every case, so that a write by one case cannot hide behind another.
        std::memset(&p, 0x5A, sizeof p);
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOLDAPPpolicyGet(c.host, c.policy), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_EQ(Syslog::Count(std::string("Invaild Argument (") + c.condition + ")=[0]\n"), 1u) << Syslog::Dump();
        // One byte is enough to notice the clearing seen after a failed search, as that starts at
        // the front of the record.
        EXPECT_EQ(reinterpret_cast<unsigned char *>(&p)[0], 0x5A);
    }
}

}  // namespace
