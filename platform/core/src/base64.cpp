// Base64 on OpenSSL's block codec.
#include "kelbc_base64.h"
#include "kelbc_error.h"
#include "kelbc_fault.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int KELBCBase64Decode(const char *szText, size_t cbText, unsigned char *pBuf, size_t *pcbBuf) {
    if (!szText || !pBuf || !pcbBuf || *pcbBuf < cbText + 1) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return 0;
    }
    // Drop white space (folded or wrapped text) before decoding; most texts
    // have none and are decoded in place.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view clean(szText, cbText);
    std::string copy;
    for (size_t i = 0; i < cbText; ++i) {
        if (!isSpace(szText[i])) continue;
        try {
            copy.reserve(cbText);
            for (size_t j = 0; j < cbText; ++j) {
                if (!isSpace(szText[j])) copy.push_back(szText[j]);
            }
        } catch (...) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return 0;
        }
        clean = copy;
        break;
    }
    // Padding may only end the text, one or two "=" in its last quartet:
    // OpenSSL's block decoder reads "=" elsewhere as zero bits and would
    // return bytes nobody encoded.
    size_t firstPad = clean.find('=');
    bool badPad = firstPad != std::string_view::npos &&
                  (clean.size() - firstPad > 2 || clean.find_first_not_of('=', firstPad) != std::string_view::npos);
    // Only the alphabet and that padding: OpenSSL's block decoder drops
    // trailing characters it reads as the end of a PEM block ("-") and
    // would decode "QUJD----" as "ABC".
    auto isAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    bool badChar = false;
    for (char c : clean) badChar |= !isAlphabet(c);
    if (clean.size() % 4 != 0 || badPad || badChar) {
        KELBC_ERR_SET(KELBC_ERR_READ);
        return 0;
    }
    if (clean.empty()) {
        *pcbBuf = 0;
        return 1;
    }
    int n =
        EVP_DecodeBlock(pBuf, reinterpret_cast<const unsigned char *>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) {
        KELBC_ERR_SET(KELBC_ERR_READ);
        return 0;
    }
    // EVP_DecodeBlock counts the padding as zero bytes; take them off.
    size_t pad = 0;
    if (clean[clean.size() - 1] == '=') ++pad;
    if (clean[clean.size() - 2] == '=') ++pad;
    size_t len = static_cast<size_t>(n) - pad;
    pBuf[len] = 0;
    *pcbBuf = len;
    return 1;
}

extern "C" char *KELBCBase64SzEncodeOneLine(const void *p, size_t cb) {
    if (!p && cb) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return nullptr;
    }
    if (cb > 0x5fffffff) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return nullptr;
    }
    size_t out = 4 * ((cb + 2) / 3) + 1;
    auto *sz = KELBCFaultHit(KELBC_FAULT_ALLOC) ? nullptr : static_cast<char *>(std::malloc(out));
    if (!sz) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(sz), static_cast<const unsigned char *>(p), static_cast<int>(cb));
    return sz;
}
