// The bind information record.
#include <gtest/gtest.h>

#include "kelbc_error.h"
#include "support/syslog_capture.h"
#include "vexoldap.h"

namespace {

TEST(BindInfoAlloc, GivesAZeroFilledRecordWithNestingLevelFive) {
    VEXOLDAP_BIND_INFO *pInfo = nullptr;
    ASSERT_EQ(VEXOLDAPBindInfoAlloc(&pInfo), 0);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->szHost, nullptr);
    EXPECT_EQ(pInfo->szBaseDN, nullptr);
    EXPECT_EQ(pInfo->szBindDN, nullptr);
    EXPECT_EQ(pInfo->szBindPW, nullptr);
    EXPECT_EQ(pInfo->szSSL, nullptr);
    EXPECT_EQ(pInfo->blClientCert, 0);
    EXPECT_EQ(pInfo->nUidMapMin, 0u);
    EXPECT_EQ(pInfo->nUidMapMax, 0u);
    EXPECT_EQ(pInfo->nGidMapMin, 0u);
    EXPECT_EQ(pInfo->nGidMapMax, 0u);
    // The one field that does not start at zero; a record that is merely zeroed by hand has
    // nesting level 0 instead.
    EXPECT_EQ(pInfo->nNestedGroupLevel, 5u);
    VEXOLDAPBindInfoFree(pInfo);
    // Freeing null must be harmless, so callers need no check of their own.
    VEXOLDAPBindInfoFree(nullptr);
}

TEST(BindInfoAlloc, NeedsTheAddressOfANullPointer) {
    vexotest::Syslog::Clear();
    // Clears the error code first, so the 0x0D00 read below was set by this call.
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(VEXOLDAPBindInfoAlloc(nullptr), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    VEXOLDAP_BIND_INFO existing{};
    // A pointer already in use is refused and left alone; overwriting it would lose the caller's
    // record.
    VEXOLDAP_BIND_INFO *pInfo = &existing;
    KELBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(VEXOLDAPBindInfoAlloc(&pInfo), -1);
    EXPECT_EQ(KELBCErrGet(), 0x0D00);
    EXPECT_EQ(pInfo, &existing);
    EXPECT_TRUE(vexotest::Syslog::Lines().empty()) << vexotest::Syslog::Dump();  // nothing logged
}

}  // namespace
