// Argument checks whose logged condition is the source text exactly as
// written: the condition is turned into text before any macro in it (NULL)
// is expanded.
#pragma once

#include "foundation/vexo_arg.h"

#define PASSWD_CHECK(cond) VEXO_CHECK_TEXT_RET(cond, #cond, -1)
