// Password state: override, lock windows, maximum age, and their precedence.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "kelbc_error.h"
#include "support/ldif_data.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

using vexotest::Syslog;

// Feeds tables of password settings to VEXOLDAPPasswdStatusCheck and compares the status it
// stores. Times are built relative to the current clock, so the results do not depend on the day
// the tests run. The tables fix the order of the decision: an override wins, then a lock that is
// still running, then the age of the password. A time that cannot be converted gives -1,
// LDAP_PWD_STATUS_NONE and one log line.
constexpr long kDay = 86400;

// LDAP time `secondsAgo` seconds before now.
std::string Ago(long secondsAgo) { return vexotest::LdapTime(std::time(nullptr) - secondsAgo); }

struct Case {
    const char *name;
    // Only the value 1 turns locking on. With 0 or 2 the lock time has no effect, even when it is
    // unreadable.
    int blLockout;
    // In seconds; 0 means that the lock never runs out.
    int nLockoutDuration;
    // In seconds; 0 means that a password never expires, however old it is.
    int nMaxAge;
    // std::nullopt is handed over as a null pointer and stands for a time that was never recorded.
    std::optional<std::string> changed;
    std::optional<std::string> locked;
    // True passes a pointer to marker, false a null pointer.
    bool override_;
    int status;
};

TEST(PasswdStatusCheck, ClassifiesWithPrecedence) {
    const int marker = 1;
    // Worked values: a lock set 600 seconds ago with a duration of 3600 has 3000 seconds left, so
    // it holds, while one set 7200 seconds ago has run out and the age decides. 91 days are
    // 7862400 seconds, more than the limit of 7776000 for 90 days, so that password is expired.
    const Case cases[] = {
        {"override wins over a lock", 1, 0, 1, Ago(400 * kDay), Ago(60), true, LDAP_PWD_STATUS_OVERRIDE},
        {"override with nothing else", 0, 0, 0, std::nullopt, std::nullopt, true, LDAP_PWD_STATUS_OVERRIDE},
        {"locked ten minutes ago, one hour lock", 1, 3600, 0, std::nullopt, Ago(600), false, LDAP_PWD_STATUS_LOCKED},
        {"lock without end, a year old", 1, 0, 0, std::nullopt, Ago(365 * kDay), false, LDAP_PWD_STATUS_LOCKED},
        {"lock before expiry", 1, 3600, 90 * kDay, Ago(91 * kDay), Ago(600), false, LDAP_PWD_STATUS_LOCKED},
        {"lock run out, password fresh", 1, 3600, 90 * kDay, Ago(kDay), Ago(7200), false, LDAP_PWD_STATUS_NORMAL},
        {"lock run out, password old", 1, 3600, 90 * kDay, Ago(91 * kDay), Ago(7200), false, LDAP_PWD_STATUS_EXPIRED},
        {"lock in the future", 1, 3600, 0, std::nullopt, Ago(-600), false, LDAP_PWD_STATUS_NORMAL},
        {"lockout 2 does not count", 2, 0, 0, std::nullopt, Ago(60), false, LDAP_PWD_STATUS_NORMAL},
        {"lockout 0 does not count", 0, 0, 0, std::nullopt, Ago(60), false, LDAP_PWD_STATUS_NORMAL},
        {"lockout 2 ignores even a bad lock time", 2, 0, 0, std::nullopt, std::string("garbage"), false,
         LDAP_PWD_STATUS_NORMAL},
        {"no change time", 0, 0, 90 * kDay, std::nullopt, std::nullopt, false, LDAP_PWD_STATUS_NORMAL},
        {"no maximum age", 0, 0, 0, Ago(1000 * kDay), std::nullopt, false, LDAP_PWD_STATUS_NORMAL},
        {"changed 91 days ago", 0, 0, 90 * kDay, Ago(91 * kDay), std::nullopt, false, LDAP_PWD_STATUS_EXPIRED},
        // Not older than the maximum age (a margin of seconds keeps the clock's tick out of it).
        {"changed just under 90 days ago", 0, 0, 90 * kDay, Ago(90 * kDay - 3), std::nullopt, false,
         LDAP_PWD_STATUS_NORMAL},
    };
    for (const Case &c : cases) {
        // The filler is meant to differ from every real status, so a call that returns 0 without
        // storing one is noticed.
        int status = -7;
        EXPECT_EQ(VEXOLDAPPasswdStatusCheck(
                      c.blLockout, c.nLockoutDuration, c.nMaxAge, c.changed ? c.changed->c_str() : nullptr,
                      c.locked ? c.locked->c_str() : nullptr, c.override_ ? &marker : nullptr, &status),
                  0)
            << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST(PasswdStatusCheck, FailuresLeaveStatusNone) {
    struct Failure {
        const char *name;
        const char *changed;
        const char *locked;
        const char *line;
    };
    // Each row sets one time and leaves the other null, so the logged line shows which of the two
    // conversions failed.
    const Failure cases[] = {
        {"lock time rejected by the tool", nullptr, "20241301000000Z", "VEXOLDAPTimeToTimestamp(timeLocked) failed"},
        {"lock time too short", nullptr, "2024", "VEXOLDAPTimeToTimestamp(timeLocked) failed"},
        {"change time too short", "2024", nullptr, "VEXOLDAPTimeToTimestamp(timeLastChanged) failed"},
        // A time that cannot be converted is no age: never read as 1970 (which would say expired).
        {"change time the tool rejects", "20241301000000Z", nullptr, "VEXOLDAPTimeToTimestamp(timeLastChanged) failed"},
        {"change time out of every range", "20241399999999Z", nullptr,
         "VEXOLDAPTimeToTimestamp(timeLastChanged) failed"},
        {"change time of garbage", "garbagegarbage!", nullptr, "VEXOLDAPTimeToTimestamp(timeLastChanged) failed"},
        {"lock time of garbage", nullptr, "garbagegarbage!", "VEXOLDAPTimeToTimestamp(timeLocked) failed"},
    };
    for (const Failure &c : cases) {
        // The log is cleared for each row because the count below must be exactly one.
        Syslog::Clear();
        int status = -7;
        // Lockout 1 and a maximum age above zero make both times matter; with lockout 0 a bad lock
        // time would be ignored and the call would succeed.
        EXPECT_EQ(VEXOLDAPPasswdStatusCheck(1, 3600, 90 * kDay, c.changed, c.locked, nullptr, &status), -1) << c.name;
        // The status is overwritten on failure too, so a caller that ignores the return value does
        // not go on with an old one.
        EXPECT_EQ(status, LDAP_PWD_STATUS_NONE) << c.name;
        EXPECT_EQ(Syslog::Count(c.line), 1u) << c.name << Syslog::Dump();
    }
}

TEST(PasswdStatusCheck, NullStatusIsAnArgumentError) {
    Syslog::Clear();
    KELBCErrSetEx(0, "", 0);
    // Null times and a null override are allowed, so the null status pointer is the one argument
    // at fault.
    EXPECT_EQ(VEXOLDAPPasswdStatusCheck(0, 0, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
    // The logged condition shows NULL in its expanded form, and the expected text has to follow
    // it.
    EXPECT_TRUE(Syslog::Contains("Invaild Argument (((void *)0) != status)=[0]\n")) << Syslog::Dump();
}

}  // namespace
