// Private to the SDK: reading the joined domain's settings from SSSD's
// main configuration (see vexosdk_config.h for the format).
#pragma once

#include <cstddef>
#include <string>

#define VEXOSDK_HIDDEN __attribute__((visibility("hidden")))

namespace vexosdk {

// The joined domain (first name of "[sssd] domains") into *pDomain, "" when
// none. 0, or a core error code (0x0900 cannot open, 0x0A00 cannot read).
VEXOSDK_HIDDEN int SssdJoinedDomain(std::string *pDomain);

// The value of szKey in the joined domain's section. 1 found, 0 not set,
// or minus a core error code.
VEXOSDK_HIDDEN int SssdJoinedValue(const char *szKey, std::string *pValue);

// Copies value with its terminator into the buffer; false when it does not fit.
VEXOSDK_HIDDEN bool CopyOut(const std::string &value, char *szBuf, size_t cbBuf);

}  // namespace vexosdk
