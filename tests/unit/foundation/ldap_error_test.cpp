// Library error state, the error string table and the debug switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "vexoldap.h"

namespace {

// The tests check the exported table row by row, then the mapping from code to key and section,
// and last two answers kept per thread: the library error and the debug switch. Because of that
// state, the debug tests ask from new threads or forked children, and the main thread never asks
// for the switch itself. They share one fixed path in /tmp, so they cannot run beside each other,
// and the cases that change owner or user need to start as root.
TEST(ErrorTable, HasExactlyFortyRowsWithUniqueCodes) {
    ASSERT_EQ(sizeof rgLDAPErrorString / sizeof rgLDAPErrorString[0], 40u);
    std::set<int> codes;
    for (const auto &row : rgLDAPErrorString) {
        // The second member of insert's result is false for a code that is already in the set, so
        // a duplicate fails and prints its number.
        EXPECT_TRUE(codes.insert(row.nCode).second) << row.nCode;
        ASSERT_NE(row.szKey, nullptr);
    }
    // Spot rows whose place or value is easy to get wrong.
    EXPECT_EQ(rgLDAPErrorString[0].nCode, -65536);
    // At rows 0 and 14 the code is -65536 minus the row index: -65536 - 14 = -65550.
    EXPECT_EQ(rgLDAPErrorString[14].nCode, -65550);
    EXPECT_EQ(rgLDAPErrorString[27].nCode, 255);
    EXPECT_EQ(rgLDAPErrorString[31].nCode, 0x1FFFE);
    EXPECT_EQ(rgLDAPErrorString[35].nCode, 0x103E9);
    EXPECT_STREQ(rgLDAPErrorString[39].szKey, "err_pwd_too_common");
}

struct Lookup {
    int code;
    const char *key;
    const char *section;  // nullptr: the section pointer must stay untouched
};

class ErrGetString : public ::testing::TestWithParam<Lookup> {};

TEST_P(ErrGetString, KeyAndSection) {
    const Lookup &c = GetParam();
    // A lookup without a section must not write through the pointer. For code 4 the text still
    // reads "untouched"; a lookup that stored an empty section would fail.
    const char *sentinel = "untouched";
    const char *section = sentinel;
    EXPECT_STREQ(VEXOLDAPErrGetString(c.code, &section), c.key);
    EXPECT_STREQ(section, c.section ? c.section : sentinel);
    // The section pointer is optional: with null the same key comes back.
    EXPECT_STREQ(VEXOLDAPErrGetString(c.code, nullptr), c.key);
}

// Codes 0, 4 and 65545 yield an empty key, not a null pointer. Two codes may share one key, as
// -65537 and 16 do.
INSTANTIATE_TEST_SUITE_P(Codes, ErrGetString,
                         ::testing::Values(Lookup{0, "", nullptr}, Lookup{4, "", nullptr},
                                           Lookup{-65537, "ldap_server_not_support", "ldap_error"},
                                           Lookup{-65536, "error_system", "common"},
                                           Lookup{49, "ldap_invalid_credentials", "ldap_error"},
                                           Lookup{16, "ldap_server_not_support", "ldap_error"},
                                           Lookup{53, "ldap_insufficient_access", "ldap_error"},
                                           Lookup{255, "ldap_operations_error", "ldap_error"},
                                           Lookup{0x1FFFE, "error_expired", "login"}, Lookup{65545, "", nullptr},
                                           Lookup{0x103ED, "err_pwd_too_common", "profile"}));

TEST(LibraryError, IsPerThread) {
    // The setter returns the code it stored.
    EXPECT_EQ(VEXOLDAPErrSet(49), 49);
    int seen = -1;
    // The new thread must start at 0 although this one holds 49, and its 32 must not replace the
    // 49 here.
    std::thread([&] {
        seen = VEXOLDAPErrGet();
        VEXOLDAPErrSet(32);
    }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 49);
    EXPECT_EQ(VEXOLDAPErrReset(), 0);
    EXPECT_EQ(VEXOLDAPErrGet(), 0);
}

// The switch file is looked up once per thread: later changes of the file
// only reach threads that have not asked yet.
TEST(DebugSwitch, LookedUpOncePerThread) {
    const char *path = "/tmp/vexoldap_debug";
    unlink(path);
    int firstWithout = -1, afterCreate = -1;
    // A new thread has no remembered answer, so its first call really looks at the disk. The file
    // created after that must not change the second answer.
    std::thread([&] {
        firstWithout = VEXOLDAPDebugEnabled();
        FILE *f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        afterCreate = VEXOLDAPDebugEnabled();
    }).join();
    EXPECT_EQ(firstWithout, 0);
    EXPECT_EQ(afterCreate, 0);

    // The file made by the first thread is still there, so this thread finds it, and keeps
    // answering 1 after removing it.
    int firstWith = -1, afterRemove = -1;
    std::thread([&] {
        firstWith = VEXOLDAPDebugEnabled();
        unlink(path);
        afterRemove = VEXOLDAPDebugEnabled();
    }).join();
    EXPECT_EQ(firstWith, 1);
    EXPECT_EQ(afterRemove, 1);
}

// An unreadable switch file counts as absent. Root reads any file, so the
// check runs in a child that has given up root.
TEST(DebugSwitch, UnreadableFileCountsAsAbsent) {
    const char *path = "/tmp/vexoldap_debug";
    struct Case {
        mode_t mode;
        int expected;
    } cases[] = {{0000, 0}, {0200, 0}, {0644, 1}};
    for (const auto &c : cases) {
        unlink(path);
        std::FILE *f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(chmod(path, c.mode), 0);
        // The child inherits this thread's state, so each case needs a parent that has not asked
        // yet.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group goes first, because after setuid the process may no longer change it. Exit
            // status 100 keeps a failed drop apart from the answers 0 and 1.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
            _exit(VEXOLDAPDebugEnabled());
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected) << std::oct << c.mode;
    }
    unlink(path);
}

