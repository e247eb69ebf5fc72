// Filter pruning and analysis of the SSSD profile write, on the C++ module.
#include "profile/filter_prune.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PruneCase {
    const char *in;
    const char *out;  // nullptr: the pruning fails
};

class PruneTest : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneTest, Prunes) {
    const PruneCase &c = GetParam();
    std::string p = "stale";
    bool ok = vexo::pruneFilter(c.in, p);
    if (c.out == nullptr) {
        EXPECT_FALSE(ok) << "pruned to " << p;
        EXPECT_EQ(p, "");
    } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(p, c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PruneTest,
                         ::testing::Values(
                             // Doubled parentheses collapse, open groups are closed, unmatched ")" dropped.
                             PruneCase{"((uid=*))", "(uid=*)"}, PruneCase{"(uid=*", "(uid=*)"},
                             PruneCase{"(&(uid=*)(cn=*)", "(&(uid=*)(cn=*))"}, PruneCase{"(uid=*))", "(uid=*)"},
                             PruneCase{"(((((uid=*)))))", "(uid=*)"}, PruneCase{"uid=*", "(uid=*)"},
                             PruneCase{"objectClass=posixGroup", "(objectClass=posixGroup)"},
                             // A term after a closed group gets its own group.
                             PruneCase{"(&(a=1)b=2)", "(&(a=1)(b=2))"}, PruneCase{"(&(a=1) b=2)", "(&(a=1)(b=2))"},
                             // Blanks between the filter's own parentheses and operators go ...
                             PruneCase{"(& (uid=*) (cn=*))", "(&(uid=*)(cn=*))"}, PruneCase{" ( uid=*) ", "(uid=*)"},
                             PruneCase{"(|\t(uid=a)\t(uid=b))", "(|(uid=a)(uid=b))"}, PruneCase{"(uid=*) ", "(uid=*)"},
                             // ... blanks inside a term stay.
                             PruneCase{"(cn=John Smith)", "(cn=John Smith)"},
                             PruneCase{"(&(cn=John  Smith)(sn= x ))", "(&(cn=John  Smith)(sn= x ))"},
                             // An operator inside a value is part of it.
                             PruneCase{"(cn=AT&T)", "(cn=AT&T)"}, PruneCase{"(cn=AT& T)", "(cn=AT& T)"},
                             PruneCase{"(&(cn=a|b)(uid=*))", "(&(cn=a|b)(uid=*))"},
                             // An operator after ")" or after an operator fails.
                             PruneCase{"(a=b)&(c=d)", nullptr}, PruneCase{"(&(a=1)|(b=2))", nullptr},
                             PruneCase{"(&|(a=1)(b=2))", nullptr}, PruneCase{"(&a=1|b=2)", nullptr},
                             PruneCase{"(cn=a&&b)", nullptr},
                             // Line breaks and NUL bytes could add a line to the profile.
                             PruneCase{"(cn=a\nldap_uri = x)", nullptr}, PruneCase{"(cn=a\r)", nullptr}));

TEST(PruneLimits, NestedParenthesesAndLongValues) {
    std::string p;
    // 1,024 nested parentheses around a term: longer than 1023 characters.
    std::string nested = std::string(1024, '(') + "uid=*" + std::string(1024, ')');
    EXPECT_FALSE(vexo::pruneFilter(nested, p));
    // 1,024 nested operator groups (2,048 stack entries) are refused as well;
    // within 1023 characters the stack (one entry per character at most, plus
    // the added leading "(") never passes its 1024 entries.
    std::string ops;
    for (int i = 0; i < 1024; ++i) ops += "(!";
    EXPECT_FALSE(vexo::pruneFilter(ops, p));
    EXPECT_EQ(p, "");
    // 511 nested groups fit as text, but closing them passes 1023 characters.
    std::string deep;
    for (int i = 0; i < 511; ++i) deep += "(&";
    EXPECT_FALSE(vexo::pruneFilter(deep, p));

    // Exactly 1023 characters are accepted; one more is refused, never cut.
    std::string v = "(cn=" + std::string(1023 - 5, 'x') + ")";
    ASSERT_EQ(v.size(), 1023u);
    ASSERT_TRUE(vexo::pruneFilter(v, p));
    EXPECT_EQ(p, v);
    EXPECT_FALSE(vexo::pruneFilter("(cn=" + std::string(1023 - 4, 'x') + ")", p));

    // The pruned form may grow past the value: 1023 characters without
    // parentheses become 1025 when the missing pair is added.
    EXPECT_FALSE(vexo::pruneFilter(std::string(1023, 'x'), p));
    EXPECT_TRUE(vexo::pruneFilter(std::string(1021, 'x'), p));
    EXPECT_EQ(p.size(), 1023u);
}

struct AnalyseCase {
    const char *in;           // the caller's value
    const char *search;       // nullptr: fails
    const char *objectClass;  // "" for none
};

class AnalyseTest : public ::testing::TestWithParam<AnalyseCase> {};

TEST_P(AnalyseTest, SplitsObjectClass) {
    const AnalyseCase &c = GetParam();
    vexo::FilterParts parts{"stale", "stale"};
    bool ok = vexo::ParseProfileFilter(c.in, parts);
    if (c.search == nullptr) {
        EXPECT_FALSE(ok) << "search filter " << parts.searchFilter << " class " << parts.objectClass;
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(parts.searchFilter, c.search);
    EXPECT_EQ(parts.objectClass, c.objectClass);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyseTest,
    ::testing::Values(
        AnalyseCase{"(&(objectClass=posixAccount)(uid=*))", "(uid=*)", "posixAccount"},
        AnalyseCase{"(&(objectClass=posixAccount)(uid=*)(mail=*))", "(&(uid=*)(mail=*))", "posixAccount"},
        AnalyseCase{"(&(uid=*)(objectClass=posixAccount))", "(uid=*)", "posixAccount"},
        AnalyseCase{"(&(uid=*)(objectClass=posixAccount)(mail=*))", "(&(uid=*)(mail=*))", "posixAccount"},
        AnalyseCase{"(objectClass=posixGroup)", "", "posixGroup"},
        AnalyseCase{"objectClass=posixGroup", "", "posixGroup"},
        AnalyseCase{"(OBJECTCLASS=posixGroup)", "", "posixGroup"},
        AnalyseCase{"(&(objectClass=posixGroup))", "", "posixGroup"},
        AnalyseCase{"(|(objectClass=posixGroup))", "", "posixGroup"},
        AnalyseCase{"(&(objectClass= posixGroup )(cn=*))", "(cn=*)", "posixGroup"},
        // The first objectClass term is taken; a second one stays in the filter.
        AnalyseCase{"(&(objectClass=a)(objectClass=b)(uid=*))", "(&(objectClass=b)(uid=*))", "a"},
        // Without a term the pruned filter is the search filter.
        AnalyseCase{"(|(uid=a)(uid=b))", "(|(uid=a)(uid=b))", ""}, AnalyseCase{"(!(uid=a))", "(!(uid=a))", ""},
        AnalyseCase{"(&)", "(&)", ""}, AnalyseCase{"(cn=John Smith)", "(cn=John Smith)", ""},
        AnalyseCase{"(& (uid=*) (cn=*))", "(&(uid=*)(cn=*))", ""}, AnalyseCase{"(&(a=1)b=2)", "(&(a=1)(b=2))", ""},
        // "objectClass" inside a value, or another match type, is an ordinary term.
        AnalyseCase{"(&(cn=objectClassic)(objectClass=posixAccount))", "(cn=objectClassic)", "posixAccount"},
        AnalyseCase{"(cn=objectClass=x)", "(cn=objectClass=x)", ""},
        AnalyseCase{"(&(objectClass>=a)(uid=*))", "(&(objectClass>=a)(uid=*))", ""},
        AnalyseCase{"(&(objectClasses=a)(uid=*))", "(&(objectClasses=a)(uid=*))", ""},
        // Operator faults.
        AnalyseCase{"(|(objectClass=a)(uid=*))", nullptr, ""}, AnalyseCase{"(!(uid=a)(uid=b))", nullptr, ""},
        AnalyseCase{"(!(objectClass=a))", nullptr, ""}, AnalyseCase{"(!)", nullptr, ""},
        AnalyseCase{"(a=1)(b=2)", nullptr, ""}, AnalyseCase{"(objectClass=a)(uid=*)", nullptr, ""},
        AnalyseCase{"(&uid=*)", nullptr, ""}, AnalyseCase{"(&objectClass=x(a=1)(b=2))", nullptr, ""},
        // Level faults.
        AnalyseCase{"(&(|(objectClass=a)(objectClass=b))(uid=*))", nullptr, ""},
        AnalyseCase{"(&(uid=*)(!(objectClass=a)))", nullptr, ""},
        // Term faults.
        AnalyseCase{"()", nullptr, ""}, AnalyseCase{"(", nullptr, ""}, AnalyseCase{"   ", nullptr, ""},
        AnalyseCase{"(&(uid=*)())", nullptr, ""}, AnalyseCase{"(objectClass=)", nullptr, ""},
        AnalyseCase{"(&(objectClass= )(uid=*))", nullptr, ""}, AnalyseCase{"(cn=a&(b))", nullptr, ""}));

TEST(AnalyseFilter, RefusesTextThatIsNotAPrunedFilter) {
    vexo::FilterParts parts;
    for (const char *p : {"", "uid=*", "(uid=*", "uid=*)", ")(", "(a))("}) {
        EXPECT_FALSE(vexo::AnalyseFilter(p, parts)) << p;
    }
}

}  // namespace
