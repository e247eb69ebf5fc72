// The tool's listings on a directory of 3,000 users whose reader may take
// 1,000 entries per request: every listing pages, windows keep their
// meaning, and the answers agree with the unlimited administrator's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/slapd_fixture.h"

namespace {

using clitest::Cat;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;
using V = std::vector<std::string>;

// The "name" of every item of a JSON listing of users.
V Names(const clitest::JValue &doc) {
    V out;
    for (const auto &item : doc["users"].items) out.push_back(item["name"].Str());
    return out;
}

class CliPaging : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ldap_ = new vexotest::Slapd({.reader_page_limit = 1000, .users = 3000}); }
    static void TearDownTestSuite() {
        delete ldap_;
        ldap_ = nullptr;
    }
    static V At(const char *dn, const char *pw, const char *file) {
        return {"--host",          ldap_->HostPort(),     "--base", ldap_->BaseDN(), "--bind-dn", dn,
                "--password-file", PasswordFile(file, pw)};
    }
    static V Reader() { return At(vexotest::kReaderDN, vexotest::kReaderPassword, "reader.pw"); }
    static V Admin() { return At(vexotest::kAdminDN, vexotest::kAdminPassword, "admin.pw"); }
    static V Uids(const std::vector<std::string> &args) {
        auto r = Tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        V out;
        if (r.status != 0) return out;
        out = Names(ParseJson(r.out));
        return out;
    }
    static vexotest::Slapd *ldap_;
};
vexotest::Slapd *CliPaging::ldap_ = nullptr;

TEST_F(CliPaging, UsersListsEveryUserInTheAdministratorsOrder) {
    const V all = Uids(Cat({"users", "--json", "--page-size", "0"}, Admin()));
    ASSERT_GT(all.size(), 3000u);
    EXPECT_EQ(Uids(Cat({"users", "--json"}, Reader())), all);
    EXPECT_EQ(Uids(Cat({"users", "--json", "--page-size", "300"}, Reader())), all);

    // Without paging the reader's listing stops at the server's limit.
    auto unpaged = Tool(Cat({"users", "--json", "--page-size", "0"}, Reader()));
    EXPECT_NE(unpaged.status, 0);
    EXPECT_NE(unpaged.err.find("Size limit exceeded"), std::string::npos) << unpaged.err;
}

TEST_F(CliPaging, WindowsKeepTheirMeaning) {
    const V all = Uids(Cat({"users", "--json", "--page-size", "0"}, Admin()));
    ASSERT_GT(all.size(), 2603u);
    EXPECT_EQ(Uids(Cat({"users", "--json", "--offset", "600", "--limit", "3"}, Reader())),
              V(all.begin() + 600, all.begin() + 603));
    EXPECT_EQ(Uids(Cat({"users", "--json", "--limit", "3"}, Reader())), V(all.begin(), all.begin() + 3));
    EXPECT_EQ(Uids(Cat({"users", "--json", "--offset", "2600"}, Reader())), V(all.begin() + 2600, all.end()));
    // A window past the end is empty, not a failure.
    EXPECT_EQ(Uids(Cat({"users", "--json", "--offset", "5000", "--limit", "2"}, Reader())), V{});
}

TEST_F(CliPaging, MembershipListingsAgreeWithTheAdministrator) {
    for (const V &command : {V{"not-in", "--json", "team01"}, V{"primary-members", "--json", "everyone"}}) {
        SCOPED_TRACE(command[0]);
        auto admin = Tool(Cat(Cat(command, {"--page-size", "0"}), Admin()));
        auto reader = Tool(Cat(command, Reader()));
        ASSERT_EQ(admin.status, 0) << admin.err;
        ASSERT_EQ(reader.status, 0) << reader.err;
        const clitest::JValue got = ParseJson(reader.out), want = ParseJson(admin.out);
        EXPECT_GT(got["count"].Int(), 1000);
        EXPECT_EQ(Names(got), Names(want));
    }
}

}  // namespace

namespace {

// --host with several servers, the first down: every command reaches the
// second (the tools try the servers in turn).
TEST_F(CliPaging, HostListWithTheFirstServerDown) {
    const std::string list = std::string("127.0.0.1:1, ") + ldap_->HostPort();
    V reader = Reader();
    reader[1] = list;  // "--host" LIST

    auto s = Tool({"suggest-base", "--json", "--host", list});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(ParseJson(s.out)["baseDNs"].Strings(), (V{"dc=example,dc=com", "cn=shell"}));

    for (const char *ssl : {"no", "start_tls"}) {
        SCOPED_TRACE(ssl);
        auto c = Tool(Cat({"check", "--json", "--ssl", ssl}, reader));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(ParseJson(c.out)["check"].Str(), "passed");
    }
    EXPECT_EQ(Uids(Cat({"users", "--json", "--limit", "2"}, reader)).size(), 2u);

    // The same with URIs: every one reaches the library's host record.
    V byUri = Reader();
    byUri[0] = "--uri";
    byUri[1] = "ldap://127.0.0.1:1 ldap://" + ldap_->HostPort();
    EXPECT_EQ(Uids(Cat({"users", "--json", "--limit", "2"}, byUri)).size(), 2u);
}

}  // namespace
