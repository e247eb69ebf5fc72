// The search engine against a real slapd: ldapsearch as a child, LDIF parsed
// as a stream, exit status to library error, private password file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "integration/engine/search_test_util.h"
#include "kelbc_error.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

using enginetest::Host;
using enginetest::RunSearch;

namespace {

// Drives VEXOLDAPSearchInit, VEXOLDAPSearchGetNext and VEXOLDAPSearchFree against a shared slapd,
// either step by step or through RunSearch, which collects the entries, the last return value and
// the exit status. GetNext gives 1 for an entry, 0 at the end and -1 on failure. SetUp initialises
// req_ and TearDown frees it; a test fills in filter, attributes or window and brings its own
// Host. The tests follow parsed values, error numbers and the files a search might leave behind.
// The suite's setup adds one entry whose values are folded, encoded or binary.
class Search : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server is borrowed, not owned, so this fixture has no suite teardown that deletes
        // it.
        ldap_ = &vexotest::Slapd::Shared();
        // Values the tool folds, writes in base64 or leaves binary.
        ldap_->Apply("dn: uid=folded," + ldap_->UsersDN() +
                         "\n"
                         "objectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                         "uid: folded\ncn:: SsO8cmdlbiBNw7xsbGVy\nsn: folded\nuidNumber: 9001\ngidNumber: 1000\n"
                         "homeDirectory: /home/folded\n"
                         "description: " +
                         std::string(300, 'd') +
                         "end\n"
                         "jpegPhoto:: /9j/4AAQSkZJRgABAQ==\n",
                     true);
    }
    void SetUp() override { VEXOLDAPSearchRequestInit(&req_, 1); }
    void TearDown() override { VEXOLDAPSearchRequestFree(&req_); }

    void Attrs(std::initializer_list<const char *> names) {
        for (const char *n : names) KELBCSzListPush(&req_.plistAttrs, n);
    }

    static vexotest::Slapd *ldap_;
    VEXOLDAP_SEARCH_REQUEST req_{};
};
vexotest::Slapd *Search::ldap_ = nullptr;

TEST_F(Search, DeliversEntriesInOrderThenEnds) {
    Host host(ldap_->HostPort(), ldap_->BaseDN());
    req_.szFilter = "(|(uid=user0001)(uid=user0002))";
    Attrs({"uid", "mail"});
    auto o = RunSearch(host.h, req_);
    ASSERT_EQ(o.init, 0);
    EXPECT_EQ(o.last, 0);
    // ASSERT rather than EXPECT, because the lines below index into the entries.
    ASSERT_EQ(o.entries.size(), 2u);
    // The DN comes first in each of these entries although it was not requested, so the requested
    // attributes start at index 1.
    EXPECT_EQ(o.entries[0][0], (std::pair<std::string, std::string>("dn", ldap_->UserDN("user0001"))));
    EXPECT_EQ(o.entries[0][1], (std::pair<std::string, std::string>("uid", "user0001")));
    EXPECT_EQ(o.entries[0][2], (std::pair<std::string, std::string>("mail", "user0001@example.com")));
    EXPECT_EQ(o.entries[1][0].second, ldap_->UserDN("user0002"));
    EXPECT_EQ(o.nEntry, 2);
}

TEST_F(Search, FoldedAndBase64ValuesAreJoinedAndDecoded) {
    Host host(ldap_->HostPort(), ldap_->BaseDN());
    req_.szFilter = "(uid=folded)";
    Attrs({"cn", "description", "jpegPhoto"});
    auto o = RunSearch(host.h, req_);
    ASSERT_EQ(o.entries.size(), 1u);
    const auto &e = o.entries[0];
    // The DN plus the three requested attributes.
    ASSERT_EQ(e.size(), 4u);
    // The value is not ASCII, so LDIF carries it in base64; the library hands out the decoded
    // UTF-8 bytes, here c3 bc for each u with umlaut.
    EXPECT_EQ(e[1], (std::pair<std::string, std::string>("cn", "J\xc3\xbcrgen M\xc3\xbcller")));
    // 303 characters are more than ldapsearch prints on one line. The pieces have to be joined
    // without the blank that starts each continuation line, or the lengths would differ.
    EXPECT_EQ(e[2].second, std::string(300, 'd') + "end");
    // jpegPhoto keeps its base64 text.
    EXPECT_EQ(e[3], (std::pair<std::string, std::string>("jpegPhoto", "/9j/4AAQSkZJRgABAQ==")));
}

TEST_F(Search, WorksOverStartTlsAndLdaps) {
    Host starttls(ldap_->HostPort(), ldap_->BaseDN(), nullptr, nullptr, LDAP_SSL_START_TLS);
    Host ldaps(ldap_->LdapsHostPort(), ldap_->BaseDN(), nullptr, nullptr, LDAP_SSL_LDAPS);
    req_.szFilter = "(uid=user0003)";
    Attrs({"uid"});
    // Both transports use the same req_, so a finished search must leave the request fit for
    // another one.
    for (Host *h : {&starttls, &ldaps}) {
        auto o = RunSearch(h->h, req_);
        EXPECT_EQ(o.last, 0);
        ASSERT_EQ(o.entries.size(), 1u);
        EXPECT_EQ(o.entries[0][1].second, "user0003");
    }
}

