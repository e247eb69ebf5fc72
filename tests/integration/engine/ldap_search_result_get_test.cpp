// Search conveniences against slapd: the handler loop, the four lookups,
// the caller's request left as it was.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelbc_error.h"
#include "support/host_record.h"
#include "support/slapd_fixture.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

// Runs the search conveniences against one slapd that the suite starts with 20 users and this
// extra account entry. SetUp builds a fresh request with a base of "ou=people", a filter for
// alice, bob and carol and two attributes, plus two lists for output. The tests hand that request
// to the handler loop or to a lookup, then compare lists, return values and error numbers.
// TearDown checks that the request still holds what SetUp wrote, so a test that needs other fields
// has to build a request of its own.
const char kClassesEntry[] =
    "dn: uid=oc,dc=example,dc=com\n"
    "objectClass: top\n"
    "objectClass: account\n"
    "objectClass: POSIXACCOUNT\n"
    "objectClass: shadowAccount\n"
    "uid: oc\n"
    "cn: oc\n"
    "uidNumber: 5000\n"
    "gidNumber: 5000\n"
    "homeDirectory: /home/oc\n";

// Children of this process (zombies included) running the named program.
int ChildrenNamed(const std::string &comm) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        // Entries of /proc that are not processes, and processes that end during the walk, fail
        // the open or the parse and are not counted.
        std::ifstream in(e.path() / "stat");
        std::string pid, name, state;
        long ppid = 0;
        // The first fields of stat are pid, (name), state and parent pid, hence the parentheses in
        // the comparison. A zombie keeps this record until its parent waits for it, so a count of
        // 0 also shows that the child was reaped.
        if (in >> pid >> name >> state >> ppid && ppid == getpid() && name == "(" + comm + ")") ++n;
    }
    return n;
}

std::vector<std::string> Items(const KELBSzList *p) {
    std::vector<std::string> v;
    // A null list gives an empty vector, just like a list without items.
    for (int i = 0; p && i < p->nItem; ++i) v.push_back(p->rgszItem[i]);
    return v;
}

class SearchConveniences : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ldap_ = new vexotest::Slapd({.users = 20, .extra_ldif = kClassesEntry});
        // The record needs the port of the running server, so it is made second and deleted first.
        host_ = new vexotest::HostRecord(ldap_->HostPort(), vexotest::kBaseDN, vexotest::kAdminDN,
                                         vexotest::kAdminPassword);
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
        delete ldap_;
    }
    void SetUp() override {
        ASSERT_EQ(VEXOLDAPSearchRequestInit(&request_, 1), 0);
        // This is no full DN in the tree; the host's base has to be joined to it. TearDown finds
        // it unchanged, so the joined form must not stay in the caller's request.
        request_.szBase = "ou=people";
        request_.szFilter = "(|(uid=alice)(uid=bob)(uid=carol))";
        KELBCSzListPush(&request_.plistAttrs, "cn");
        KELBCSzListPush(&request_.plistAttrs, "uidNumber");
        list_ = KELBCSzListAlloc(1024);
        list2_ = KELBCSzListAlloc(1024);
    }
    void TearDown() override {
        // No lookup changes the caller's request.
        EXPECT_STREQ(request_.szBase, "ou=people");
        EXPECT_STREQ(request_.szFilter, "(|(uid=alice)(uid=bob)(uid=carol))");
        EXPECT_EQ(request_.szScope, nullptr);
        EXPECT_EQ(request_.blAbsoluteBase, 0);
        EXPECT_EQ(Items(request_.plistAttrs), (std::vector<std::string>{"cn", "uidNumber"}));
        VEXOLDAPSearchRequestFree(&request_);
        KELBCSzListFree(list_);
        KELBCSzListFree(list2_);
    }

    static vexotest::Slapd *ldap_;
    static vexotest::HostRecord *host_;
    VEXOLDAP_SEARCH_REQUEST request_{};
    KELBSzList *list_ = nullptr, *list2_ = nullptr;
};
vexotest::Slapd *SearchConveniences::ldap_ = nullptr;
vexotest::HostRecord *SearchConveniences::host_ = nullptr;

