// The result record: parallel name and value lists.
#include <gtest/gtest.h>

#include "vexoldap.h"

namespace {

// Checks that names and values stay paired by index across lookups, joins, removal and cloning.
// Each test starts with three pairs, dn=X, cn=a and CN=b. The last two differ only in the case of
// the name, so a lookup must find both and return "a" as the first.
class ResultRecord : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VEXOLDAPResultInit(&r_), 0);
        ASSERT_EQ(VEXOLDAPResultSet(&r_, "dn", "X"), 0);
        ASSERT_EQ(VEXOLDAPResultSet(&r_, "cn", "a"), 0);
        ASSERT_EQ(VEXOLDAPResultSet(&r_, "CN", "b"), 0);
    }
    void TearDown() override { VEXOLDAPResultFree(&r_); }
    VEXOLDAP_RESULT r_{};
};

TEST_F(ResultRecord, LookupsIgnoreCase) {
    EXPECT_EQ(VEXOLDAPResultGetAttrCount(&r_), 3);
    EXPECT_STREQ(VEXOLDAPResultGetFirst(&r_, "cn"), "a");
    EXPECT_STREQ(VEXOLDAPResultGetFirst(&r_, "DN"), "X");
    EXPECT_EQ(VEXOLDAPResultGetFirst(&r_, "sn"), nullptr);

    KELBSzList *values = KELBCSzListAlloc(4);
    // An old entry that the lookup must clear: the result has to hold 2 values, not 3.
    KELBCSzListPush(&values, "stale");
    EXPECT_EQ(VEXOLDAPResultGetAll(&r_, "Cn", &values), 2);
    ASSERT_EQ(values->nItem, 2);
    EXPECT_STREQ(values->rgszItem[0], "a");
    EXPECT_STREQ(values->rgszItem[1], "b");
    EXPECT_EQ(VEXOLDAPResultGetAll(&r_, "sn", &values), 0);
    // No match empties the list, so values of the previous lookup cannot be taken for results.
    EXPECT_EQ(values->nItem, 0);
    KELBCSzListFree(values);
}

TEST_F(ResultRecord, GetAtOutOfRangeClearsTheValuePointer) {
    const char *value = "stale";
    EXPECT_STREQ(VEXOLDAPResultGetAt(&r_, 1, &value), "cn");
    EXPECT_STREQ(value, "a");
    value = "stale";
    // With three pairs, 3 is the first index past the end. The stale value shows that the failing
    // call really writes null.
    EXPECT_EQ(VEXOLDAPResultGetAt(&r_, 3, &value), nullptr);
    EXPECT_EQ(value, nullptr);
    value = "stale";
    EXPECT_EQ(VEXOLDAPResultGetAt(&r_, -1, &value), nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(VEXOLDAPResultGetAt(&r_, 0, nullptr), nullptr);
}

TEST_F(ResultRecord, ContinuationJoinsTheLastValue) {
    // "b" and "cd" become "bcd" in the last pair, and the number of pairs stays 3.
    ASSERT_EQ(VEXOLDAPResultConcateAttr(&r_, "cd"), 0);
    EXPECT_EQ(VEXOLDAPResultGetAttrCount(&r_), 3);
    const char *value = nullptr;
    EXPECT_STREQ(VEXOLDAPResultGetAt(&r_, 2, &value), "CN");
    EXPECT_STREQ(value, "bcd");

    ASSERT_EQ(VEXOLDAPResultRemoveAll(&r_), 0);
    // With no pair left there is nothing to continue, so the call fails and adds to neither list.
    EXPECT_EQ(VEXOLDAPResultConcateAttr(&r_, "cd"), -1);
    EXPECT_EQ(VEXOLDAPResultGetAttrCount(&r_), 0);
    EXPECT_EQ(r_.plistValue->nItem, 0);
}

TEST_F(ResultRecord, CloneOwnsNoProcessOrFiles) {
    r_.nEntry = 4;
    r_.nExitStatus = 32;
    snprintf(r_.szErrFile, sizeof r_.szErrFile, "/tmp/ldapsearch.err.1.1");
    snprintf(r_.szPwFile, sizeof r_.szPwFile, "/tmp/pw");
    VEXOLDAP_RESULT clone{};
    ASSERT_EQ(VEXOLDAPResultInit(&clone), 0);
    // A pair already in the destination must go, which is why the count below is 3 and not 4.
    VEXOLDAPResultSet(&clone, "old", "pair");
    ASSERT_EQ(VEXOLDAPResultClone(&clone, &r_), 0);
    EXPECT_EQ(VEXOLDAPResultGetAttrCount(&clone), 3);
    EXPECT_STREQ(VEXOLDAPResultGetFirst(&clone, "dn"), "X");
    EXPECT_EQ(clone.nEntry, 4);
    EXPECT_EQ(clone.nExitStatus, 32);
    // The output handle and both file names stay with the source, so freeing the clone has no
    // process or file to deal with.
    EXPECT_EQ(clone.pOutput, nullptr);
    EXPECT_STREQ(clone.szErrFile, "");
    EXPECT_STREQ(clone.szPwFile, "");
    VEXOLDAPResultFree(&clone);
}

// Unlike the host record, whose free function reports null as an argument error and returns -1.
TEST(ResultRecordFree, AcceptsNull) { EXPECT_EQ(VEXOLDAPResultFree(nullptr), 0); }

}  // namespace
