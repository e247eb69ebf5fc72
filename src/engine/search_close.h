// Ending a search: the session's child ended, its status mapped, the
// result's file names cleared.
#pragma once

#include "vexoldap.h"

namespace vexo {

// 0 after success or when no process ran, -1 after a failure (signal or
// non-zero exit status, which becomes nExitStatus and the library error)
// and for a caller's own stream. The session is gone afterwards (pOutput
// NULL) and the error and password file names are cleared whatever the
// outcome.
int SearchClose(VEXOLDAP_RESULT *pResult);

// Ends the session of pResult without telling its outcome (a search freed
// or given up); pOutput NULL afterwards. A caller's own stream is left to
// the caller.
void SearchDiscard(VEXOLDAP_RESULT *pResult);

}  // namespace vexo
