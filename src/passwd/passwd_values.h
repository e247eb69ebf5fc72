// Reading policy values the way the directory's policy attributes are read.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vexo::passwd {

// Decimal number at the start of text (blanks and a sign accepted, reading
// stops at the first non-digit, no digits give 0), kept in 32 bits.
inline int32_t ReadNumber(const char *text) {
    if (!text) return 0;
    return static_cast<int32_t>(std::strtoll(text, nullptr, 10));
}

// A policy switch: off when absent or beginning with the five characters
// "FALSE" (exact case), on for any other value.
inline int32_t ReadFlag(const char *text) {
    if (!text) return 0;
    return std::strncmp(text, "FALSE", 5) == 0 ? 0 : 1;
}

// The appliance's own policy entry below a base DN.
inline constexpr const char *kVexoPolicyRdn = "cn=vexopwpolicy,cn=vexoconf";

}  // namespace vexo::passwd
