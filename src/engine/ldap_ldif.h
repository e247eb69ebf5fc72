// The LDIF writer as the library's own code uses it: the work behind the
// VEXOLDAPLdif* functions that the library calls itself. The caller passes a
// record it owns (never NULL); its open file, the names and the values are
// still checked, with the same logged conditions.
#pragma once

#include <cstdarg>
#include <string>

#include "internal/unique_fd.h"
#include "vexoldap.h"

namespace vexo {

int LdifInit(VEXOLDAP_LDIF *pLDIF, const char *szFileName);
// Opens the record on an anonymous memory file instead of a named one, for a
// change that holds a secret: no name on any file system, so nothing of it
// outlives this process, whatever happens to it. *pText receives the file
// (owner-only, close-on-exec); the record writes through a copy of it and
// keeps no file name. 0, or -1 (core error 0x0900) with nothing open.
int LdifInitAnonymous(VEXOLDAP_LDIF *pLDIF, UniqueFd *pText);
// Closes the record's stream and makes text (from LdifInitAnonymous) a
// sealed file read from its start, as a tool reads "/dev/fd/N". 0 or -1.
int LdifSealAnonymous(VEXOLDAP_LDIF *pLDIF, int text);
int LdifTargetDN(VEXOLDAP_LDIF *pLDIF, const char *szDN);
int LdifChangeType(VEXOLDAP_LDIF *pLDIF, const char *szType);
int LdifSepAttr(VEXOLDAP_LDIF *pLDIF);
int LdifAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) VEXOLDAP_PRINTF(3, 4);
int LdifVAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap) VEXOLDAP_PRINTF(3, 0);
int LdifAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) VEXOLDAP_PRINTF(3, 4);
int LdifIsEmpty(const VEXOLDAP_LDIF *pLDIF);
// Flushes and closes the stream. When any of the text did not reach the file
// (a full file system), the file is emptied and -1 returned (core error
// 0x0900): a part of a change is never left for anyone to apply.
int LdifClose(VEXOLDAP_LDIF *pLDIF);
// Whether the closed file fd of the record holds its whole text as far as
// can be told: the library's own regular file, not empty when lines were
// written, ending with a whole line. *pWhy says what is wrong.
bool LdifComplete(const VEXOLDAP_LDIF *pLDIF, int fd, std::string *pWhy);
// Keeps a copy of the sealed anonymous text fd under a generated name
// ("/tmp/<pid>_<n>.ldif", owner-only, exclusive) for inspection with debug
// on, and logs its name. Failures are logged and change nothing else.
void LdifKeepCopy(int fd) noexcept;
int LdifUnlink(VEXOLDAP_LDIF *pLDIF);

}  // namespace vexo
