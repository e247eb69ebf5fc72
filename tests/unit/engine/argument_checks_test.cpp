// Argument checks of the records and the search engine: each bad call logs
// "Invaild Argument (<condition>)=[0]", sets core error 0x0D00 and fails.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>

#include "kelbc_error.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// Runs a table of bad calls, one test per row, each against its own freshly built set of records.
// A row names the condition expected in the log and holds a lambda that makes the call and turns
// its failure value into true. The test builds the records, clears the captured log and the core
// error, makes the call, and then compares the error, the log line and the untouched records.
// Nothing is shared between rows except the process-wide log capture and error state, which is why
// both are reset right before the call.
struct Records {
    VEXOLDAP_HOST host{};
    // Left zeroed, so its plistBuffer is null. It gets past the check on the record itself and
    // stops at the check on the list.
    VEXOLDAP_HOST noList{};
    // Initialised but never given a URI: the list exists while szUri is null, which is what the
    // no-URI search row needs.
    VEXOLDAP_HOST noUri{};
    VEXOLDAP_RESULT result{};
    VEXOLDAP_RESULT empty{};  // never initialised: no lists
    VEXOLDAP_SEARCH_REQUEST request{};
    KELBSzList *list = nullptr;
    // A valid address that holds null. Passing &nullList satisfies the check on pplistValues and
    // fails the one on *pplistValues.
    KELBSzList *nullList = nullptr;
    const char *value = nullptr;
    char buf[16] = "";
    Records() {
        VEXOLDAPHostInit(&host);
        VEXOLDAPHostSet(&host, LDAP_HOST_ATTR_URI, "srv");
        VEXOLDAPHostInit(&noUri);
        VEXOLDAPResultInit(&result);
        // A single pair makes index 0 valid and index 1 the first one past the end. The test also
        // counts on finding exactly this one pair afterwards.
        VEXOLDAPResultSet(&result, "dn", "cn=a");
        VEXOLDAPSearchRequestInit(&request, 1);
        list = KELBCSzListAlloc(4);
    }
    // noList, empty and nullList are not released here because nothing was ever allocated for
    // them.
    ~Records() {
        VEXOLDAPHostFree(&host);
        VEXOLDAPHostFree(&noUri);
        VEXOLDAPResultFree(&result);
        VEXOLDAPSearchRequestFree(&request);
        KELBCSzListFree(list);
    }
};

struct Case {
    const char *name;
    // The spelling must match the log exactly: some functions log NULL and others ((void *)0), so
    // a row cannot swap one for the other.
    const char *condition;                // the text between the parentheses of the log line
    // Returns bool because the functions report failure differently, some with -1 and others with
    // a null pointer.
    std::function<bool(Records &)> call;  // true when the call reported failure
};