TEST_F(Search, ExitStatusBecomesTheLibraryError) {
    struct Case {
        const char *name;
        std::string base;
        const char *bindDN;
        const char *bindPW;
        int status;
    } cases[] = {
        {"wrong password", ldap_->BaseDN(), vexotest::kReaderDN, "wrong", 49},
        {"missing base", "ou=nowhere," + ldap_->BaseDN(), nullptr, nullptr, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the status checked below can't be left over from the previous
        // one.
        VEXOLDAPErrReset();
        Host host(ldap_->HostPort(), c.base, c.bindDN, c.bindPW);
        VEXOLDAP_RESULT r{};
        // Starting the search succeeds even with a wrong password or base. The failure shows only
        // in the first GetNext, once the tool has ended.
        ASSERT_EQ(VEXOLDAPSearchInit(&host.h, &req_, &r), 0);
        EXPECT_STREQ(r.szErrFile, "") << "standard error goes to an anonymous file";
        EXPECT_EQ(VEXOLDAPSearchGetNext(&req_, &r), -1);
        // The tool's exit status is the LDAP result code and is passed on unchanged: 49 for
        // invalid credentials, 32 for no such object.
        EXPECT_EQ(VEXOLDAPErrGet(), c.status);
        EXPECT_EQ(r.nExitStatus, c.status);
        EXPECT_STREQ(r.szErrFile, "");
        EXPECT_STREQ(r.szPwFile, "");
        // The failed GetNext has already closed the output, before VEXOLDAPSearchFree is called.
        EXPECT_EQ(r.pOutput, nullptr);
        EXPECT_EQ(VEXOLDAPSearchGetNext(&req_, &r), 0);  // failed: further calls give 0
        // VEXOLDAPSearchFree takes a request as well as a result. An empty one is passed, because
        // req_ is still needed by the next case and by TearDown.
        VEXOLDAP_SEARCH_REQUEST none{};
        VEXOLDAPSearchFree(&none, &r);
    }
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());
}

TEST_F(Search, ServerSizeLimitDeliversEveryEntryFirst) {
    // A server of its own, as the limit of 7 would break the tests that expect more entries from
    // the shared one.
    vexotest::Slapd small({.size_limit = 7, .users = 20});
    Host host(small.HostPort(), small.BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword);
    req_.szFilter = "(objectClass=posixAccount)";
    Attrs({"uid"});
    VEXOLDAPErrReset();
    auto o = RunSearch(host.h, req_);
    EXPECT_EQ(o.entries.size(), 7u);
    // The failure comes after seven good entries, so a caller that gets -1 may already have
    // handled part of the result. Status 4 is LDAP's "size limit exceeded".
    EXPECT_EQ(o.last, -1);
    EXPECT_EQ(o.exitStatus, 4);
    EXPECT_EQ(VEXOLDAPErrGet(), 4);
}

TEST_F(Search, DeliveryWindow) {
    Host host(ldap_->HostPort(), ldap_->BaseDN());
    req_.szFilter = "(|(uid=user0011)(uid=user0012)(uid=user0013)(uid=user0014)(uid=user0015))";
    Attrs({"uid"});
    // Offset, limit, entries delivered and the first of them, out of five matches. 2/1 skips
    // user0011 and user0012 and delivers user0013; 3/10 has only user0014 and user0015 left. A
    // limit of 0 means the whole result only with offset 0: 1/0 delivers nothing.
    struct Case {
        int offset, limit;
        size_t delivered;
        const char *first;
    } cases[] = {{0, 0, 5, "user0011"}, {2, 1, 1, "user0013"}, {1, 0, 0, nullptr}, {3, 10, 2, "user0014"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "/" << c.limit);
        req_.nOffset = c.offset;
        req_.nLimit = c.limit;
        auto o = RunSearch(host.h, req_);
        EXPECT_EQ(o.last, 0);
        // Entries outside the window are still read and counted, so nEntry is 5 in each case.
        EXPECT_EQ(o.nEntry, 5);
        ASSERT_EQ(o.entries.size(), c.delivered);
        // The 1/0 case delivers nothing, so there is no entries[0] to look at.
        if (c.first) {
            EXPECT_EQ(o.entries[0][1].second, c.first);
        }
    }
}

TEST_F(Search, SizeLimitArgumentIsPassed) {
    Host host(ldap_->HostPort(), ldap_->BaseDN());
    req_.szFilter = "(objectClass=posixAccount)";
    // Unlike nLimit, this limit is applied to the search itself, so the run ends with status 4
    // after three entries, where a window ends with 0.
    req_.nSizeLimit = 3;
    Attrs({"dn"});
    auto o = RunSearch(host.h, req_);
    EXPECT_EQ(o.entries.size(), 3u);
    EXPECT_EQ(o.exitStatus, 4);
}

