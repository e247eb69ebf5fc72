// The Samba hashes and the shadow change date of the host's own entry,
// rewritten for a new password: all four for the exported call, and for a
// whole change only those the entry's classes hold.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/crypto.h>

#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/unique_fd.h"
#include "passwd/ldif_apply.h"
#include "passwd/passwd_calls.h"
#include "passwd/passwd_pending.h"
#include "vexoldap.h"
#include "vexosdk_smbhash.h"

namespace {

// Writes the replacements of the parts asked for and applies them; 0 or -1.
int UpdateSamba(const VEXOLDAP_HOST *pHost, const char *szClearPass, const vexo::passwd::Parts &parts, time_t now) {
    // The change holds a password-equivalent hash: it is written to an
    // anonymous memory file that ldapmodify reads as an inherited
    // descriptor, so no file of it exists on disk at any time, not even
    // when debug keeps other LDIF files for inspection.
    VEXOLDAP_LDIF ldif;
    vexo::UniqueFd text;
    if (vexo::LdifInitAnonymous(&ldif, &text) < 0) return -1;
    if (vexo::LdifTargetDN(&ldif, pHost->szBindDN) < 0) {
        vexo::passwd::AbandonLdif(&ldif);
        return -1;
    }
    vexo::LdifChangeType(&ldif, "modify");

    char szNtHash[33];
    std::memset(szNtHash, 0, sizeof szNtHash);
    if (parts.samba &&
        (VEXOUserSmbNtEncrypt(szClearPass, szNtHash, sizeof szNtHash) != 0 || std::strlen(szNtHash) != 32)) {
        vexo::passwd::AbandonLdif(&ldif);
        OPENSSL_cleanse(szNtHash, sizeof szNtHash);
        return -1;
    }
    if (parts.shadow) vexo::LdifAttrReplace(&ldif, "shadowLastChange", "%lu", static_cast<unsigned long>(now / 86400));
    if (parts.samba) {
        vexo::LdifAttrReplace(&ldif, "sambaNTPassword", "%s", szNtHash);
        vexo::LdifAttrReplace(&ldif, "sambaLMPassword", "%s", "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
        vexo::LdifAttrReplace(&ldif, "sambaPwdLastSet", "%lu", static_cast<unsigned long>(now));
    }
    OPENSSL_cleanse(szNtHash, sizeof szNtHash);

    const int ret = vexo::ModifyFd(pHost, &ldif, text.get(), 0);
    vexo::passwd::AbandonLdif(&ldif);  // the stream, when the seal failed before closing it
    return ret < 0 ? -1 : 0;
}

}  // namespace

vexo::SambaOutcome vexo::SambaPasswd(const VEXOLDAP_HOST *pHost, const char *szClearPass) {
    return SambaPasswdParts(pHost, szClearPass, vexo::passwd::Parts{true, true}, std::time(nullptr));
}

vexo::SambaOutcome vexo::SambaPasswdParts(const VEXOLDAP_HOST *pHost, const char *szClearPass,
                                          const vexo::passwd::Parts &parts, time_t when) {
    SambaOutcome outcome;
    if (!parts.Any()) {
        outcome.rc = 0;
        return outcome;
    }
    const unsigned stores = vexo::LibraryErrorStores();
    if (UpdateSamba(pHost, szClearPass, parts, when) < 0) {
        VEXO_LOG_ERR("%s:%d Failed update [%s]'s samba information [0x%04X %s:%d]",
                     pHost->szBindDN ? pHost->szBindDN : "", VEXO_CORE_ERR_ARGS);
        if (vexo::LibraryErrorStores() != stores) outcome.error = vexo::ErrGet();
        return outcome;
    }
    outcome.rc = 0;
    return outcome;
}

extern "C" VEXOLDAP_API int VEXOLDAPSambaPasswd(const VEXOLDAP_HOST *pHost, const char *szClearPass) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != szClearPass);
    return vexo::NoThrow(-1, [&] { return vexo::SambaPasswd(pHost, szClearPass).rc; });
}
