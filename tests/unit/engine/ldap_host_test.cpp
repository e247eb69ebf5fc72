// The host record: views over the attribute list.
#include <gtest/gtest.h>

#include "kelbc_error.h"
#include "vexoldap.h"

namespace {

// Checks that the string fields of a host record are pointers into its seven-slot list, and that
// setting, unsetting and cloning keep the two in step. The fixture initialises a record before
// each test and frees it afterwards. A test that frees the record itself has to initialise it
// again before it ends.
class HostRecord : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VEXOLDAPHostInit(&host_), 0); }
    void TearDown() override { VEXOLDAPHostFree(&host_); }
    VEXOLDAP_HOST host_{};
};

// An unset attribute is an empty string in the list but a null view, so the view is what tells
// unset from empty.
TEST_F(HostRecord, InitLeavesSevenEmptyStringsAndNoViews) {
    ASSERT_NE(host_.plistBuffer, nullptr);
    ASSERT_EQ(host_.plistBuffer->nItem, 7);
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(KELBCSzListGet(host_.plistBuffer, i), "");
    EXPECT_EQ(host_.szUri, nullptr);
    EXPECT_EQ(host_.szBaseDN, nullptr);
    EXPECT_EQ(host_.szBindDN, nullptr);
    EXPECT_EQ(host_.szBindPW, nullptr);
    EXPECT_EQ(host_.szLoginSuffix, nullptr);
    EXPECT_EQ(host_.nServerType, 0);
    EXPECT_EQ(host_.schema, 0u);
}

TEST_F(HostRecord, ViewsFollowTheListWhenOtherAttributesChange) {
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_URI, "srv"), 0);
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_BIND_DN, "cn=admin"), 0);
    EXPECT_STREQ(host_.szUri, "srv");
    EXPECT_STREQ(host_.szBindDN, "cn=admin");
    // Compares addresses, not text: after both calls each view must point at the list's present
    // string, slot 0 for the URI and slot 2 for the bind DN.
    EXPECT_EQ(host_.szUri, KELBCSzListGet(host_.plistBuffer, 0));
    EXPECT_EQ(host_.szBindDN, KELBCSzListGet(host_.plistBuffer, 2));
    // The record's own current string may be passed back in.
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_URI, host_.szUri), 0);
    EXPECT_STREQ(host_.szUri, "srv");
}

TEST_F(HostRecord, SettingNullUnsetsTheView) {
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_URI, "srv"), 0);
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_URI, nullptr), 0);
    EXPECT_EQ(host_.szUri, nullptr);
    // The slot stays in place as an empty string; removing it would shift the later attributes to
    // wrong indexes.
    EXPECT_STREQ(KELBCSzListGet(host_.plistBuffer, 0), "");
    // An empty string is set, not unset.
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_BIND_PW, ""), 0);
    ASSERT_NE(host_.szBindPW, nullptr);
    EXPECT_STREQ(host_.szBindPW, "");
}

TEST_F(HostRecord, OutOfRangeAttributeIsAnArgumentErrorAndChangesNothing) {
    ASSERT_EQ(VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_URI, "srv"), 0);
    // -1 and 7 are the nearest values outside 0 to 6, and 100 is well beyond.
    for (int attr : {-1, 7, 100}) {
        // Reset in each round, so that the error of the previous value cannot satisfy the check.
        KELBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(VEXOLDAPHostSet(&host_, attr, "x"), -1) << attr;
        EXPECT_EQ(KELBCErrGet(), 0x0D00);
    }
    EXPECT_STREQ(host_.szUri, "srv");
    EXPECT_EQ(host_.plistBuffer->nItem, 7);
}

TEST_F(HostRecord, CloneIsIndependentOfItsSource) {
    VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_URI, "srv");
    VEXOLDAPHostSet(&host_, LDAP_HOST_ATTR_BASE_DN, "dc=example,dc=com");
    host_.nSSLType = LDAP_SSL_START_TLS;
    host_.schema = 0x21;
    VEXOLDAP_HOST clone{};
    ASSERT_EQ(VEXOLDAPHostClone(&clone, &host_), 0);
    // Freed before the clone is read: a view that still pointed into the source's list would now
    // dangle.
    VEXOLDAPHostFree(&host_);
    EXPECT_STREQ(clone.szUri, "srv");
    EXPECT_STREQ(clone.szBaseDN, "dc=example,dc=com");
    // Unset attributes stay null in the clone and do not turn into empty strings.
    EXPECT_EQ(clone.szBindDN, nullptr);
    EXPECT_EQ(clone.nSSLType, LDAP_SSL_START_TLS);
    EXPECT_EQ(clone.schema, 0x21u);
    VEXOLDAPHostFree(&clone);
    ASSERT_EQ(VEXOLDAPHostInit(&host_), 0);  // TearDown frees again
}

}  // namespace
