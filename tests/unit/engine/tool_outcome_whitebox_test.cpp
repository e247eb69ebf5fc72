// What a failed tool run means: the server's result, when the tool printed
// one, is the library error and the server's text its diagnostic, whatever
// exit status the tool chose; only a tool that heard nothing of the server
// fails on this side.
#include <gtest/gtest.h>

#include <string>

#include "engine/tool_outcome.h"
#include "vexoldap.h"

namespace {

struct Case {
    const char *name;
    int exitStatus;
    std::string text;  // standard error (and, for ldappasswd, its output) as the tool wrote it
    int error;
    std::string diagnostic;
};

class ToolOutcome : public ::testing::TestWithParam<Case> {};

TEST_P(ToolOutcome, Classifies) {
    const Case &c = GetParam();
    const vexo::ToolFailure f = vexo::ClassifyToolFailure(c.exitStatus, false, c.text);
    EXPECT_EQ(f.libraryError, c.error);
    EXPECT_EQ(f.diagnostic, c.diagnostic);
}

const Case kCases[] = {
    // ldappasswd exits with 1 for every refusal and prints the result.
    {"ldappasswd_constraint_violation", 1,
     "Result: Constraint violation (19)\nAdditional info: Password fails quality checking policy\n", 19,
     "Password fails quality checking policy"},
    {"ldappasswd_insufficient_access", 1, "Result: Insufficient access (50)\n", 50, ""},
    // Active Directory refuses a password change without TLS so.
    {"stronger_auth_required", 1,
     "Result: Strong(er) authentication required (8)\nAdditional info: 00002028: Transport encryption required\n", 8,
     "00002028: Transport encryption required"},
    // ldapsearch says "Additional information:"; ldapmodify "additional info:".
    {"ldapsearch_admin_limit", 11,
     "Administrative limit exceeded (11)\nAdditional information: illegal pagedResults page size\n", 11,
     "illegal pagedResults page size"},
    {"ldapmodify_object_class_violation", 65,
     "ldap_modify: Object class violation (65)\n\tadditional info: attribute 'ipHostNumber' not allowed\n", 65,
     "attribute 'ipHostNumber' not allowed"},
    {"ldapsearch_result_line", 4, "result: 4 Size limit exceeded\n", 4, ""},
    // A server's text alone says the server answered: its exit status stands.
    {"exit_1_with_the_servers_text", 1, "ldap_modify: Other\n\tadditional info: refused by the server\n", 1,
     "refused by the server"},
    {"operations_error", 1, "ldap_add: Operations error (1)\n", 1, ""},
    // Only a tool that heard nothing of the server failed on this side.
    {"local_failure", 1, "ldapsearch: out of luck\n", LDAP_ERR_TOOL_FAILED, "ldapsearch: out of luck"},
    {"success_result_is_no_result", 1, "Result: Success (0)\nldappasswd: something else\n", LDAP_ERR_TOOL_FAILED,
     "Result: Success (0)"},
    {"unreachable_wins", 255, "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n", LDAP_ERR_SERVER_UNREACHABLE,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, ToolOutcome, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ErrorKeys, StrongerAuthRequiredHasItsOwnKey) {
    const char *section = nullptr;
    EXPECT_STREQ(VEXOLDAPErrGetString(LDAP_ERR_STRONGER_AUTH_REQUIRED, &section), "ldap_stronger_auth_required");
    EXPECT_STREQ(section, "ldap_error");
    // A table of its own (the exported tables never grow); the 40-row table keeps its row 18.
    EXPECT_EQ(rgLDAPErrorStringResults[0].nCode, 8);
    EXPECT_STREQ(rgLDAPErrorStringResults[0].szKey, "ldap_stronger_auth_required");
    EXPECT_EQ(rgLDAPErrorString[18].nCode, 8);
    EXPECT_STREQ(rgLDAPErrorString[18].szKey, "ldap_insufficient_modify");
}

}  // namespace
