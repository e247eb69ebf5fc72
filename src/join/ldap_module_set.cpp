// The name-service switch modules of the directory client.
#include "foundation/vexo_log.h"
#include "kelbc_error.h"
#include "vexoldap.h"
#include "vexosdk_join.h"

namespace {

// Switches module for "passwd", "shadow" and "group", stopping at the first failure.
int NssModuleSet(const char *szModule, int blOn) {
    const char *databases[] = {"passwd", "shadow", "group"};
    for (const char *db : databases) {
        if (VEXOLDAPNssSet(db, szModule, blOn) < 0) {
            VEXO_LOG_ERR("%s:%d failed to %s nss_%s [0x%04X %s:%d]", blOn ? "enable" : "disable", szModule,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPModuleSet(int blOn) {
    if (blOn) NssModuleSet("winbind", 0);
    return NssModuleSet("sss", blOn ? 1 : 0);
}
