// The LDIF parser on output the real ldapsearch never prints, and on a tool
// killed by a signal: a fake ldapsearch prints canned text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "integration/engine/search_test_util.h"
#include "support/fake_tool.h"
#include "vexoldap.h"

using enginetest::Entry;
using enginetest::Host;
using enginetest::RunSearch;

namespace {

// A fake ldapsearch that records its arguments and the content of the file
// after "-y", prints `output` exactly and then runs `ending` (exit or kill).
std::string FakeScript(const std::string &output, const std::string &ending) {
    std::ofstream("/tmp/fake.out", std::ios::trunc) << output;
    return "#!/bin/sh\n"
           ": > /tmp/fake.args\n"
           "prev=\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> /tmp/fake.args;"
           " [ \"$prev\" = -y ] && cat \"$a\" > /tmp/fake.pw; prev=$a; done\n"
           "cat /tmp/fake.out\n" +
           ending + "\n";
}

Entry E(std::initializer_list<std::pair<std::string, std::string>> pairs) { return Entry(pairs); }

struct Case {
    const char *name;
    std::string output;  // printed exactly
    std::string ending;
    std::vector<Entry> entries;
    int last;
    int offset = 0, limit = 0;  // the request's window
    int nEntry = -1;            // entries counted at the end; -1: not checked
};

class SearchOutput : public ::testing::TestWithParam<Case> {};

TEST_P(SearchOutput, Parses) {
    const Case &c = GetParam();
    vexotest::FakeTool fake("/usr/bin/ldapsearch", FakeScript(c.output, c.ending));
    Host host("srv", "dc=example,dc=com", "cn=admin", "s3cret");
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPSearchRequestInit(&req, 0);
    req.nOffset = c.offset;
    req.nLimit = c.limit;
    VEXOLDAPErrSet(77);
    auto o = RunSearch(host.h, req);
    EXPECT_EQ(o.init, 0);
    EXPECT_EQ(o.entries, c.entries);
    EXPECT_EQ(o.last, c.last);
    if (c.nEntry >= 0) {
        EXPECT_EQ(o.nEntry, c.nEntry);
    }
    VEXOLDAPSearchRequestFree(&req);
    // The password came through the file, never as an argument.
    std::ifstream pw("/tmp/fake.pw"), args("/tmp/fake.args");
    std::string pwText((std::istreambuf_iterator<char>(pw)), {});
    std::string argText((std::istreambuf_iterator<char>(args)), {});
    EXPECT_EQ(pwText, "s3cret");
    EXPECT_EQ(argText.find("s3cret"), std::string::npos);
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());
}

