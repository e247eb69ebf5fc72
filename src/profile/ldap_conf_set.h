// The configuration editors' C++ side that other subsystems call directly.
#pragma once

#include <cstddef>

#include "foundation/status.h"
#include "kelbc_hash.h"

namespace vexo {

// The SSSD section of the joined domain ("domain/NAME", 1), or the template's
// placeholder section when no domain is joined (0); -1 when the domain name
// cannot be read.
int SSSDDomainSectionGet(char *szSection, size_t cbSection);

// The editors behind the exported VEXOLDAPConfSet, VEXOLDAPConfSetOne,
// VEXOLDAPConfSectionSet, VEXOLDAPConfSectionSetOne and
// VEXOLDAPSSSDSectionNameSet: the same arguments, checks (logged as the
// exported calls log them), edits and results; they may throw std::bad_alloc.
int ConfSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove);
int ConfSetOne(const char *szConfFile, const char *szTemplate, const char *szKey, const char *szVal, int blRemove);
int ConfSectionSet(const char *szConfFile, const char *szTemplate, const char *szSection, KELBSzHash *pHash,
                   const char *szFormat, int blDomainSection);
int ConfSectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection, const char *szKey,
                      const char *szVal, const char *szFormat, int blDomainSection);
int SSSDSectionNameSet(const char *szConfFile, const char *szTemplate, const char *szSection, int blRemove);

// The same editors with their outcome as a Status, which the exported calls
// publish; the int forms above publish it in the calling thread themselves.
Status KeyLinesSet(const char *szConfFile, const char *szTemplate, KELBSzHash *pHash, int blRemove);
Status KeyLineSetOne(const char *szConfFile, const char *szTemplate, const char *szKey, const char *szVal,
                     int blRemove);
Status SectionSet(const char *szConfFile, const char *szTemplate, const char *szSection, KELBSzHash *pHash,
                  const char *szFormat, int blDomainSection);
Status SectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection, const char *szKey,
                     const char *szVal, const char *szFormat, int blDomainSection);

}  // namespace vexo
