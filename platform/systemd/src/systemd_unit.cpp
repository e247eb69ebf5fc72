// System services through "systemctl": one verb, one unit, exit status 0 or failure.
#include <cstring>

#include "kelbc_error.h"
#include "kelbc_proc.h"
#include "vexosystemd.h"

namespace {

bool ValidUnit(const char *szUnit) {
    if (!szUnit || !*szUnit || *szUnit == '-' || std::strlen(szUnit) > 255) return false;
    for (const char *p = szUnit; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '@' || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool Run(const char *szVerb, const char *szUnit, const char *szOption = nullptr) {
    if (!ValidUnit(szUnit)) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return false;
    }
    int rc = szOption ? KELBCExec(VEXOC_SYSTEMCTL, szVerb, szOption, szUnit, nullptr, nullptr)
                      : KELBCExec(VEXOC_SYSTEMCTL, szVerb, szUnit, nullptr, nullptr, nullptr);
    if (rc != 0) {
        KELBC_ERR_SET(KELBC_ERR_SERVICE);
        return false;
    }
    return true;
}

}  // namespace

extern "C" bool VEXOCSystemdEnable(const char *szUnit) { return Run("enable", szUnit); }
extern "C" bool VEXOCSystemdDisable(const char *szUnit) { return Run("disable", szUnit); }
extern "C" bool VEXOCSystemdStart(const char *szUnit) { return Run("start", szUnit); }
extern "C" bool VEXOCSystemdStop(const char *szUnit) { return Run("stop", szUnit); }
extern "C" bool VEXOCSystemdRestart(const char *szUnit) { return Run("restart", szUnit); }
extern "C" bool VEXOCSystemdTryRestart(const char *szUnit) { return Run("try-restart", szUnit); }
extern "C" bool VEXOCSystemdIsActive(const char *szUnit) { return Run("is-active", szUnit, "--quiet"); }
extern "C" bool VEXOCSystemdIsEnabled(const char *szUnit) { return Run("is-enabled", szUnit, "--quiet"); }
