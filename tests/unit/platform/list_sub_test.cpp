// KELBCSzListSub: in-place list difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelbc_error.h"
#include "kelbc_list.h"

namespace {

// Tests the in-place difference of two string lists. Each case builds both lists from vectors,
// subtracts one from the other and reads the results back as vectors, so order and duplicates are
// compared too. List owns its KELBSzList and frees it at the end of the scope; a push gets the
// address of p, so the pointer may change.
struct List {
    KELBSzList *p = KELBCSzListAlloc(4);
    explicit List(const std::vector<std::string> &items) {
        for (const auto &s : items) KELBCSzListPush(&p, s.c_str());
    }
    ~List() { KELBCSzListFree(p); }
    std::vector<std::string> Items() const {
        std::vector<std::string> v;
        for (int i = 0; i < p->nItem; ++i) v.emplace_back(p->rgszItem[i]);
        return v;
    }
};

using V = std::vector<std::string>;

struct SubCase {
    const char *name;
    V list, sub;
    int flags;
    V expected;
};

class ListSub : public ::testing::TestWithParam<SubCase> {};

TEST_P(ListSub, RemovesEveryEqualItemAndKeepsOrder) {
    const SubCase &c = GetParam();
    List list(c.list), sub(c.sub);
    // On success the function returns its first argument, so null is left to signal an error.
    EXPECT_EQ(KELBCSzListSub(list.p, sub.p, c.flags), list.p);
    EXPECT_EQ(list.Items(), c.expected);
    EXPECT_EQ(sub.Items(), c.sub);  // the subtrahend is not changed
}

// The lambda turns each case's name into part of the test name, so names must be unique and hold
// just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListSub,
    ::testing::Values(
        SubCase{"Basic", {"zed", "alice", "bob", "carol", "dave"}, {"bob", "carol"}, 0, {"zed", "alice", "dave"}},
        SubCase{"Duplicates", {"bob", "x", "bob", "bob"}, {"bob"}, 0, {"x"}},
        SubCase{"CaseHeededByDefault", {"Bob", "bob"}, {"bob"}, 0, {"Bob"}},
        SubCase{"CaseIgnoredOnRequest", {"Bob", "bob", "BOBBY"}, {"BOB"}, KELBC_LIST_SUB_NOCASE, {"BOBBY"}},
        SubCase{"EmptySubtrahend", {"a", "b"}, {}, 0, {"a", "b"}}, SubCase{"EmptyList", {}, {"a"}, 0, {}},
        SubCase{"NoCommonItem", {"a", "b"}, {"c"}, 0, {"a", "b"}},
        SubCase{"EmptyStringIsAnItem", {"", "a", ""}, {""}, 0, {"a"}},
        SubCase{"PrefixIsNotEqual", {"ab", "a"}, {"abc", "b"}, 0, {"ab", "a"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListSubErrors, NullListsAndUnknownFlagsAreArgumentErrors) {
    List list({"a"}), sub({"a"});
    // The error is reset before each call, so a code left by the previous one cannot satisfy the
    // check.
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(KELBCSzListSub(nullptr, sub.p, 0), nullptr);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(KELBCSzListSub(list.p, nullptr, 0), nullptr);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(KELBCSzListSub(list.p, sub.p, 7), nullptr);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_EQ(list.Items(), V{"a"});
}

TEST(ListSubErrors, SubtractingAListFromItselfEmptiesIt) {
    List list({"a", "b", "a"});
    // Both arguments are the same list here, so the items being compared against are also the ones
    // being removed.
    EXPECT_EQ(KELBCSzListSub(list.p, list.p, 0), list.p);
    EXPECT_EQ(list.p->nItem, 0);
    // The list stays usable.
    ASSERT_EQ(KELBCSzListPush(&list.p, "c"), 0);
    EXPECT_EQ(list.Items(), V{"c"});
}

}  // namespace
