// RFC 4515 escaping of filter assertion values.
#include "internal/filter_escape.h"

#include <cstddef>
#include <cstdint>

namespace vexo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Taking c as unsigned keeps both indexes within 0 to 15: '*' (0x2A) gives digits 2 and 10,
// written as \2a.
void AppendHex(std::string &out, unsigned char c) {
    out.push_back('\\');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the bytes
// there do not form one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // Only the second byte ever has a narrowed range; later bytes may be anything from 0x80 to
    // 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before s[i + 1] is read: a sequence cut off by the end of the value counts as
    // malformed.
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (!IsContinuation(static_cast<unsigned char>(s[i + k]))) return 0;
    }
    return len;
}

}  // namespace

void AppendEscapedFilterValue(std::string &out, std::string_view value) {
    // A lower bound only, since each escaped byte grows to three.
    out.reserve(out.size() + value.size());
    size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            if (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c == 0x7F) {
                AppendHex(out, c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const size_t len = Utf8SequenceLength(value, i);
        if (len == 0) {
            // Just one byte is consumed, so the next is judged afresh and a bad lead byte cannot
            // hide a parenthesis: E2 28 A1 becomes \e2\28\a1.
            AppendHex(out, c);
            ++i;
        } else {
            out.append(value.substr(i, len));
            i += len;
        }
    }
}

std::string EscapeFilterValue(std::string_view value) {
    std::string out;
    AppendEscapedFilterValue(out, value);
    return out;
}

std::string EqualityFilter(std::string_view attr, std::string_view value) {
    std::string out;
    // The 3 covers both parentheses and the equals sign.
    out.reserve(attr.size() + value.size() + 3);
    out.push_back('(');
    // attr is copied as it stands; only value is escaped.
    out.append(attr);
    out.push_back('=');
    AppendEscapedFilterValue(out, value);
    out.push_back(')');
    return out;
}

}  // namespace vexo
