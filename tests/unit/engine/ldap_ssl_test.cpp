// SSL mode and its configuration word, both ways.
#include <gtest/gtest.h>

#include <string>

#include "kelbc_error.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// Words match whole and without regard to case. Whatever is not exactly one of the two known words
// falls back to no SSL, be it "true", "yes " with its trailing blank or "starttls" without the
// underscore.
TEST(SslWords, WordToMode) {
    struct Case {
        const char *word;
        int mode;
    } cases[] = {
        {"yes", LDAP_SSL_LDAPS},
        {"YES", LDAP_SSL_LDAPS},
        {"start_tls", LDAP_SSL_START_TLS},
        {"START_TLS", LDAP_SSL_START_TLS},
        {"no", LDAP_SSL_NONE},
        {"true", LDAP_SSL_NONE},
        {"", LDAP_SSL_NONE},
        {"yes ", LDAP_SSL_NONE},
        {"starttls", LDAP_SSL_NONE},
    };
    for (const Case &c : cases) EXPECT_EQ(VEXOLDAPSSLToType(c.word), c.mode) << c.word;

    vexotest::Syslog::Clear();
    // NULL gives the same mode as "no", so only the recorded error and the log line tell a bad
    // argument from a real answer.
    EXPECT_EQ(VEXOLDAPSSLToType(nullptr), LDAP_SSL_NONE);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != szSSL)=[0]\n"));
}

TEST(SslWords, ModeToWord) {
    struct Case {
        int mode;
        size_t cb;
        const char *word;
    } cases[] = {
        {1, 16, "yes"}, {2, 16, "start_tls"}, {0, 16, "no"}, {7, 16, "no"}, {-1, 16, "no"}, {2, 3, "st"}, {1, 1, ""},
    };
    // cb counts the terminator: mode 2 with 3 bytes keeps "st", mode 1 with 1 byte keeps the empty
    // string, and a shortened word still returns 0.
    for (const Case &c : cases) {
        char buf[16] = "untouched";
        EXPECT_EQ(VEXOLDAPSSLToString(c.mode, buf, c.cb), 0);
        EXPECT_STREQ(buf, c.word) << c.mode << "/" << c.cb;
    }
    char buf[4] = "abc";
    vexotest::Syslog::Clear();
    EXPECT_EQ(VEXOLDAPSSLToString(1, nullptr, 4), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != szSSL)=[0]\n"));
    // A size of 0 has no room even for a terminator, so the call has to fail before it writes; buf
    // still holding "abc" shows that.
    EXPECT_EQ(VEXOLDAPSSLToString(1, buf, 0), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (0 < cbSSL)=[0]\n"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(VEXOLDAPSSLGetByBindConfig(nullptr), -1);
    EXPECT_TRUE(vexotest::Syslog::Contains("Invaild Argument (((void *)0) != pHost)=[0]\n"));
}

}  // namespace
