// The tool's join and leave against the real test directory: "join
// --dry-run" prints unified diffs that turn the files into exactly what the
// following join writes, shows the secret only as "would be replaced
// (encrypted)" and changes nothing; a re-join whose bind is refused, or
// whose SSSD cannot start, leaves the working join byte for byte; the leave
// removes the secret and gives SSSD's configuration the template back.
// systemctl, sss_cache and smbpasswd are the sandbox's stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/tools/cli_test_util.h"
#include "support/files.h"
#include "support/joined_appliance.h"
#include "support/ldif_data.h"
#include "support/process.h"
#include "support/slapd_fixture.h"

namespace join = vexotest::join;

namespace {

using clitest::At;
using clitest::Cat;
using clitest::ParseJson;
using clitest::PasswordFile;
using clitest::Tool;

vexotest::Slapd &Ldap() { return vexotest::Slapd::Shared(); }

const std::vector<std::string> kFiles = {"/etc/sssd/sssd.conf", "/etc/sssd/conf.d/profile.conf", "/etc/nsswitch.conf",
                                         "/etc/samba/smb.conf", "/usr/vexo/etc/private/ldap.secret"};

struct Snap {
    bool exists = false;
    std::string content;
    mode_t mode = 0;
    struct timespec mtime {};
};

std::map<std::string, Snap> Take() {
    std::map<std::string, Snap> out;
    for (const std::string &f : kFiles) {
        Snap s;
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) {
            s.exists = true;
            s.content = vexotest::ReadFile(f);
            s.mode = st.st_mode & 07777;
            s.mtime = st.st_mtim;
        }
        out[f] = s;
    }
    return out;
}

std::string Differences(const std::map<std::string, Snap> &a, const std::map<std::string, Snap> &b, bool withMtime) {
    std::string out;
    for (const auto &[f, s] : a) {
        const Snap &t = b.at(f);
        bool same = s.exists == t.exists && s.content == t.content && s.mode == t.mode;
        if (withMtime) same = same && s.mtime.tv_sec == t.mtime.tv_sec && s.mtime.tv_nsec == t.mtime.tv_nsec;
        if (!same) out += f + " changed\n";
    }
    return out;
}

