// JSON values and their text.
#include "json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexocli {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 when it is not one.
size_t Utf8Length(const std::string &s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms, so the range
    // check at the end needs no case for n == 2.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is rejected before its continuation bytes are
    // read.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF pass the bit tests above and are caught
    // here: E0 80 AF decodes to 0x2F, below 0x800, and is refused.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string JsonQuote(const std::string &s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = Utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

Json Json::Bool(bool b) {
    Json j;
    j.kind_ = kBool;
    j.bool_ = b;
    return j;
}

Json Json::Number(int64_t n) {
    Json j;
    j.kind_ = kNumber;
    j.number_ = n;
    return j;
}

Json Json::String(const std::string &s) {
    Json j;
    j.kind_ = kString;
    j.string_ = s;
    return j;
}

Json Json::StringOrNull(const char *s) { return s ? String(s) : Null(); }

Json Json::NumberOrNull(const char *s) {
    if (!s || !*s) return Null();
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would turn
    // a good number into null.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    // The end pointer must reach the terminator, so "12a" and "-" give null, while "-5" gives -5.
    if (errno != 0 || *end != '\0' || end == s || *s == ' ' || *s == '+') return Null();
    return Number(v);
}

Json Json::IdOrNull(const char *s) {
    if (!s || !*s) return Null();
    unsigned long long v = 0;
    for (const char *p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return Null();
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
        // Testing after each digit keeps v at or below 4294967294 before the next multiplication,
        // so the product stays under 42949672950 and cannot wrap however long the input is.
        // Leading zeros are accepted: "007" gives 7.
        if (v >= 4294967295ull) return Null();
    }
    return Number(static_cast<long long>(v));
}

Json Json::Array() {
    Json j;
    j.kind_ = kArray;
    return j;
}

Json Json::Object() {
    Json j;
    j.kind_ = kObject;
    return j;
}

Json Json::StringArray(const std::vector<std::string> &items) {
    Json j = Array();
    for (const std::string &s : items) j.Push(String(s));
    return j;
}

// keys_[i] names items_[i], so both vectors must grow together. An existing key is not looked up:
// setting a name twice writes both members.
Json &Json::Set(const std::string &key, Json value) {
    keys_.push_back(key);
    items_.push_back(std::move(value));
    return *this;
}

Json &Json::Push(Json value) {
    items_.push_back(std::move(value));
    return *this;
}

// Recurses through nested values and adds no whitespace: an object with a set to [1,null] becomes
// {"a":[1,null]}.
std::string Json::Dump() const {
    switch (kind_) {
    case kNull:
        return "null";
    case kBool:
        return bool_ ? "true" : "false";
    case kNumber:
        return std::to_string(number_);
    case kString:
        return JsonQuote(string_);
    case kArray: {
        std::string out = "[";
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i) out += ',';
            out += items_[i].Dump();
        }
        return out + "]";
    }
    case kObject: {
        std::string out = "{";
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i) out += ',';
            out += JsonQuote(keys_[i]) + ":" + items_[i].Dump();
        }
        return out + "}";
    }
    }
    return "null";
}

}  // namespace vexocli
