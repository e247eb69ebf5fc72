/*
 * Builds the escaped copy in one pass over the bytes, where position matters only for '#' and
 * space.
 */
#include "internal/dn_escape.h"

namespace vexo {

std::string EscapeDnValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i) {
        // Unsigned, because where char is signed a UTF-8 byte would be negative, pass the c < 0x20
        // test below and index kHex out of range.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
        case '"':
        case '+':
        case ',':
        case ';':
        case '<':
        case '=':
        case '>':
        case '\\':
            out += '\\';
            out += static_cast<char>(c);
            continue;
        case '#':
            if (i == 0) out += '\\';
            out += '#';
            continue;
        case ' ':
            // One test covers both ends, so a value of a single space gets one backslash, not two.
            if (i == 0 || i + 1 == value.size()) out += '\\';
            out += ' ';
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            // A newline (0x0A) becomes \0A: the high digit is written even when zero.
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vexo
