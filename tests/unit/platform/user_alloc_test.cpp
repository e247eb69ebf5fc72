// The SDK's user and group records.
#include <gtest/gtest.h>

#include "kelbc_error.h"
#include "vexosdk_user.h"

namespace {

// Checks that user and group records hold their own copies of what they are given and that an
// existing record is never replaced. The allocators fill a pointer that has to be null beforehand,
// and each record goes back through its matching free function. Null strings stay null, and a
// group always gets a member array that ends in a null pointer, even without members.
TEST(UserAlloc, CopiesEveryValueAndKeepsNullStrings) {
    VEXO_USER *pUser = nullptr;
    char name[] = "alice";
    ASSERT_EQ(VEXOUserAlloc(&pUser, name, 1001, 100, "Alice", "/home/alice", nullptr, nullptr), 0);
    ASSERT_NE(pUser, nullptr);
    name[0] = 'X';  // the record holds its own copy
    EXPECT_STREQ(pUser->szName, "alice");
    EXPECT_EQ(pUser->nUid, 1001);
    EXPECT_EQ(pUser->nGid, 100);
    EXPECT_STREQ(pUser->szGecos, "Alice");
    EXPECT_STREQ(pUser->szHome, "/home/alice");
    EXPECT_EQ(pUser->szShell, nullptr);
    EXPECT_EQ(pUser->szMail, nullptr);
    EXPECT_EQ(pUser->nType, 0);
    VEXOUserFree(pUser);
    VEXOUserFree(nullptr);
}

TEST(UserAlloc, RefusesToOverwriteARecord) {
    VEXO_USER *pUser = nullptr;
    ASSERT_EQ(VEXOUserAlloc(&pUser, "a", 1, 1, nullptr, nullptr, nullptr, nullptr), 0);
    // The refused call must leave this pointer in place, since it is still the way to free the
    // first record.
    VEXO_USER *pKept = pUser;
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(VEXOUserAlloc(&pUser, "b", 2, 2, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_EQ(pUser, pKept);
    EXPECT_EQ(VEXOUserAlloc(nullptr, "b", 2, 2, nullptr, nullptr, nullptr, nullptr), -1);
    VEXOUserFree(pUser);
}

TEST(GroupAlloc, CopiesMembersInOrderWithATerminator) {
    const char *members[] = {"a", "b", "c", nullptr};
    VEXO_GROUP *pGroup = nullptr;
    ASSERT_EQ(VEXOGroupAlloc(&pGroup, "staff", 100, members), 0);
    EXPECT_STREQ(pGroup->szName, "staff");
    EXPECT_EQ(pGroup->nGid, 100);
    // The count leaves out the terminator, which sits at index 3.
    ASSERT_EQ(pGroup->nMember, 3);
    EXPECT_STREQ(pGroup->rgszMember[0], "a");
    EXPECT_STREQ(pGroup->rgszMember[1], "b");
    EXPECT_STREQ(pGroup->rgszMember[2], "c");
    EXPECT_EQ(pGroup->rgszMember[3], nullptr);
    // Different addresses with equal text show that the members were copied.
    EXPECT_NE(pGroup->rgszMember[0], members[0]);
    VEXOGroupFree(pGroup);
}

TEST(GroupAlloc, NoMembersGivesAnArrayHoldingOnlyTheTerminator) {
    const char *none[] = {nullptr};
    // An empty array and a null pointer have to give the same result. The casts give both elements
    // one type, which the braced list needs.
    for (const char *const *rg : {static_cast<const char *const *>(none), static_cast<const char *const *>(nullptr)}) {
        VEXO_GROUP *pGroup = nullptr;
        ASSERT_EQ(VEXOGroupAlloc(&pGroup, "empty", -1, rg), 0);
        EXPECT_EQ(pGroup->nMember, 0);
        ASSERT_NE(pGroup->rgszMember, nullptr);
        EXPECT_EQ(pGroup->rgszMember[0], nullptr);
        VEXOGroupFree(pGroup);
    }
    VEXO_GROUP *pKept = nullptr;
    ASSERT_EQ(VEXOGroupAlloc(&pKept, "x", 1, nullptr), 0);
    VEXO_GROUP *pSame = pKept;
    EXPECT_EQ(VEXOGroupAlloc(&pKept, "y", 1, nullptr), -1);
    EXPECT_EQ(pKept, pSame);
    VEXOGroupFree(pKept);
}

}  // namespace