// The password reaches the tool only as an inherited anonymous file (its
// descriptor 3, "-y /dev/fd/3"): no password file exists on disk at any
// time, whether the search ended, failed or was abandoned.
TEST_F(Search, PasswordNeverReachesTheDisk) {
    Host host(ldap_->HostPort(), ldap_->BaseDN(), vexotest::kReaderDN, vexotest::kReaderPassword);
    // More than 100 entries match, so the VEXOLDAPSearchFree after the first GetNext comes while
    // entries are still unread.
    req_.szFilter = "(objectClass=posixAccount)";
    Attrs({"uid"});
    VEXOLDAP_RESULT r{};
    ASSERT_EQ(VEXOLDAPSearchInit(&host.h, &req_, &r), 0);
    EXPECT_STREQ(r.szPwFile, "");
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.pw").empty());
    EXPECT_STREQ(r.szErrFile, "");
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty()) << "no file of the search exists while it runs";
    EXPECT_EQ(VEXOLDAPSearchGetNext(&req_, &r), 1);  // the bind with that password worked
    // Abandoned in the middle of the output.
    VEXOLDAP_SEARCH_REQUEST none{};
    VEXOLDAPSearchFree(&none, &r);
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());

    auto o = RunSearch(host.h, req_);  // ended normally
    EXPECT_EQ(o.last, 0);
    EXPECT_GT(o.entries.size(), 100u);
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());
}

TEST_F(Search, AnonymousHostPassesNoPasswordFile) {
    // A password without a bind DN has no use: the search runs anonymously and still finds its
    // entry.
    Host host(ldap_->HostPort(), ldap_->BaseDN(), nullptr, "ignored-without-bind-dn");
    req_.szFilter = "(uid=user0001)";
    VEXOLDAP_RESULT r{};
    ASSERT_EQ(VEXOLDAPSearchInit(&host.h, &req_, &r), 0);
    EXPECT_STREQ(r.szPwFile, "");
    EXPECT_EQ(VEXOLDAPSearchGetNext(&req_, &r), 1);
    VEXOLDAP_SEARCH_REQUEST none{};
    VEXOLDAPSearchFree(&none, &r);
}

// With debug on the command line and the tool's error output are logged; the
// password never is.
TEST_F(Search, DebugLogsCommandAndErrorFileButNeverThePassword) {
    // The existence of this file is the debug switch; its content stays empty.
    std::FILE *f = std::fopen("/tmp/vexoldap_debug", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    vexotest::Syslog::Clear();
    std::string pwFile;
    std::thread([&] {  // debug is looked up once per thread
        Host host(ldap_->HostPort(), ldap_->BaseDN(), vexotest::kReaderDN, "not-the-password");
        VEXOLDAP_RESULT r{};
        // A failed ASSERT leaves only the lambda. pwFile then stays empty and the search for the
        // command line below fails too.
        ASSERT_EQ(VEXOLDAPSearchInit(&host.h, &req_, &r), 0);
        // The path as the child sees it, which is what the command line shows in place of the
        // password.
        pwFile = "/dev/fd/3";
        EXPECT_EQ(VEXOLDAPSearchGetNext(&req_, &r), -1);
        VEXOLDAP_SEARCH_REQUEST none{};
        VEXOLDAPSearchFree(&none, &r);
    })
        .join();
    // Removed only after the join, since the thread looks for the file while it runs.
    unlink("/tmp/vexoldap_debug");
    std::string expected = "ldap_search.cpp:";
    bool sawCommand = false;
    for (const auto &line : vexotest::Syslog::Lines()) {
        // Checked on every logged line, so it covers the command line as well as the tool's copied
        // error output.
        EXPECT_EQ(line.text.find("not-the-password"), std::string::npos) << line.text;
        if (line.text.find("search command: /usr/bin/ldapsearch -LLL -x -H 'ldap://" + ldap_->HostPort() + "' -D '" +
                           vexotest::kReaderDN + "' -y '" + pwFile + "'") != std::string::npos) {
            sawCommand = true;
        }
    }
    EXPECT_TRUE(sawCommand) << vexotest::Syslog::Dump();
    EXPECT_TRUE(vexotest::Syslog::Contains("ldapsearch return 49")) << vexotest::Syslog::Dump();
    // The tool's own error text is logged with an indent of three blanks.
    EXPECT_TRUE(vexotest::Syslog::Contains("   ldap_bind: Invalid credentials (49)")) << vexotest::Syslog::Dump();
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());
}

TEST_F(Search, UnreachableServerFailsWithoutLeftovers) {
    Host host("127.0.0.1:1", ldap_->BaseDN(), vexotest::kReaderDN, "pw");
    auto o = RunSearch(host.h, req_);
    EXPECT_EQ(o.init, 0);
    EXPECT_EQ(o.last, -1);
    // Nothing is expected to listen on port 1. The tool's 255 is no LDAP result code, so the
    // library maps it to its own error, where 32 and 49 pass through as they are.
    EXPECT_EQ(o.exitStatus, 255);
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_SERVER_UNREACHABLE);
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());
}

}  // namespace
