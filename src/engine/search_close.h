// Ending a search: reaps ldapsearch, maps its status, removes its files.
#pragma once

#include "vexoldap.h"

namespace vexo {

// 0 after success or when no process ran, -1 after a failure (signal or
// non-zero exit status, which becomes nExitStatus and the library error).
// The error and password files are removed whatever the outcome.
int SearchClose(VEXOLDAP_RESULT *pResult);

}  // namespace vexo
