// VEXOLDAPConfigGet: the joined domain's directory-client settings.
#include <string>

#include "kelbc_error.h"
#include "sdk_sssd_conf.h"
#include "vexosdk_config.h"

// Looks up one key for the joined domain and copies its value out. SssdJoinedValue answers below 0
// with a negated core error, 0 for an unset key and above 0 for a found one; the early terminator
// makes unset read as "".
extern "C" int VEXOLDAPConfigGet(const char *szKey, char *szValue, size_t cbValue) {
    if (!szKey || !*szKey || !szValue || cbValue == 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    szValue[0] = '\0';
    try {
        std::string value;
        int rc = vexosdk::SssdJoinedValue(szKey, &value);
        if (rc < 0) {
            KELBC_ERR_SET(-rc);
            return -1;
        }
        if (rc == 0) return 0;
        if (!vexosdk::CopyOut(value, szValue, cbValue)) {
            KELBC_ERR_SET(KELBC_ERR_ARG);
            return -1;
        }
        return 1;
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}