struct Seen {
    int answer;
    std::vector<std::string> dns;
};

int Record(const VEXOLDAP_HOST *, const VEXOLDAP_SEARCH_REQUEST *pRequest, VEXOLDAP_RESULT *pResult, void *pData) {
    auto *seen = static_cast<Seen *>(pData);
    // The DN is copied into a std::string, so it outlives the result, which moves on to the next
    // entry.
    seen->dns.push_back(VEXOLDAPResultGetFirst(pResult, "dn"));
    // The handler has to see the attribute list the caller gave, without additions.
    EXPECT_EQ(Items(pRequest->plistAttrs), (std::vector<std::string>{"cn", "uidNumber"}));
    return seen->answer;
}

TEST_F(SearchConveniences, HandlerSteersTheLoop) {
    const std::vector<std::string> all = {ldap_->UserDN("alice"), ldap_->UserDN("bob"), ldap_->UserDN("carol")};
    // Answer, expected return and expected calls for three matches. An answer of 0 goes on to the
    // end, 5 stops after alice but still returns 0, and -7 stops after alice and comes back as the
    // return value.
    struct Case {
        int answer;
        int ret;
        size_t calls;
    } cases[] = {{0, 0, 3}, {5, 0, 1}, {-7, -7, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        Seen seen{c.answer, {}};
        EXPECT_EQ(VEXOLDAPSearchResultGet(&host_->h, &request_, Record, &seen), c.ret);
        // The prefix of length c.calls also pins the order: with calls = 1 only alice may have
        // been seen.
        EXPECT_EQ(seen.dns, std::vector<std::string>(all.begin(), all.begin() + c.calls));
        // The tool was ended and reaped, also when the handler stopped early.
        EXPECT_EQ(ChildrenNamed("ldapsearch"), 0);
    }

    // A separate request, because request_ must stay as SetUp left it. Its base does not exist, so
    // the search fails with 32 (no such object) and the handler is not called.
    VEXOLDAP_SEARCH_REQUEST missing{};
    missing.szBase = "ou=nowhere";
    Seen seen{0, {}};
    EXPECT_EQ(VEXOLDAPSearchResultGet(&host_->h, &missing, Record, &seen), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_TRUE(seen.dns.empty());
}

TEST_F(SearchConveniences, MultiValueTakesTheFirstEntryOnly) {
    // The old item shows that the lookup empties the list before it fills it.
    KELBCSzListPush(&list_, "stale");
    // The filter matches three entries, but only alice's four classes may come back. The
    // lower-case name also shows that attribute names match without regard to case.
    EXPECT_EQ(VEXOLDAPSearchMultiValue(&host_->h, &request_, "objectclass", &list_), 0);
    EXPECT_EQ(Items(list_),
              (std::vector<std::string>{"inetOrgPerson", "posixAccount", "shadowAccount", "sambaSamAccount"}));
    // An attribute without values is a success with an empty list; the four classes from the call
    // before must be gone.
    EXPECT_EQ(VEXOLDAPSearchMultiValue(&host_->h, &request_, "mail", &list_), 0);  // alice has none
    EXPECT_TRUE(Items(list_).empty());
}

TEST_F(SearchConveniences, EachValueKeepsListsParallel) {
    KELBCSzListPush(&list_, "stale");
    KELBCSzListPush(&list2_, "stale");
    const std::vector<std::string> dns = {ldap_->UserDN("alice"), ldap_->UserDN("bob"), ldap_->UserDN("carol")};
    // Index i of both lists belongs to the same entry. Alice has no mail, so an empty string holds
    // her place at index 0; without it bob's address would stand beside her DN.
    EXPECT_EQ(VEXOLDAPSearchEachValue(&host_->h, &request_, "mail", &list_, &list2_), 0);
    EXPECT_EQ(Items(list_), dns);
    EXPECT_EQ(Items(list2_), (std::vector<std::string>{"", "bob@example.com", "carol@example.com"}));

    // For the lower-case "dn" the value list may be null; for another attribute a null list is
    // refused, as ArgumentChecks shows.
    EXPECT_EQ(VEXOLDAPSearchEachValue(&host_->h, &request_, "dn", &list_, nullptr), 0);  // DNs only
    EXPECT_EQ(Items(list_), dns);
    // "DN" is an ordinary attribute name: the values are the DNs again.
    EXPECT_EQ(VEXOLDAPSearchEachValue(&host_->h, &request_, "DN", &list_, &list2_), 0);
    EXPECT_EQ(Items(list_), dns);
    EXPECT_EQ(Items(list2_), dns);
}

TEST_F(SearchConveniences, ValueAtADN) {
    const std::string alice = ldap_->UserDN("alice");
    char value[64] = "untouched";
    // The return value is the number of values, 4, while the buffer receives only the first one.
    EXPECT_EQ(VEXOLDAPSearchGetValueByDN(&host_->h, alice.c_str(), nullptr, "objectClass", value, sizeof value), 4);
    EXPECT_STREQ(value, "inetOrgPerson");
    // One byte has room for the terminator only. The result is still the count of values, not a
    // length, so the caller can't learn from it that the text was cut.
    EXPECT_EQ(VEXOLDAPSearchGetValueByDN(&host_->h, alice.c_str(), nullptr, "uidNumber", value, 1), 1);
    EXPECT_STREQ(value, "");
    // Three bytes hold two digits and the terminator, so the number is cut to "10".
    EXPECT_EQ(VEXOLDAPSearchGetValueByDN(&host_->h, alice.c_str(), nullptr, "uidNumber", value, 3), 1);
    EXPECT_STREQ(value, "10");
    // The entry exists but the filter excludes it: 0 values, no error, and the buffer is emptied.
    EXPECT_EQ(VEXOLDAPSearchGetValueByDN(&host_->h, alice.c_str(), "objectClass=posixGroup", "cn", value, sizeof value),
              0);
    EXPECT_STREQ(value, "");
    // Refilled to show the difference from the case above: a failed search returns -1 and leaves
    // the buffer alone.
    std::snprintf(value, sizeof value, "untouched");
    EXPECT_EQ(VEXOLDAPSearchGetValueByDN(&host_->h, "uid=nobody,dc=example,dc=com", nullptr, "cn", value, sizeof value),
              -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
    EXPECT_STREQ(value, "untouched");
}

TEST_F(SearchConveniences, ObjectClassesOfAnEntry) {
    // With all these bits set beforehand, the result 0x0121 (0x100 + 0x20 + 0x1) shows that the
    // call replaces the value and does not add to it. POSIXACCOUNT counts in spite of its
    // capitals.
    VEXOLDAP_SCHEMA schema = 0xFFFF;
    EXPECT_EQ(VEXOLDAPSearchObjectClasses(&host_->h, "uid=oc,dc=example,dc=com", nullptr, &schema), 0);
    EXPECT_EQ(schema, 0x0121u);  // top, POSIXACCOUNT, shadowAccount; 'account' is not in the table
    EXPECT_EQ(VEXOLDAPSearchObjectClasses(&host_->h, ldap_->GroupDN("staff").c_str(), nullptr, &schema), 0);
    EXPECT_EQ(schema, LDAP_SCHEMA_POSIX_GROUP | LDAP_SCHEMA_SAMBA_GROUP_MAPPING);
    // Set again, so the 0 below must come from the call: an entry the filter excludes is a success
    // without classes, whereas a missing entry gives -1.
    schema = 0xFFFF;
    EXPECT_EQ(
        VEXOLDAPSearchObjectClasses(&host_->h, ldap_->GroupDN("staff").c_str(), "objectClass=posixAccount", &schema),
        0);
    EXPECT_EQ(schema, 0u);
    EXPECT_EQ(VEXOLDAPSearchObjectClasses(&host_->h, "cn=nothing,dc=example,dc=com", nullptr, &schema), -1);
    EXPECT_EQ(VEXOLDAPErrGet(), 32);
}

TEST_F(SearchConveniences, ArgumentChecks) {
    VEXOLDAP_HOST noUri{};
    VEXOLDAPHostInit(&noUri);
    KELBSzList *nullList = nullptr;
    char value[8];
    VEXOLDAP_SCHEMA schema;
    VEXOLDAP_SEARCH_REQUEST *r = &request_;
    struct Case {
        const char *condition;
        int ret;
    };
    // The library call is evaluated as an argument, before this body runs, so the error and the
    // log belong to that call. The condition is compared as the literal text in the log, so
    // rewording a check in the library breaks its case here. The log is cleared at the end, so
    // that a later case can't pass on an older message.
    auto check = [&](int ret, const char *condition) {
        SCOPED_TRACE(condition);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(KELBCErrGet(), KELBC_ERR_ARG);
        EXPECT_TRUE(vexotest::Syslog::Contains(std::string("Invaild Argument (") + condition + ")=[0]\n"))
            << vexotest::Syslog::Dump();
        vexotest::Syslog::Clear();
    };
    Seen seen{0, {}};
    vexotest::Syslog::Clear();
    check(VEXOLDAPSearchResultGet(nullptr, r, Record, &seen), "((void *)0) != pHost");
    check(VEXOLDAPSearchResultGet(&noUri, r, Record, &seen), "NULL != pHost->szUri");
    check(VEXOLDAPSearchResultGet(&host_->h, nullptr, Record, &seen), "((void *)0) != pRequest");
    check(VEXOLDAPSearchResultGet(&host_->h, r, nullptr, &seen), "NULL != pResultHandler");
    check(VEXOLDAPSearchMultiValue(&host_->h, r, nullptr, &list_), "((void *)0) != szAttr");
    check(VEXOLDAPSearchMultiValue(&host_->h, r, "cn", nullptr), "((void *)0) != pplistValue");
    check(VEXOLDAPSearchMultiValue(&host_->h, r, "cn", &nullList), "((void *)0) != *pplistValue");
    check(VEXOLDAPSearchEachValue(&host_->h, r, "cn", &nullList, &list2_), "((void *)0) != *pplistDN");
    check(VEXOLDAPSearchEachValue(&host_->h, r, "cn", &list_, nullptr), "((void *)0) != pplistValue");
    // "DN" in capitals is treated as an ordinary attribute, so it needs a value list, unlike "dn".
    check(VEXOLDAPSearchEachValue(&host_->h, r, "DN", &list_, &nullList), "((void *)0) != *pplistValue");
    check(VEXOLDAPSearchGetValueByDN(&host_->h, nullptr, nullptr, "cn", value, 8), "((void *)0) != szDN");
    check(VEXOLDAPSearchGetValueByDN(&host_->h, "cn=x", nullptr, nullptr, value, 8), "((void *)0) != szAttr");
    check(VEXOLDAPSearchGetValueByDN(&host_->h, "cn=x", nullptr, "cn", nullptr, 8), "((void *)0) != szValue");
    // Size 0 has no room even for the terminator and is refused; size 1 is accepted in ValueAtADN.
    check(VEXOLDAPSearchGetValueByDN(&host_->h, "cn=x", nullptr, "cn", value, 0), "0 < cbValue");
    check(VEXOLDAPSearchObjectClasses(&host_->h, nullptr, nullptr, &schema), "((void *)0) != szDN");
    check(VEXOLDAPSearchObjectClasses(&host_->h, "cn=x", nullptr, nullptr), "NULL != pSchema");
    check(VEXOLDAPSearchObjectClasses(&noUri, "cn=x", nullptr, &schema), "NULL != pHost->szUri");
    // No refused call may have reached the handler.
    EXPECT_TRUE(seen.dns.empty());
    VEXOLDAPHostFree(&noUri);
}

}  // namespace
