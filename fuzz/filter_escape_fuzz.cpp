// Filter value escaping on arbitrary bytes, with OpenLDAP's own escaping
// (ldap_bv2escaped_filter_value) as the oracle and OpenLDAP's filter parser
// as the judge: a filter built around an escaped value always has the
// structure it was built with and asserts exactly the original bytes.
//
//   - the escaped text holds no NUL, "*", "(" or ")", only complete "\XX"
//     escapes, is valid UTF-8 and unescapes to the value;
//   - "(cn=<escaped>)" parses as one equality test of "cn" with the value;
//   - the browser's filter forms ("(&(objectClass=posixGroup)(cn=...))",
//     cut to the filter buffer like the browser cuts them) encode to exactly
//     the same BER as the same forms made with libldap's escaping, or, when
//     the cut broke the filter, do not parse at all.
#include <lber.h>
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "browser/browser_util.h"
#include "internal/filter_escape.h"

extern "C" void syslog(int, const char *, ...) {}
extern "C" void __syslog_chk(int, int, const char *, ...) {}

namespace {

void Check(bool cond, const char *what) {
    if (!cond) {
        std::fprintf(stderr, "filter_escape_fuzz: %s\n", what);
        std::abort();
    }
}

LDAP *Handle() {
    static LDAP *ld = [] {
        LDAP *h = nullptr;
        Check(ldap_initialize(&h, nullptr) == LDAP_SUCCESS && h, "ldap_initialize");
        return h;
    }();
    return ld;
}

// BER encoding of a filter by libldap's parser; false when it refuses it.
bool Encode(const std::string &filter, std::string *ber) {
    struct berval bv = {0, nullptr};
    std::string copy = filter;
    if (ldap_create_assertion_control_value(Handle(), copy.data(), &bv) != LDAP_SUCCESS) return false;
    ber->assign(bv.bv_val, bv.bv_len);
    ber_memfree(bv.bv_val);
    return true;
}

std::string Oracle(std::string_view value) {
    struct berval in;
    in.bv_len = value.size();
    in.bv_val = const_cast<char *>(value.data());
    struct berval out = {0, nullptr};
    Check(ldap_bv2escaped_filter_value(&in, &out) == 0, "oracle escapes");
    std::string s(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    return s;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view s, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out->push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80                   ? 1
                     : (c >= 0xC2 && c <= 0xDF) ? 2
                     : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4
                                                : 0;
        if (len == 0 || i + len > s.size()) return false;
        unsigned char c1 = len > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (len > 1) {
            unsigned char lo = 0x80, hi = 0xBF;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
            if (c1 < lo || c1 > hi) return false;
            for (size_t k = 2; k < len; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// One equality test "(attr=value)" with the assertion value exactly value.
void CheckEquality(const std::string &ber, std::string_view attr, std::string_view value) {
    struct berval bv;
    bv.bv_len = ber.size();
    bv.bv_val = const_cast<char *>(ber.data());
    BerElement *be = ber_init(&bv);
    Check(be != nullptr, "ber_init");
    ber_len_t len = 0;
    Check(ber_peek_tag(be, &len) == LDAP_FILTER_EQUALITY, "an equality test");
    struct berval a = {0, nullptr}, v = {0, nullptr};
    Check(ber_scanf(be, "{mm}", &a, &v) != LBER_ERROR, "attribute and value");
    Check(std::string_view(a.bv_val, a.bv_len) == attr, "the attribute");
    Check(std::string_view(v.bv_val, v.bv_len) == value, "the value, byte for byte");
    ber_len_t rest = 0;
    Check(ber_peek_tag(be, &rest) == LBER_DEFAULT, "nothing after the test");
    ber_free(be, 1);
}

// A browser filter form, cut as the browser cuts it, against the same form
// made with the oracle (never cut: it is the intended filter).
void CheckForm(const std::string &head, const std::string &attr, std::string_view value) {
    std::string ours = vexo::CutFilter(head + vexo::EqualityFilter(attr, value) + ")");
    std::string intended = head + "(" + attr + "=" + Oracle(value) + "))";
    std::string berOurs, berIntended;
    Check(Encode(intended, &berIntended), "the intended filter parses");
    if (!Encode(ours, &berOurs)) {
        Check(ours.size() == vexo::kFilterBufferSize - 1, "only a cut filter can fail to parse");
        return;
    }
    Check(berOurs == berIntended, "same structure and values as the intended filter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view value(reinterpret_cast<const char *>(data), size);
    const std::string ours = vexo::EscapeFilterValue(value);

    Check(ours.find_first_of(std::string_view("*()\0", 4)) == std::string::npos, "no NUL, * or parenthesis left");
    Check(ValidUtf8(ours), "valid UTF-8");
    std::string back;
    Check(Unescape(ours, &back), "only complete escapes");
    Check(back == value, "unescapes to the value");
    std::string oracleBack;
    Check(Unescape(Oracle(value), &oracleBack) && oracleBack == value, "the oracle agrees on the value");

    std::string ber;
    Check(Encode("(cn=" + ours + ")", &ber), "an escaped value always parses");
    CheckEquality(ber, "cn", value);
    std::string berOracle;
    Check(Encode("(cn=" + Oracle(value) + ")", &berOracle) && berOracle == ber, "same encoding as with the oracle");

    CheckForm("(&(objectClass=posixGroup)", "cn", value);
    CheckForm("(&(objectClass=posixAccount)", "uid", value);
    return 0;
}
