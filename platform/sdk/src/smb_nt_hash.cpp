// NT hash: MD4 over the UTF-16LE form of the password, through OpenSSL's
// legacy provider in a private library context.
#include "vexosdk_smbhash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "kelbc_error.h"

namespace {

// The MD4 implementation, fetched once from a library context that holds
// only the legacy provider.
const EVP_MD *Md4() {
    // The lambda runs once even with concurrent first callers. If loading fails, md stays null for
    // the rest of the process, and each later call fails as well.
    static std::once_flag once;
    static EVP_MD *md = nullptr;
    std::call_once(once, [] {
        OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
        if (!ctx) return;
        // The private context keeps the legacy algorithms out of the default context that other
        // OpenSSL users in the process share.
        if (!OSSL_PROVIDER_load(ctx, "legacy")) {
            OSSL_LIB_CTX_free(ctx);
            return;
        }
        md = EVP_MD_fetch(ctx, "MD4", nullptr);
        // The context lives as long as the process: md refers to it.
    });
    return md;
}

// Appends the UTF-16LE form of UTF-8 text; false for malformed UTF-8.
bool Utf8ToUtf16Le(std::string_view in, std::vector<unsigned char> &out) {
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t len;
        // The leading byte gives the sequence length and the top bits of the code point; a stray
        // continuation byte such as 0x80 matches none of the patterns and is refused.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // input is not read past.
        if (i + len > in.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by len. It refuses overlong forms:
        // C0 80 decodes to 0, below the 0x80 needed for two bytes.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        auto put = [&out](uint32_t u) {
            out.push_back(static_cast<unsigned char>(u & 0xFF));
            out.push_back(static_cast<unsigned char>(u >> 8));
        };
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600
            // here, which gives D83D and DE00, stored as the bytes 3D D8 00 DE.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return true;
}

// Holds a reference, so it must be declared after the vector: destroyed first, it clears the
// contents while the storage still exists, on error returns and exceptions too.
struct Wipe {
    std::vector<unsigned char> &v;
    ~Wipe() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

}  // namespace

extern "C" int VEXOUserSmbNtEncrypt(const char *szPassword, char *szHash, size_t cbHash) {
    if (!szPassword || !szHash || cbHash < 33) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    try {
        std::vector<unsigned char> utf16;
        Wipe wipe{utf16};
        const size_t n = std::strlen(szPassword);
        // UTF-16 needs at most two bytes for each UTF-8 byte, so the vector does not reallocate
        // while it is filled. A reallocation would release an older copy of the password without
        // wiping it.
        utf16.reserve(2 * n + 2);
        if (!Utf8ToUtf16Le(std::string_view(szPassword, n), utf16)) {
            KELBC_ERR_SET(KELBC_ERR_ARG);
            return -1;
        }
        const EVP_MD *md = Md4();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int cb = 0;
        if (!md || !EVP_Digest(utf16.data(), utf16.size(), digest, &cb, md, nullptr) || cb != 16) {
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return -1;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < 16; ++i) {
            // High half first: the byte 0x8F becomes "8F". The 16 bytes fill 32 characters, which
            // with the terminator explains the minimum buffer size of 33.
            szHash[2 * i] = kHex[digest[i] >> 4];
            szHash[2 * i + 1] = kHex[digest[i] & 0x0F];
        }
        szHash[32] = '\0';
        OPENSSL_cleanse(digest, sizeof digest);
        return 0;
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}