std::vector<std::string> SplitKeep(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// Applies a unified diff to old (a small patch(1)): hunks in order, context
// and removed lines must match.
std::string Apply(const std::string &old, const std::string &diff) {
    std::vector<std::string> a = SplitKeep(old), d = SplitKeep(diff), out;
    size_t ai = 0;
    for (size_t i = 2; i < d.size(); ++i) {
        const std::string &l = d[i];
        if (l.rfind("@@ -", 0) == 0) {
            size_t start = std::stoul(l.substr(4));
            size_t count = std::stoul(l.substr(l.find(',') + 1));
            size_t target = count == 0 ? start : start - 1;
            while (ai < target) out.push_back(a.at(ai++));
            continue;
        }
        if (l.rfind("\\ No newline", 0) == 0) {
            if (!out.empty() && !out.back().empty() && out.back().back() == '\n') out.back().pop_back();
            continue;
        }
        std::string body = l.substr(1);
        if (l[0] == '+') {
            out.push_back(body);
        } else {
            std::string have = a.at(ai++);
            std::string want = body;
            if (!have.empty() && have.back() != '\n' && !want.empty() && want.back() == '\n') want.pop_back();
            if (have != want) throw std::runtime_error("the diff does not apply at [" + body + "]");
            if (l[0] == ' ') out.push_back(have);
        }
    }
    while (ai < a.size()) out.push_back(a[ai++]);
    std::string text;
    for (const std::string &l : out) text += l;
    return text;
}

std::vector<std::string> JoinArgs(const std::string &passwordFile, std::vector<std::string> more = {}) {
    return Cat(Cat(Cat({"join", "--ssl", "start_tls"}, At(Ldap())),
                   {"--bind-dn", vexotest::kReaderDN, "--password-file", passwordFile}),
               more);
}

class JoinCli : public ::testing::Test {
protected:
    void SetUp() override {
        appliance_ = std::make_unique<join::Appliance>();
        readerPw_ = PasswordFile("reader.pw", vexotest::kReaderPassword);
    }
    void TearDown() override {
        ::unlink("/run/join-systemctl/fail.start.sssd");
        appliance_.reset();
    }
    std::unique_ptr<join::Appliance> appliance_;
    std::string readerPw_;
};

TEST_F(JoinCli, DryRunShowsTheDiffsOfTheJoinThatFollowsAndChangesNothing) {
    for (const char *state : {"fresh", "joined to the same domain"}) {
        SCOPED_TRACE(state);
        const bool fresh = std::string(state) == "fresh";
        const auto before = Take();
        const size_t calls = appliance_->systemctl.Calls(true).size();
        auto text = Tool(JoinArgs(readerPw_, {"--dry-run"}));
        ASSERT_EQ(0, text.status) << text.err;
        auto json = Tool(Cat({"--json"}, JoinArgs(readerPw_, {"--dry-run"})));
        ASSERT_EQ(0, json.status) << json.err;
        EXPECT_EQ("", Differences(before, Take(), true));
        const std::vector<std::string> now = appliance_->systemctl.Calls(true);
        for (size_t i = calls; i < now.size(); ++i)
            EXPECT_EQ(0u, now[i].rfind("is-", 0)) << "a service was called: " << now[i];
        // A fresh appliance gets a new SSSD configuration; joined again to
        // the same directory with the same options, it stays as it is.
        EXPECT_EQ(fresh, text.out.find("--- /dev/null\n+++ /etc/sssd/sssd.conf\n") != std::string::npos) << text.out;
        EXPECT_NE(std::string::npos,
                  text.out.find("/usr/vexo/etc/private/ldap.secret: would be replaced (encrypted)\n"));
        EXPECT_NE(std::string::npos, text.out.find("would start the service sssd\n"));
        EXPECT_NE(std::string::npos, text.out.find("dry run: nothing was changed\n"));
        EXPECT_EQ(std::string::npos, text.out.find(vexotest::kReaderPassword));
        EXPECT_EQ(std::string::npos, json.out.find(vexotest::kReaderPassword));

        auto doc = ParseJson(json.out);
        EXPECT_TRUE(doc["dryRun"].Bool());
        EXPECT_EQ("would be replaced (encrypted)", doc["secret"]["action"].Str());
        std::map<std::string, std::string> diffs;
        for (size_t i = 0; i < doc["files"].size(); ++i)
            diffs[doc["files"][i]["path"].Str()] = doc["files"][i]["diff"].Str();
        EXPECT_EQ(fresh, diffs.count("/etc/sssd/sssd.conf") == 1);
        if (fresh) {
            EXPECT_TRUE(diffs.count("/etc/nsswitch.conf"));
        }

        auto join = Tool(JoinArgs(readerPw_));
        ASSERT_EQ(0, join.status) << join.err;
        const auto after = Take();
        for (const std::string &f : kFiles) {
            if (f == "/usr/vexo/etc/private/ldap.secret") continue;
            if (diffs.count(f)) {
                EXPECT_EQ(after.at(f).content, Apply(before.at(f).content, diffs[f])) << f;
            } else {
                EXPECT_EQ(before.at(f).content, after.at(f).content) << f << " changed without a diff";
            }
        }
    }
}

TEST_F(JoinCli, FailedReJoinLeavesTheWorkingJoin) {
    ASSERT_EQ(0, Tool(JoinArgs(readerPw_)).status);
    const auto joined = Take();
    // The bind is refused: the tool's check fails before anything changes.
    auto refused = Tool(JoinArgs(PasswordFile("wrong.pw", "not the password"), {"--nested-groups", "0"}));
    EXPECT_NE(0, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("nothing was changed")) << refused.err;
    EXPECT_EQ("", Differences(joined, Take(), true));
    // SSSD cannot start: the restoring join puts every file back.
    vexotest::WriteFile("/run/join-systemctl/fail.start.sssd", "1");
    auto failed = Tool(JoinArgs(readerPw_, {"--nested-groups", "0"}));
    EXPECT_NE(0, failed.status);
    EXPECT_NE(std::string::npos, failed.err.find("the earlier configuration is back in place")) << failed.err;
    EXPECT_EQ("", Differences(joined, Take(), false));
    EXPECT_TRUE(vexotest::PathExists("/run/join-systemctl/active/sssd"));
    ::unlink("/run/join-systemctl/fail.start.sssd");
    auto status = Tool({"--json", "status"});
    EXPECT_EQ(0, status.status) << status.err;
}

TEST_F(JoinCli, LeaveRemovesTheSecretAndGivesBackTheTemplate) {
    ASSERT_EQ(0, Tool(JoinArgs(readerPw_)).status);
    auto leave = Tool({"leave"});
    ASSERT_EQ(0, leave.status) << leave.err;
    EXPECT_FALSE(vexotest::PathExists("/usr/vexo/etc/private/ldap.secret"));
    EXPECT_EQ(join::kTemplateText, vexotest::ReadFile("/etc/sssd/sssd.conf"));
}

}  // namespace
