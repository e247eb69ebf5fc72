// LDAP generalized time to seconds, through the real /bin/date.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "kelbc_error.h"
#include "support/fake_tool.h"
#include "support/files.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using vexotest::Syslog;

// Checks the path from LDAP text to seconds: the text is tested for 14 leading digits, rewritten,
// handed to /bin/date, and the number it prints is stored. Some tests put a FakeTool in place of
// /bin/date to see its arguments or to control its output. A return of 0 means success, -1 a
// refused text or a tool that did not start, and a tool that rejects the time passes on its own
// status. On failure *ts keeps its value. The log is emptied before each test.
class TimeToTimestamp : public ::testing::Test {
protected:
    void SetUp() override { Syslog::Clear(); }
};

TEST_F(TimeToTimestamp, ConvertsUtcTimes) {
    struct Case {
        const char *text;
        int64_t seconds;
    };
    // 2147483648 needs more than a signed 32-bit integer, and the last row yields -1 as a proper
    // time, so failure can be told only from the return value, never from the seconds.
    const Case cases[] = {
        {"20240131235959Z", 1706745599},     {"19700101000000Z", 0},
        {"20240131235959.123Z", 1706745599},  // fractions ignored
        {"20240131235959+0200", 1706745599},  // offsets ignored: read as UTC
        {"20240131235959", 1706745599},       // exactly 14 characters
        {"20380119031408Z", 2147483648LL},    // one second past the 32-bit limit
        {"25000101000000Z", 16725225600LL},  {"19691231235959Z", -1},
    };
    for (const Case &c : cases) {
        // A value other than 0 proves that the 1970 row really stores its 0.
        int64_t ts = 42;
        EXPECT_EQ(VEXOLDAPTimeToTimestamp(c.text, &ts), 0) << c.text;
        EXPECT_EQ(ts, c.seconds) << c.text;
    }
}

TEST_F(TimeToTimestamp, RunsDateWithTheReformattedText) {
    const std::string record = "/tmp/date.args";
    // The script writes each argument on a line of its own and then prints 77, a number that has
    // nothing to do with the date given.
    vexotest::FakeTool fake("/bin/date",
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + "\necho 77\n");
    int64_t ts = 0;
    EXPECT_EQ(VEXOLDAPTimeToTimestamp("20240131235959Z", &ts), 0);
    // 77 can only come from the tool's output, so the seconds are not computed in the library.
    EXPECT_EQ(ts, 77);
    // Date and time stand on one line, which shows that they reach the tool as a single argument;
    // -u makes it read them as UTC.
    EXPECT_EQ(vexotest::ReadFile(record), "-u\n-d\n2024-01-31 23:59:59\n+%s\n");
}

TEST_F(TimeToTimestamp, RefusesShortAndNonDigitTexts) {
    // Words and signs never reach /bin/date, which would read them as a time of its own.
    for (const char *text : {"", "2024013123595", "2024", "garbage garbage!", "next year 00000Z", "2024-01-31 23:59Z",
                             " 20240131235959Z"}) {
        // Emptied for each text, so that the count of one belongs to this call.
        Syslog::Clear();
        int64_t ts = 9;
        EXPECT_EQ(VEXOLDAPTimeToTimestamp(text, &ts), -1) << text;
        EXPECT_EQ(ts, 9);
        EXPECT_EQ(Syslog::Count("Invalid LDAP time format"), 1u) << Syslog::Dump();
    }
}

TEST_F(TimeToTimestamp, TimeTheToolRejectsGivesItsStatus) {
    int64_t ts = 1234;
    // The text has 14 digits and passes the format check; it is the tool that refuses it. The
    // result is a wait status, with the signal in the low seven bits and the exit code from bit 8
    // up: an exit code of 1 arrives as 256, where 256 & 0x7f is 0 and 256 >> 8 is 1.
    const int status = VEXOLDAPTimeToTimestamp("20241301000000Z", &ts);  // month 13
    EXPECT_GT(status, 0);
    EXPECT_EQ(status & 0x7f, 0);  // a normal exit ...
    EXPECT_NE(status >> 8, 0);    // ... with a non-zero status
    EXPECT_EQ(ts, 1234);
    // The tool printed no line to read, and that is what gets logged.
    EXPECT_TRUE(Syslog::Contains("getline failed, ")) << Syslog::Dump();
}

TEST_F(TimeToTimestamp, OutputThatIsNoNumberFails) {
    // A tool that ends well but prints no number: nothing is converted, never 0 (1970).
    for (const char *script : {"#!/bin/sh\necho hello\n", "#!/bin/sh\necho 12abc\n", "#!/bin/sh\nexit 0\n",
                               "#!/bin/sh\necho 99999999999999999999999\n"}) {
        vexotest::FakeTool fake("/bin/date", script);
        int64_t ts = 1234;
        // Any value but 0 will do here. The scripts cover a word, a number with letters after it,
        // no output, and a number too large for 64 bits.
        EXPECT_NE(VEXOLDAPTimeToTimestamp("20240131235959Z", &ts), 0) << script;
        EXPECT_EQ(ts, 1234) << script;
    }
}

TEST_F(TimeToTimestamp, ToolThatCannotStart) {
    vexotest::FakeTool fake("/bin/date", "");
    // A file that is not executable as a program: posix_spawn fails.
    ASSERT_EQ(::chmod("/bin/date", 0644), 0);
    int64_t ts = 5;
    // -1 tells a tool that never ran from one that ran and failed, which gives a positive status.
    EXPECT_EQ(VEXOLDAPTimeToTimestamp("20240131235959Z", &ts), -1);
    EXPECT_EQ(ts, 5);
    EXPECT_TRUE(Syslog::Contains("KELBCPopen failed")) << Syslog::Dump();
}

TEST_F(TimeToTimestamp, ArgumentChecks) {
    int64_t ts = 0;
    struct Case {
        const char *text;
        int64_t *ts;
        const char *condition;
    };
    // Each row leaves the other argument valid, so the logged condition names the one that was
    // null.
    const Case cases[] = {
        {nullptr, &ts, "((void *)0) != szLdapTime"},
        {"20240131235959Z", nullptr, "NULL != ts"},
    };
    for (const Case &c : cases) {
        Syslog::Clear();
        // Reset for each row, or the code left by the first would satisfy the check of the second.
        KELBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOLDAPTimeToTimestamp(c.text, c.ts), -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_TRUE(Syslog::Contains(std::string("Invaild Argument (") + c.condition + ")=[0]\n")) << Syslog::Dump();
    }
}

}  // namespace
