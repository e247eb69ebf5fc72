// RFC 4515 escaping of filter assertion values.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <string_view>

#include "internal/filter_escape.h"

namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string in;
    std::string out;
};

class FilterEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(FilterEscape, EscapesExactly) { EXPECT_EQ(vexo::EscapeFilterValue(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Values, FilterEscape,
                         ::testing::Values(
                             // The five characters the filter grammar claims.
                             EscapeCase{"st*r", "st\\2ar"}, EscapeCase{"(paren) group", "\\28paren\\29 group"},
                             EscapeCase{"back\\slash", "back\\5cslash"}, EscapeCase{"nul\0byte"s, "nul\\00byte"},
                             EscapeCase{"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
                             // Plain text, blanks and '=' stay as they are.
                             EscapeCase{"", ""}, EscapeCase{"John Smith", "John Smith"}, EscapeCase{"a=b,c", "a=b,c"},
                             // Control characters never reach the filter raw.
                             EscapeCase{"line\nfeed", "line\\0afeed"}, EscapeCase{"del\x7f", "del\\7f"},
                             // Well-formed UTF-8 passes: two, three and four byte sequences.
                             EscapeCase{"Jos\xc3\xa9", "Jos\xc3\xa9"}, EscapeCase{"\xe2\x82\xac", "\xe2\x82\xac"},
                             EscapeCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                             // Bytes outside a well-formed sequence are escaped one by one.
                             EscapeCase{"\xff", "\\ff"}, EscapeCase{"\xc0\xaf", "\\c0\\af"},   // overlong '/'
                             EscapeCase{"\xed\xa0\x80", "\\ed\\a0\\80"},                       // surrogate
                             EscapeCase{"\xf4\x90\x80\x80", "\\f4\\90\\80\\80"},               // above U+10FFFF
                             EscapeCase{"ab\xc3", "ab\\c3"}, EscapeCase{"\xc3(", "\\c3\\28"},  // cut sequence
                             EscapeCase{"\x80x", "\\80x"}));                                   // lone continuation

// Decodes the \XX escapes again (test helper).
std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

TEST(FilterEscapeProperties, RandomBytesRoundTripAndLeaveNoMetacharacter) {
    std::mt19937 rng(4515);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
    for (int n = 0; n < 2000; ++n) {
        std::string value;
        for (int k = len(rng); k > 0; --k) value.push_back(static_cast<char>(byte(rng)));
        const std::string escaped = vexo::EscapeFilterValue(value);
        ASSERT_EQ(Unescape(escaped), value);
        for (size_t i = 0; i < escaped.size(); ++i) {
            const char c = escaped[i];
            ASSERT_TRUE(c != '*' && c != '(' && c != ')' && c != '\0');
            if (c == '\\') {  // only ever the start of an escape of two hex digits
                ASSERT_LT(i + 2, escaped.size() + 0) << escaped;
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(escaped[i + 2])));
            }
        }
    }
}

TEST(FilterEscapeEquality, BuildsOneParenthesisedTest) {
    EXPECT_EQ(vexo::EqualityFilter("uid", "st*r"), "(uid=st\\2ar)");
    EXPECT_EQ(vexo::EqualityFilter("cn", "(paren) group"), "(cn=\\28paren\\29 group)");
    EXPECT_EQ(vexo::EqualityFilter("gidNumber", ""), "(gidNumber=)");
}

}  // namespace
