// The "mail" attribute of the host's own entry.
#include "engine/ldap_ldif.h"
#include "engine/ldap_modify.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "passwd/ldif_apply.h"
#include "vexoldap.h"

namespace {

// The "mail" of the host's own entry (szBindDN) replaced; a failure is logged.
int MailSet(const VEXOLDAP_HOST *pHost, const char *szMail) {
    int ret = -1;
    VEXOLDAP_LDIF ldif;
    if (vexo::LdifInit(&ldif, NULL) == 0) {
        if (vexo::LdifTargetDN(&ldif, pHost->szBindDN) == 0) {
            vexo::LdifChangeType(&ldif, "modify");
            vexo::LdifAttrReplace(&ldif, "mail", "%s", szMail);
            vexo::LdifClose(&ldif);
            ret = vexo::Modify(pHost, &ldif, 0);
        } else {
            vexo::passwd::AbandonLdif(&ldif);
        }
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
