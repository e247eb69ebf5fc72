// The "mail" attribute of the host's own entry.
#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "passwd/ldif_apply.h"
#include "vexoldap.h"

namespace {

// The "mail" of the host's own entry (szBindDN) replaced; a failure is logged.
// The change is an anonymous file handed to ldapmodify as a descriptor: it
// needs no room in /tmp, and what the tool reads is checked whole first.
int MailSet(const VEXOLDAP_HOST *pHost, const char *szMail) {
    int ret = -1;
    VEXOLDAP_LDIF ldif;
    vexo::UniqueFd text;
    if (vexo::LdifInitAnonymous(&ldif, &text) == 0) {
        if (vexo::LdifTargetDN(&ldif, pHost->szBindDN) == 0 && vexo::LdifChangeType(&ldif, "modify") == 0 &&
            vexo::LdifAttrReplace(&ldif, "mail", "%s", szMail) == 0) {
            ret = vexo::ModifyAnonymous(pHost, &ldif, text.get(), 0);
        }
        vexo::passwd::AbandonLdif(&ldif);  // the stream, when the change was not handed over
    }
    if (ret < 0) {
        VEXO_LOG_ERR("%s:%d Failed update [%s]'s Mail information [0x%04X %s:%d]",
                     pHost->szBindDN ? pHost->szBindDN : "", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPSetMail(const VEXOLDAP_HOST *pHost, const char *szMail) {
    VEXO_CHECK(((void *)0) != pHost);
    VEXO_CHECK(NULL != szMail);
    return vexo::NoThrow(-1, [&] { return MailSet(pHost, szMail); });
}