// In each row the other arguments are good enough that the named condition is the one that fails,
// since the test accepts just one log line. Range rows use the nearest bad value: host attributes
// run from 0 to 6, so -1 and 7 are tried.
const Case kCases[] = {
    {"HostInit_null", "NULL != pHost", [](Records &) { return VEXOLDAPHostInit(nullptr) == -1; }},
    {"HostSet_null", "NULL != pHost", [](Records &) { return VEXOLDAPHostSet(nullptr, 0, "x") == -1; }},
    {"HostSet_no_list", "NULL != pHost->plistBuffer",
     [](Records &r) { return VEXOLDAPHostSet(&r.noList, 0, "x") == -1; }},
    {"HostSet_below", "LDAP_HOST_ATTR_MIN < attr", [](Records &r) { return VEXOLDAPHostSet(&r.host, -1, "x") == -1; }},
    {"HostSet_above", "LDAP_HOST_ATTR_MAX > attr", [](Records &r) { return VEXOLDAPHostSet(&r.host, 7, "x") == -1; }},
    {"HostFree_null", "NULL != pHost", [](Records &) { return VEXOLDAPHostFree(nullptr) == -1; }},
    {"ResultInit_null", "NULL != pResult", [](Records &) { return VEXOLDAPResultInit(nullptr) == -1; }},
    {"ResultSet_null_attr", "NULL != attr",
     [](Records &r) { return VEXOLDAPResultSet(&r.result, nullptr, "v") == -1; }},
    {"ResultSet_null_value", "NULL != value",
     [](Records &r) { return VEXOLDAPResultSet(&r.result, "cn", nullptr) == -1; }},
    {"ResultSet_no_lists", "NULL != pResult->plistAttr",
     [](Records &r) { return VEXOLDAPResultSet(&r.empty, "cn", "v") == -1; }},
    {"ResultConcate_null_text", "NULL != text",
     [](Records &r) { return VEXOLDAPResultConcateAttr(&r.result, nullptr) == -1; }},
    {"ResultGetAttrCount_null", "NULL != pResult", [](Records &) { return VEXOLDAPResultGetAttrCount(nullptr) == -1; }},
    {"ResultGetAt_negative", "0 <= index",
     [](Records &r) { return VEXOLDAPResultGetAt(&r.result, -1, &r.value) == nullptr; }},
    {"ResultGetAt_past_end", "index < pResult->plistAttr->nItem",
     [](Records &r) { return VEXOLDAPResultGetAt(&r.result, 1, &r.value) == nullptr; }},
    {"ResultGetAt_no_value_pointer", "NULL != pszValue",
     [](Records &r) { return VEXOLDAPResultGetAt(&r.result, 0, nullptr) == nullptr; }},
    {"ResultGetFirst_null_attr", "NULL != attr",
     [](Records &r) { return VEXOLDAPResultGetFirst(&r.result, nullptr) == nullptr; }},
    {"ResultGetAll_null_list_address", "NULL != pplistValues",
     [](Records &r) { return VEXOLDAPResultGetAll(&r.result, "cn", nullptr) == -1; }},
    {"ResultGetAll_null_list", "NULL != *pplistValues",
     [](Records &r) { return VEXOLDAPResultGetAll(&r.result, "cn", &r.nullList) == -1; }},
    {"ResultGetAll_null_attr", "NULL != attr",
     [](Records &r) { return VEXOLDAPResultGetAll(&r.result, nullptr, &r.list) == -1; }},
    {"ResultRemoveAll_no_lists", "NULL != pResult->plistAttr",
     [](Records &r) { return VEXOLDAPResultRemoveAll(&r.empty) == -1; }},
    {"ResultClone_uninitialised_destination", "NULL != pDst->plistAttr",
     [](Records &r) { return VEXOLDAPResultClone(&r.empty, &r.result) == -1; }},
    {"RequestInit_null", "((void *)0) != pRequest",
     [](Records &) { return VEXOLDAPSearchRequestInit(nullptr, 1) == -1; }},
    {"BuildCmd_null_request", "((void *)0) != pRequest",
     [](Records &r) { return VEXOLDAPSearchBuildRequestCmd(&r.host, nullptr, r.buf, sizeof r.buf, nullptr) == -1; }},
    {"BuildCmd_null_buffer", "((void *)0) != szCmd",
     [](Records &r) { return VEXOLDAPSearchBuildRequestCmd(&r.host, &r.request, nullptr, 16, nullptr) == -1; }},
    {"BuildCmd_zero_size", "0 < cbCmd",
     [](Records &r) { return VEXOLDAPSearchBuildRequestCmd(&r.host, &r.request, r.buf, 0, nullptr) == -1; }},
    {"SearchInit_null_host", "NULL != pHost",
     [](Records &r) { return VEXOLDAPSearchInit(nullptr, &r.request, &r.result) == -1; }},
    {"SearchInit_no_uri", "NULL != pHost->szUri",
     [](Records &r) { return VEXOLDAPSearchInit(&r.noUri, &r.request, &r.result) == -1; }},
    {"SearchInit_null_request", "NULL != pRequest",
     [](Records &r) { return VEXOLDAPSearchInit(&r.host, nullptr, &r.result) == -1; }},
    {"SearchInit_null_result", "NULL != pResult",
     [](Records &r) { return VEXOLDAPSearchInit(&r.host, &r.request, nullptr) == -1; }},
    {"SearchGetNext_null_result", "NULL != pResult",
     [](Records &r) { return VEXOLDAPSearchGetNext(&r.request, nullptr) == -1; }},
    {"SearchGetNext_no_lists", "NULL != pResult->plistAttr",
     [](Records &r) { return VEXOLDAPSearchGetNext(&r.request, &r.empty) == -1; }},
    {"SearchGetNext_null_request", "NULL != pRequest",
     [](Records &r) { return VEXOLDAPSearchGetNext(nullptr, &r.result) == -1; }},
};

class ArgumentCheck : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentCheck, LogsTheConditionAndSetsTheArgumentError) {
    const Case &c = GetParam();
    Records records;
    // Must come after the records are built, so that only lines logged by the call under test are
    // counted.
    vexotest::Syslog::Clear();
    // Without this reset, an argument error left by an earlier row could make the check below
    // pass.
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_TRUE(c.call(records));
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    auto lines = vexotest::Syslog::Lines();
    // Fatal, because the checks below read lines[0].
    ASSERT_EQ(lines.size(), 1u) << vexotest::Syslog::Dump();
    // "<file>:<line> Invaild Argument (<condition>)=[0]\n"
    const std::string &text = lines[0].text;
    // Only the file suffix is checked, so edits that move source lines in the engine do not break
    // the test.
    EXPECT_NE(text.find(".cpp:"), std::string::npos) << text;
    // Matching the tail pins the whole condition, closing text and line end; a longer condition
    // that merely contains the expected one would fail.
    EXPECT_TRUE(text.ends_with(std::string(" Invaild Argument (") + c.condition + ")=[0]\n")) << text;
    // LOG_PRI drops the facility bits and leaves the severity.
    EXPECT_EQ(LOG_PRI(lines[0].priority), LOG_ERR);
    // The record is still usable and unchanged.
    EXPECT_EQ(VEXOLDAPResultGetAttrCount(&records.result), 1);
    // Matters most for the HostSet rows with attribute -1 and 7: the refused "x" must not have
    // replaced the URI.
    EXPECT_STREQ(records.host.szUri, "srv");
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(PublicFunctions, ArgumentCheck, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
