// Argument checks of the public functions. A failed check logs
// "Invaild Argument (<condition>)=[0]" with the condition's source text, sets
// the core error 0x0D00 and returns the given value from the caller.
//
// The spelled conditions are a logged contract, not decoration: operators'
// log filters match them, and the argument-check tests assert each line word
// for word ("((void *)0) != pHost", "0 < cbDN", ...). Write a condition the
// way its neighbours are written, and changing one's spelling changes what
// callers see.
#pragma once

#include "foundation/vexo_log.h"

#define VEXO_ARG_FAIL_TEXT(text)                                       \
    do {                                                               \
        VEXO_LOG_ERR("%s:%d Invaild Argument (%s)=[%d]\n", (text), 0); \
        KELBC_ERR_SET(KELBC_ERR_ARG);                                  \
    } while (0)

// Checks cond; on failure reports it with the text `text` and returns ret.
#define VEXO_CHECK_TEXT_RET(cond, text, ret) \
    do {                                     \
        if (!(cond)) {                       \
            VEXO_ARG_FAIL_TEXT(text);        \
            return ret;                      \
        }                                    \
    } while (0)

// Checks cond, reported with its own source text; returns ret on failure.
// (Both stringize their argument directly, before NULL and friends expand.)
#define VEXO_CHECK_RET(cond, ret) VEXO_CHECK_TEXT_RET(cond, #cond, ret)
#define VEXO_CHECK(cond) VEXO_CHECK_TEXT_RET(cond, #cond, -1)
