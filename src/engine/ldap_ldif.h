// The LDIF writer as the library's own code uses it: the work behind the
// VEXOLDAPLdif* functions that the library calls itself. The caller passes a
// record it owns (never NULL); its open file, the names and the values are
// still checked, with the same logged conditions.
#pragma once

#include <cstdarg>

#include "vexoldap.h"

namespace vexo {

int LdifInit(VEXOLDAP_LDIF *pLDIF, const char *szFileName);
int LdifTargetDN(VEXOLDAP_LDIF *pLDIF, const char *szDN);
int LdifChangeType(VEXOLDAP_LDIF *pLDIF, const char *szType);
int LdifSepAttr(VEXOLDAP_LDIF *pLDIF);
int LdifAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) VEXOLDAP_PRINTF(3, 4);
int LdifVAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap)
    VEXOLDAP_PRINTF(3, 0);
int LdifAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) VEXOLDAP_PRINTF(3, 4);
int LdifIsEmpty(const VEXOLDAP_LDIF *pLDIF);
int LdifClose(VEXOLDAP_LDIF *pLDIF);
int LdifUnlink(VEXOLDAP_LDIF *pLDIF);

}  // namespace vexo
