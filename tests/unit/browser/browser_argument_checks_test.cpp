// Argument checks of the browser's operations: each failed condition is
// logged with its exact text, sets core error 0x0D00 and returns -1 before
// anything runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelbc_error.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

// Host records that differ in what is left unset. The full one passes the URI and suffix checks,
// so a call using it gets as far as its own bad argument; noUri has only the login suffix, and
// noSuffix only the URI. The address is never meant to be contacted, since each call has to fail
// before that.
struct Hosts {
    VEXOLDAP_HOST full{}, noUri{}, noSuffix{};
    Hosts() {
        VEXOLDAPHostInit(&full);
        VEXOLDAPHostSet(&full, LDAP_HOST_ATTR_URI, "127.0.0.1:1");
        VEXOLDAPHostSet(&full, LDAP_HOST_ATTR_BASE_DN, "dc=example,dc=com");
        VEXOLDAPHostSet(&full, LDAP_HOST_ATTR_LOGIN_SUFFIX, "example.com");
        VEXOLDAPHostInit(&noUri);
        VEXOLDAPHostSet(&noUri, LDAP_HOST_ATTR_LOGIN_SUFFIX, "example.com");
        VEXOLDAPHostInit(&noSuffix);
        VEXOLDAPHostSet(&noSuffix, LDAP_HOST_ATTR_URI, "127.0.0.1:1");
    }
    ~Hosts() {
        VEXOLDAPHostFree(&full);
        VEXOLDAPHostFree(&noUri);
        VEXOLDAPHostFree(&noSuffix);
    }
};

// Built on the first call, which comes from a running test case and not from static
// initialization, because the cases wrap their calls in lambdas.
Hosts &H() {
    static Hosts hosts;
    return hosts;
}

// A valid, empty list for the rows whose list argument is not the one under test. These variables
// are globals because the lambdas made by ARG capture nothing.
KELBSzList *g_list = KELBCSzListAlloc(8);
// Its address is a valid pointer to a null list, which is a different case from passing nullptr:
// "&g_null" satisfies "ppUserUIDList is not null" and fails on "*ppUserUIDList".
KELBSzList *g_null = nullptr;
char g_buf[64];
VEXO_USER *g_user = nullptr;
VEXO_GROUP *g_group = nullptr;

// One row of the tables below: the suffix of the test's name, the call to make, and the source
// text of the condition expected in the log.
struct ArgCase {
    const char *name;
    std::function<int()> call;
    const char *condition;
};

