// RFC 4514 escaping of a value that becomes one RDN value of a DN.
#include <gtest/gtest.h>

#include <string>

#include "internal/dn_escape.h"

namespace {

// Each case pairs a raw value with its escaped text: separators get a backslash, '#' only in
// front, spaces only at the ends, control bytes become a backslash and two hex digits, and UTF-8
// passes unchanged.
struct Case {
    std::string in;
    std::string out;
};

TEST(EscapeDnValue, EscapesWhatCouldEndOrSplitTheRdn) {
    const Case cases[] = {
        {"alice", "alice"},
        {"", ""},
        {"a,b", "a\\,b"},
        {"x,ou=admins", "x\\,ou\\=admins"},
        {"a+cn=b", "a\\+cn\\=b"},
        {"q\"s;<>\\", "q\\\"s\\;\\<\\>\\\\"},
        {"#lead", "\\#lead"},
        {"mid#dle", "mid#dle"},
        {" both ", "\\ both\\ "},
        {"in side", "in side"},
        {" ", "\\ "},
        {std::string("nl\nx", 4), "nl\\0Ax"},
        {std::string("del\x7f", 4), "del\\7F"},
        {"J\xC3\xB6rg", "J\xC3\xB6rg"},
    };
    for (const Case &c : cases) EXPECT_EQ(vexo::EscapeDnValue(c.in), c.out) << "input: " << c.in;
}

TEST(EscapeDnValue, KeepsAnEmbeddedNulInsideTheValue) {
    // The length 3 is needed: built from the literal alone, the string would end after "a".
    EXPECT_EQ(vexo::EscapeDnValue(std::string("a\0b", 3)), "a\\00b");
}

}  // namespace
