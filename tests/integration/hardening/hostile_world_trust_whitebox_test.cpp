// A server that floods the membership listings: "not-in" holds every user's
// name before it takes the members out, "primary-members" every user of the
// group. A fake ldapsearch prints entries without end (no test directory
// holds enough); the listing stops at the library's bound, long before the
// run's deadline, and says why. The bound is made small here through the
// library's own setter (the build's default is VEXO_MAX_LISTING_BYTES).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "browser/listing_budget.h"
#include "integration/browser/browser_test_util.h"
#include "support/fake_tool.h"
#include "vexoldap.h"

namespace {

using browsertest::Host;
using Clock = std::chrono::steady_clock;

// Entries without end, every one a posixAccount and a posixGroup of gidNumber 100.
constexpr char kFlood[] =
    "#!/bin/sh\n"
    "exec awk 'BEGIN { for (i = 0; ; i++) printf \"dn: uid=u%d,ou=people,dc=example,dc=com\\n"
    "objectClass: posixAccount\\nuid: u%d\\ncn: g\\ngidNumber: 100\\nmemberUid: m\\n\\n\", i, i }'\n";

class ListingFlood : public ::testing::Test {
protected:
    void SetUp() override { vexo::SetMaxListingBytes(1 << 20); }
    void TearDown() override {
        vexo::SetMaxListingBytes(0);
        VEXOLDAPTimeoutSet(0, 0);
    }
};

TEST_F(ListingFlood, MembershipListingsStopAtTheirBound) {
    ASSERT_EQ(0, VEXOLDAPTimeoutSet(5, 60));
    vexotest::FakeTool fake("/usr/bin/ldapsearch", kFlood);
    Host host("srv", "dc=example,dc=com");
    struct Case {
        const char *name;
        std::function<int(KELBSzList **)> call;
    } cases[] = {
        {"not-in",
         [&](KELBSzList **pp) {
             return VEXOLDAPBrowserUserEnumNotInGroupDN(&host.h, "cn=g,ou=groups,dc=example,dc=com", pp);
         }},
        {"primary-members",
         [&](KELBSzList **pp) {
             return VEXOLDAPBrowserUserEnumByPrimaryGroup(&host.h, "cn=g,ou=groups,dc=example,dc=com", nullptr, pp);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        browsertest::List out;
        VEXOLDAPErrReset();
        const auto start = Clock::now();
        EXPECT_EQ(-1, c.call(&out.p));
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0) << "stopped by the bound";
        EXPECT_EQ(4, VEXOLDAPErrGet()) << "size limit exceeded";
        EXPECT_NE(std::string(VEXOLDAPErrGetDiagnostic()).find("VEXO_MAX_LISTING_BYTES"), std::string::npos)
            << VEXOLDAPErrGetDiagnostic();
        // What the listing kept stays within the bound.
        size_t held = 0;
        for (int i = 0; i < out.p->nItem; ++i) held += vexo::ListingBudget::Cost(out.p->rgszItem[i]);
        EXPECT_LE(held, size_t{1} << 20);
        EXPECT_GT(out.p->nItem, 1000) << "the bound, not something else, ended it";
    }
}

}  // namespace
