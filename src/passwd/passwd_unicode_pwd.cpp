// Active Directory's password change: the quoted password in UTF-16LE as
// the value of unicodePwd, base64 in the LDIF, written to an anonymous file
// that ldapmodify reads as an inherited descriptor. A user's own change
// deletes the old value and adds the new one in the same modify (the server
// checks the old one and applies its policy); an administrator's reset
// replaces it. Active Directory takes either only over an encrypted
// connection, so without TLS nothing is sent.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/unique_fd.h"
#include "kelbc_base64.h"
#include "passwd/ldif_apply.h"
#include "passwd/passwd_calls.h"
#include "vexoldap.h"

namespace {

// The password between double quotes in UTF-16LE; false for text that is
// not UTF-8 (such a password could not be the one the user typed).
bool QuotedUtf16le(const char *sz, std::string *out) {
    auto put = [out](unsigned unit) {
        out->push_back(static_cast<char>(unit & 0xFF));
        out->push_back(static_cast<char>(unit >> 8));
    };
    out->clear();
    put('"');
    const auto *p = reinterpret_cast<const unsigned char *>(sz);
    while (*p) {
        unsigned cp;
        int more;
        if (*p < 0x80) {
            cp = *p;
            more = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            more = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            more = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            more = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        static const unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    put('"');
    return true;
}

// The base64 text of the unicodePwd value of sz; "" when it cannot be made.
std::string UnicodePwdValue(const char *sz) {
    std::string raw;
    std::string text;
    if (QuotedUtf16le(sz, &raw)) {
        std::unique_ptr<char, decltype(&std::free)> b64(KELBCBase64SzEncodeOneLine(raw.data(), raw.size()), &std::free);
        if (b64) {
            text = b64.get();
            OPENSSL_cleanse(b64.get(), text.size());
        }
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    return text;
}

struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

int vexo::UnicodePwdChange(const VEXOLDAP_HOST *pHost, const char *szUserDN, const char *szClearPass) {
    if (pHost->nSSLType != LDAP_SSL_LDAPS && pHost->nSSLType != LDAP_SSL_START_TLS) {
        VEXO_LOG_ERR(
            "%s:%d Active Directory takes a new password only over TLS (ldaps or StartTLS); nothing was "
            "sent for %s",
            szUserDN);
        vexo::ErrSet(LDAP_ERR_PASSWD_NEEDS_TLS);
        return -1;
    }
    const bool own = pHost->szBindDN && pHost->szBindPW && std::strcmp(pHost->szBindDN, szUserDN) == 0;
    Wiped oldValue, newValue;
    newValue.text = UnicodePwdValue(szClearPass);
    if (own) oldValue.text = UnicodePwdValue(pHost->szBindPW);
    if (newValue.text.empty() || (own && oldValue.text.empty())) {
        VEXO_LOG_ERR("%s:%d A password that is not UTF-8 text cannot become unicodePwd of %s", szUserDN);
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }

    VEXOLDAP_LDIF ldif;
    vexo::UniqueFd text;
    if (vexo::LdifInitAnonymous(&ldif, &text) < 0) return -1;
    int written = vexo::LdifTargetDN(&ldif, szUserDN);
    if (written == 0) written = vexo::LdifChangeType(&ldif, "modify");
    if (own) {
        if (written == 0) written = vexo::LdifAttr(&ldif, "delete", "%s", "unicodePwd");
        if (written == 0) written = VEXOLDAPLdifAttrBin(&ldif, "unicodePwd", "base64", "%s", oldValue.text.c_str());
        if (written == 0) written = vexo::LdifSepAttr(&ldif);
        if (written == 0) written = vexo::LdifAttr(&ldif, "add", "%s", "unicodePwd");
        if (written == 0) written = VEXOLDAPLdifAttrBin(&ldif, "unicodePwd", "base64", "%s", newValue.text.c_str());
    } else if (written == 0) {
        written = VEXOLDAPLdifAttrBinReplace(&ldif, "unicodePwd", "base64", "%s", newValue.text.c_str());
    }
    if (written != 0) {
        vexo::passwd::AbandonLdif(&ldif);
        return -1;
    }
    const unsigned stores = vexo::LibraryErrorStores();
    const int ret = vexo::ModifyFd(pHost, &ldif, text.get(), 0);
    vexo::passwd::AbandonLdif(&ldif);
    if (ret == 0) return 0;
    // The server's own result (19 quality, 53 unwilling, 13 confidentiality
    // required, 49 wrong old password) and text, as ldapmodify reported it.
    const int result = vexo::LibraryErrorStores() != stores ? vexo::ErrGet() : 0;
    VEXO_LOG_ERR("%s:%d Failed to set password for %s (ret=%d)", szUserDN, result);
    return result > 0 ? result : -1;
}
