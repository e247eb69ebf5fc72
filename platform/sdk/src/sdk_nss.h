// Private to the SDK: reading a database line of the name-service switch.
#pragma once

#include <string>
#include <vector>

#define VEXOSDK_HIDDEN __attribute__((visibility("hidden")))

namespace vexosdk {

struct NssSources {
    std::string line;                  // the whole line as it stands
    std::string prefix;                // "<database>:" and the blanks before the first source
    std::vector<std::string> sources;  // the sources and actions, in order
};

// The first line of szDatabase in SDK_NSSWITCH_CONF: 1 found, 0 none, -1 failure.
VEXOSDK_HIDDEN int NssLine(const char *szDatabase, NssSources *pOut);

// True when the database's line lists szModule.
VEXOSDK_HIDDEN bool NssHasModule(const char *szDatabase, const char *szModule);

}  // namespace vexosdk
