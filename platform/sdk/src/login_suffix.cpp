// VEXOLDAPLoginSuffixGet: the joined domain's name.
#include <string>

#include "kelbc_error.h"
#include "sdk_sssd_conf.h"
#include "vexosdk_config.h"

// Copies the joined domain's name out as the login suffix. SssdJoinedDomain returns a positive
// core error or 0, so its code is set unchanged; an empty name is no error of its own here and
// goes on to CopyOut.
extern "C" int VEXOLDAPLoginSuffixGet(char *szSuffix, size_t cbSuffix) {
    if (!szSuffix || cbSuffix == 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    szSuffix[0] = '\0';
    try {
        std::string domain;
        if (int rc = vexosdk::SssdJoinedDomain(&domain)) {
            KELBC_ERR_SET(rc);
            return -1;
        }
        if (!vexosdk::CopyOut(domain, szSuffix, cbSuffix)) {
            KELBC_ERR_SET(KELBC_ERR_ARG);
            return -1;
        }
        return 0;
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}