class ArgumentChecks : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentChecks, FailWithTheConditionText) {
    // The capture is shared by the whole program, so lines of earlier tests must go before exactly
    // one line can be expected.
    vexotest::Syslog::Clear();
    // Resets the error, so that 0x0D00 below can only come from this call and not from the
    // previous case.
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(GetParam().call(), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    const auto lines = vexotest::Syslog::Lines();
    // An assertion that ends the test here, since lines[0] below needs a line to exist. A second
    // line would mean that the call went on after the failed check or logged something more.
    ASSERT_EQ(lines.size(), 1u) << vexotest::Syslog::Dump();
    // For the row UserHost the text looked for is " Invaild Argument (((void *)0) != pHost)=[0]"
    // and a newline. The spelling is part of the expected text, and the newline is found because
    // the capture keeps it. Whatever precedes this part of the line is not compared.
    EXPECT_NE(lines[0].text.find(std::string(" Invaild Argument (") + GetParam().condition + ")=[0]\n"),
              std::string::npos)
        << lines[0].text;
    // The list is shared by all rows, so an entry added by one call would also fail the rows after
    // it.
    EXPECT_EQ(g_list->nItem, 0);
}

VEXOLDAP_HOST *Full() { return &H().full; }
VEXOLDAP_HOST *NoUri() { return &H().noUri; }
VEXOLDAP_HOST *NoSuffix() { return &H().noSuffix; }

// Wraps the call in a lambda so that it runs inside the test, after the log and the error were
// reset, and not while the table is built. The commas of the call do not split the macro argument
// because they stand inside its parentheses. The expression may use globals and functions only, as
// nothing is captured.
#define ARG(name, expr, cond)             \
    ArgCase {                             \
        name, [] { return (expr); }, cond \
    }

// Each row breaks one condition and satisfies those checked before it, so the logged text shows
// which check fired. The conditions spell null either as "((void *)0)" or as "NULL", and the
// comparison is literal, so each row must use the spelling its function logs. The last argument
// turns the row's name into the test's name, as in
// Records/ArgumentChecks.FailWithTheConditionText/UserHost; names must therefore be unique within
// a suite and valid in an identifier.
INSTANTIATE_TEST_SUITE_P(
    Records, ArgumentChecks,
    ::testing::Values(
        ARG("UserHost", VEXOLDAPBrowserUserGet(nullptr, "uid=a", &g_user, nullptr, nullptr, nullptr),
            "((void *)0) != pHost"),
        ARG("UserUri", VEXOLDAPBrowserUserGet(NoUri(), "uid=a", &g_user, nullptr, nullptr, nullptr),
            "((void *)0) != pHost->szUri"),
        ARG("UserSuffix", VEXOLDAPBrowserUserGet(NoSuffix(), "uid=a", &g_user, nullptr, nullptr, nullptr),
            "NULL != pHost->szLoginSuffix"),
        ARG("UserDN", VEXOLDAPBrowserUserGet(Full(), nullptr, &g_user, nullptr, nullptr, nullptr),
            "((void *)0) != szUserDN"),
        ARG("GroupHost", VEXOLDAPBrowserGroupGet(nullptr, "cn=g", &g_group, nullptr, 0), "((void *)0) != pHost"),
        ARG("GroupUri", VEXOLDAPBrowserGroupGet(NoUri(), "cn=g", &g_group, nullptr, 0), "((void *)0) != pHost->szUri"),
        ARG("GroupSuffix", VEXOLDAPBrowserGroupGet(NoSuffix(), "cn=g", &g_group, nullptr, 0),
            "NULL != pHost->szLoginSuffix"),
        ARG("GroupDN", VEXOLDAPBrowserGroupGet(Full(), nullptr, &g_group, nullptr, 0), "((void *)0) != szGroupDN"),
        ARG("GroupRecord", VEXOLDAPBrowserGroupGet(Full(), "cn=g", nullptr, nullptr, 0), "NULL != ppGroup")),
    [](const auto &info) { return std::string(info.param.name); });

// Lookups of a DN by filter, uid and cn. Here the URI condition is expected with "NULL", whereas
// the Records rows expect "((void *)0)" for the same field. Row names such as ByUidHost occur
// again under Membership; the suite prefix keeps the tests apart.
INSTANTIATE_TEST_SUITE_P(
    Lookup, ArgumentChecks,
    ::testing::Values(
        ARG("FirstDNHost", VEXOLDAPBrowserGetFirstDN(nullptr, "(a=b)", g_buf, sizeof g_buf), "((void *)0) != pHost"),
        ARG("FirstDNUri", VEXOLDAPBrowserGetFirstDN(NoUri(), "(a=b)", g_buf, sizeof g_buf), "NULL != pHost->szUri"),
        ARG("FirstDNFilter", VEXOLDAPBrowserGetFirstDN(Full(), nullptr, g_buf, sizeof g_buf),
            "((void *)0) != szFilter"),
        ARG("ByUidHost", VEXOLDAPBrowserGetDNByUserUID(nullptr, "a", g_buf, sizeof g_buf, nullptr),
            "((void *)0) != pHost"),
        ARG("ByUidUri", VEXOLDAPBrowserGetDNByUserUID(NoUri(), "a", g_buf, sizeof g_buf, nullptr),
            "NULL != pHost->szUri"),
        ARG("ByUidUid", VEXOLDAPBrowserGetDNByUserUID(Full(), nullptr, g_buf, sizeof g_buf, nullptr),
            "((void *)0) != szUserUID"),
        ARG("ByCnHost", VEXOLDAPBrowserGetDNByGroupCN(nullptr, "a", g_buf, sizeof g_buf), "((void *)0) != pHost"),
        ARG("ByCnUri", VEXOLDAPBrowserGetDNByGroupCN(NoUri(), "a", g_buf, sizeof g_buf), "NULL != pHost->szUri"),
        ARG("ByCnCn", VEXOLDAPBrowserGetDNByGroupCN(Full(), nullptr, g_buf, sizeof g_buf), "((void *)0) != szGroupCN")),
    [](const auto &info) { return std::string(info.param.name); });

// Two kinds of list output are covered. The group lists are optional: a null pointer passes, but a
// pointer to a null list fails. ByDNNameList shows both, as its null DN list gets through and
// "&g_null" is then refused for the names. The user lists are required, so they have one row for
// nullptr and one for "&g_null". For the primary group either the DN or the cn is enough:
// PrimaryNames fails with both null, while PrimaryList gives only the cn "g" and reaches the list
// check.
INSTANTIATE_TEST_SUITE_P(
    Membership, ArgumentChecks,
    ::testing::Values(
        ARG("ByUidHost", VEXOLDAPBrowserGroupEnumByUserUID(nullptr, "a", &g_list, &g_list), "((void *)0) != pHost"),
        ARG("ByUidUri", VEXOLDAPBrowserGroupEnumByUserUID(NoUri(), "a", &g_list, &g_list),
            "((void *)0) != pHost->szUri"),
        ARG("ByUidSuffix", VEXOLDAPBrowserGroupEnumByUserUID(NoSuffix(), "a", &g_list, &g_list),
            "NULL != pHost->szLoginSuffix"),
        ARG("ByUidUid", VEXOLDAPBrowserGroupEnumByUserUID(Full(), nullptr, &g_list, &g_list),
            "((void *)0) != szUserUID"),
        ARG("ByUidDNList", VEXOLDAPBrowserGroupEnumByUserUID(Full(), "a", &g_null, &g_list),
            "((void *)0) == ppGroupDNList || ((void *)0) != *ppGroupDNList"),
        ARG("ByUidNameList", VEXOLDAPBrowserGroupEnumByUserUID(Full(), "a", &g_list, &g_null),
            "NULL == ppGroupNameList || NULL != *ppGroupNameList"),
        ARG("ByDNHost", VEXOLDAPBrowserGroupEnumByUserDN(nullptr, "uid=a", nullptr, nullptr), "((void *)0) != pHost"),
        ARG("ByDNUri", VEXOLDAPBrowserGroupEnumByUserDN(NoUri(), "uid=a", nullptr, nullptr),
            "((void *)0) != pHost->szUri"),
        ARG("ByDNSuffix", VEXOLDAPBrowserGroupEnumByUserDN(NoSuffix(), "uid=a", nullptr, nullptr),
            "NULL != pHost->szLoginSuffix"),
        ARG("ByDNDN", VEXOLDAPBrowserGroupEnumByUserDN(Full(), nullptr, nullptr, nullptr), "((void *)0) != szUserDN"),
        ARG("ByDNDNList", VEXOLDAPBrowserGroupEnumByUserDN(Full(), "uid=a", &g_null, nullptr),
            "((void *)0) == ppGroupDNList || ((void *)0) != *ppGroupDNList"),
        ARG("ByDNNameList", VEXOLDAPBrowserGroupEnumByUserDN(Full(), "uid=a", nullptr, &g_null),
            "NULL == ppGroupNameList || NULL != *ppGroupNameList"),
        ARG("MembersHost", VEXOLDAPBrowserUserEnumByGroupDN(nullptr, "cn=g", &g_list), "((void *)0) != pHost"),
        ARG("MembersUri", VEXOLDAPBrowserUserEnumByGroupDN(NoUri(), "cn=g", &g_list), "NULL != pHost->szUri"),
        ARG("MembersDN", VEXOLDAPBrowserUserEnumByGroupDN(Full(), nullptr, &g_list), "((void *)0) != szGroupDN"),
        ARG("MembersList", VEXOLDAPBrowserUserEnumByGroupDN(Full(), "cn=g", nullptr), "((void *)0) != ppUserUIDList"),
        ARG("MembersNullList", VEXOLDAPBrowserUserEnumByGroupDN(Full(), "cn=g", &g_null), "NULL != *ppUserUIDList"),
        ARG("PrimaryHost", VEXOLDAPBrowserUserEnumByPrimaryGroup(nullptr, "cn=g", nullptr, &g_list),
            "((void *)0) != pHost"),
        ARG("PrimaryUri", VEXOLDAPBrowserUserEnumByPrimaryGroup(NoUri(), "cn=g", nullptr, &g_list),
            "NULL != pHost->szUri"),
        ARG("PrimaryNames", VEXOLDAPBrowserUserEnumByPrimaryGroup(Full(), nullptr, nullptr, &g_list),
            "((void *)0) != szGroupDN || ((void *)0) != szGroupCN"),
        ARG("PrimaryList", VEXOLDAPBrowserUserEnumByPrimaryGroup(Full(), nullptr, "g", nullptr),
            "((void *)0) != ppUserUIDList"),
        ARG("PrimaryNullList", VEXOLDAPBrowserUserEnumByPrimaryGroup(Full(), nullptr, "g", &g_null),
            "NULL != *ppUserUIDList"),
        ARG("NotInHost", VEXOLDAPBrowserUserEnumNotInGroupDN(nullptr, "cn=g", &g_list), "((void *)0) != pHost"),
        ARG("NotInUri", VEXOLDAPBrowserUserEnumNotInGroupDN(NoUri(), "cn=g", &g_list), "NULL != pHost->szUri"),
        ARG("NotInDN", VEXOLDAPBrowserUserEnumNotInGroupDN(Full(), nullptr, &g_list), "((void *)0) != szGroupDN"),
        ARG("NotInList", VEXOLDAPBrowserUserEnumNotInGroupDN(Full(), "cn=g", nullptr), "((void *)0) != ppUserUIDList"),
        ARG("NotInNullList", VEXOLDAPBrowserUserEnumNotInGroupDN(Full(), "cn=g", &g_null), "NULL != *ppUserUIDList")),
    [](const auto &info) { return std::string(info.param.name); });

// Buffers and their sizes are checked separately. PageUrl passes a null buffer with size 8, so the
// pointer is what fails; PageUrlSize passes a real buffer with size 0. The server address of the
// ByHost calls is optional: null with size 0 passes, as in PageUrlSize, but a buffer with size 0
// fails, as in PageAddrSize. VEXOLDAPBrowserPwdPageGet takes no host and requires both buffers, so
// JoinedAddr expects a null address to be refused.
INSTANTIATE_TEST_SUITE_P(
    Checks, ArgumentChecks,
    ::testing::Values(
        ARG("EnumHost", VEXOLDAPPosixCheckEnumUser(nullptr), "((void *)0) != pHost"),
        ARG("EnumUri", VEXOLDAPPosixCheckEnumUser(NoUri()), "NULL != pHost->szUri"),
        ARG("SuggestHost", VEXOLDAPBrowserSuggestBaseDN(nullptr, &g_list), "((void *)0) != pHost"),
        ARG("SuggestUri", VEXOLDAPBrowserSuggestBaseDN(NoUri(), &g_list), "NULL != pHost->szUri"),
        ARG("SuggestList", VEXOLDAPBrowserSuggestBaseDN(Full(), nullptr), "((void *)0) != pplistBaseDN"),
        ARG("SuggestNullList", VEXOLDAPBrowserSuggestBaseDN(Full(), &g_null), "NULL != *pplistBaseDN"),
        ARG("ProviderHost", VEXOLDAPBrowserServerAddrGetByHost(nullptr, g_buf, sizeof g_buf), "((void *)0) != pHost"),
        ARG("ProviderSize", VEXOLDAPBrowserServerAddrGetByHost(Full(), g_buf, 0), "!szServerAddr || 0 < cbServerAddr"),
        ARG("PageHost", VEXOLDAPBrowserPwdPageGetByHost(nullptr, g_buf, sizeof g_buf, nullptr, 0),
            "((void *)0) != pHost"),
        ARG("PageUrl", VEXOLDAPBrowserPwdPageGetByHost(Full(), nullptr, 8, nullptr, 0), "((void *)0) != szPageUrl"),
        ARG("PageUrlSize", VEXOLDAPBrowserPwdPageGetByHost(Full(), g_buf, 0, nullptr, 0), "0 < cbPageUrl"),
        ARG("PageAddrSize", VEXOLDAPBrowserPwdPageGetByHost(Full(), g_buf, sizeof g_buf, g_buf, 0),
            "!szServerAddr || 0 < cbServerAddr"),
        ARG("JoinedUrl", VEXOLDAPBrowserPwdPageGet(nullptr, 8, g_buf, sizeof g_buf), "((void *)0) != szPageUrl"),
        ARG("JoinedUrlSize", VEXOLDAPBrowserPwdPageGet(g_buf, 0, g_buf, sizeof g_buf), "0 < cbPageUrl"),
        ARG("JoinedAddr", VEXOLDAPBrowserPwdPageGet(g_buf, sizeof g_buf, nullptr, 8), "((void *)0) != szServerAddr"),
        ARG("JoinedAddrSize", VEXOLDAPBrowserPwdPageGet(g_buf, sizeof g_buf, g_buf, 0), "0 < cbServerAddr")),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ArgumentChecksRecords, NothingIsCreatedByAFailedCheck) {
    // Both pointers start null and are handed out by address only in the Records rows, so a value
    // here means that one of those calls stored a record.
    EXPECT_EQ(g_user, nullptr);
    EXPECT_EQ(g_group, nullptr);
}

}  // namespace