const Case kCases[] = {
    {"colon_spacing",
     "dn: cn=a\ncn:value\nsn:   spaced\ndescription:\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}, {"cn", "value"}, {"sn", "spaced"}, {"description", ""}})},
     0},
    {"comments_and_lines_without_colon",
     "# a comment\n#  folded comment\n continued comment\ndn: cn=a\nno colon here\ncn: x\n # not a comment\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}, {"cn", "x# not a comment"}})},
     0},
    {"continuation_after_comment_is_dropped",
     "dn: cn=a\ncn: x\n# comment\n tail of the comment\nsn: y\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}, {"cn", "x"}, {"sn", "y"}})},
     0},
    {"base64_dn_and_folded_base64",
     "dn:: Y249w6k=\ndescription:: YWJj\n ZGVm\n\n",
     "exit 0",
     {E({{"dn", "cn=\xc3\xa9"}, {"description", "abcdef"}})},
     0},
    {"jpegphoto_lower_case_is_decoded",
     "dn: cn=a\njpegphoto:: YWJj\njpegPhoto:: YWJj\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}, {"jpegphoto", "abc"}, {"jpegPhoto", "YWJj"}})},
     0},
    // An entry the output ends inside was cut: it fails the call, even when
    // the tool says it ended well.
    {"last_entry_without_empty_line_is_cut",
     "dn: cn=a\ncn: x\n\ndn: cn=b",
     "exit 0",
     {E({{"dn", "cn=a"}, {"cn", "x"}})},
     -1},
    {"killed_inside_an_entry",
     "dn: cn=a\n\ndn: cn=b\nhomeDirectory: /home/b\n",
     "kill -9 $$",
     {E({{"dn", "cn=a"}})},
     -1},
    // A decoded value holding a NUL never passes for the text before it:
    // the value is dropped, and an entry whose DN holds one is skipped.
    {"nul_in_decoded_values",
     "dn: cn=a\nuid:: cm9vdAB4\ncn: x\n\ndn:: Y249YQB4\ncn: y\n\ndn: cn=c\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}, {"cn", "x"}}), E({{"dn", "cn=c"}})},
     0},
    // A block without a "dn:" line is no entry: an empty line after the one
    // that ended an entry, values without a DN, and above all a search
    // continuation reference, which ldapsearch -LLL prints as a comment and
    // an empty line. None is delivered or counted, in the window or not.
    {"empty_block_is_no_entry",
     "dn: cn=a\n\n\ndn: cn=b\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}}), E({{"dn", "cn=b"}})},
     0,
     0,
     0,
     2},
    {"references_are_no_entries",
     "# refldap://r1.example/ou=x,dc=example,dc=com??sub\n\ndn: cn=a\n\n"
     "# refldap://r2.example/ou=y,dc=example,dc=com??sub\n# refldap://r3.example/ou=y??sub\n\n"
     "dn: cn=b\ncn: b\n\n# refldap://r4.example/??sub\n\n",
     "exit 0",
     {E({{"dn", "cn=a"}}), E({{"dn", "cn=b"}, {"cn", "b"}})},
     0,
     0,
     0,
     2},
    {"only_references", "# refldap://r1.example/??sub\n\n# refldap://r2.example/??sub\n\n", "exit 0", {}, 0, 0, 0, 0},
    {"values_without_a_dn", "cn: ghost\nsn: ghost\n\ndn: cn=a\n\n", "exit 0", {E({{"dn", "cn=a"}})}, 0, 0, 0, 1},
    {"references_do_not_move_the_window",
     "dn: cn=a\n\n# refldap://r1.example/??sub\n\ndn: cn=b\n\n# refldap://r2.example/??sub\n\ndn: cn=c\n\n",
     "exit 0",
     {E({{"dn", "cn=b"}})},
     0,
     1,
     1,
     3},
    {"reference_then_exit_4", "dn: cn=a\n\n# refldap://r1.example/??sub\n\n", "exit 4", {E({{"dn", "cn=a"}})}, -1},
    {"bad_base64_fails", "dn: cn=a\ncn:: ###\n\n", "exit 0", {}, -1},
    {"exit_32_after_nothing", "", "exit 32", {}, -1},
    // A tool that died right after an entry does not deliver it.
    {"killed_by_signal", "dn: cn=a\n\n", "kill -9 $$", {}, -1},
    // A non-zero exit status after complete entries (a size limit) keeps
    // them and fails the call after the last.
    {"exit_4_after_entries", "dn: cn=a\n\ndn: cn=b\n\n", "exit 4", {E({{"dn", "cn=a"}}), E({{"dn", "cn=b"}})}, -1},
};

INSTANTIATE_TEST_SUITE_P(Outputs, SearchOutput, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SearchOutputStatus, SignalFailsAsCutOutputAndLeavesTheExitStatusAlone) {
    vexotest::FakeTool fake("/usr/bin/ldapsearch", FakeScript("", "kill -9 $$"));
    Host host("srv", "dc=example,dc=com");
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAPErrSet(77);
    auto o = RunSearch(host.h, req);
    EXPECT_EQ(o.last, -1);
    EXPECT_EQ(VEXOLDAPErrGet(), LDAP_ERR_OUTPUT_CUT);
    EXPECT_STREQ(VEXOLDAPErrGetString(LDAP_ERR_OUTPUT_CUT, nullptr), "ldap_output_cut");
    EXPECT_EQ(o.exitStatus, 0);

    vexotest::FakeTool exit32("/usr/bin/ldapsearch", FakeScript("", "exit 32"));
    o = RunSearch(host.h, req);
    EXPECT_EQ(o.last, -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_EQ(o.exitStatus, 32);
}

TEST(SearchOutputStatus, ToolThatCannotStartFails) {
    vexotest::FakeTool broken("/usr/bin/ldapsearch", "not a script\n");
    chmod("/usr/bin/ldapsearch", 0644);  // not executable
    Host host("srv", "dc=example,dc=com", "cn=admin", "pw");
    VEXOLDAP_SEARCH_REQUEST req{};
    VEXOLDAP_RESULT r{};
    EXPECT_EQ(VEXOLDAPSearchInit(&host.h, &req, &r), -1);
    EXPECT_EQ(r.pOutput, nullptr);
    VEXOLDAPSearchFree(&req, &r);
    EXPECT_TRUE(enginetest::TmpFiles("ldapsearch.").empty());
}

}  // namespace
