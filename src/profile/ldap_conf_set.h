// The configuration editors' C++ side that other subsystems call directly.
#pragma once

#include <cstddef>

namespace vexo {

// The SSSD section of the joined domain ("domain/NAME", 1), or the template's
// placeholder section when no domain is joined (0); -1 when the domain name
// cannot be read.
int SSSDDomainSectionGet(char *szSection, size_t cbSection);

}  // namespace vexo