// Only a regular file of the caller or root counts: a file, link, pipe or
// directory that another local user put into /tmp never turns debug on.
TEST(DebugSwitch, OnlyARegularFileOfTheCallerOrRootCounts) {
    const char *path = "/tmp/vexoldap_debug";
    const char *target = "/tmp/vexoldap_debug.target";
    enum Kind { kFile, kLink, kFifo, kDir };
    struct Case {
        const char *name;
        Kind kind;
        uid_t owner;   // of the switch
        uid_t caller;  // the asking process
        int expected;
    } cases[] = {
        {"root's file, root asks", kFile, 0, 0, 1},
        {"root's file, a user asks", kFile, 0, 65534, 1},
        {"the user's own file", kFile, 65534, 65534, 1},
        {"another user's file, root asks", kFile, 65534, 0, 0},
        {"another user's file, a user asks", kFile, 1234, 65534, 0},
        {"link to root's file", kLink, 0, 0, 0},
        {"pipe", kFifo, 0, 0, 0},
        {"directory", kDir, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // unlink does not remove a directory and rmdir removes nothing else, so both are tried and
        // the one that does not fit fails harmlessly.
        unlink(path);
        rmdir(path);
        unlink(target);
        switch (c.kind) {
        case kFile: {
            std::FILE *f = std::fopen(path, "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            // Everybody may read the file, so only its owner can decide the answer.
            ASSERT_EQ(chmod(path, 0644), 0);
            ASSERT_EQ(lchown(path, c.owner, c.owner), 0);
            break;
        }
        case kLink: {
            // The target alone would count for root: regular, readable and root's own. Only the
            // link in front of it can make the answer 0.
            std::FILE *f = std::fopen(target, "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            ASSERT_EQ(chmod(target, 0644), 0);
            ASSERT_EQ(symlink(target, path), 0);
            break;
        }
        case kFifo:
            // Nobody writes to this pipe, so a lookup that opened it for reading and blocked would
            // hang the child and the waitpid below.
            ASSERT_EQ(mkfifo(path, 0644), 0);
            break;
        case kDir:
            ASSERT_EQ(mkdir(path, 0755), 0);
            break;
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.caller != 0 && (setgid(c.caller) != 0 || setuid(c.caller) != 0)) _exit(100);
            _exit(VEXOLDAPDebugEnabled());
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.name;
    }
    unlink(path);
    rmdir(path);
    unlink(target);
}

}  // namespace
