// Logging to the system log. Every line starts with the source file's base
// name and line: the formats passed here begin with "%s:%d ", and the macros
// supply __FILE_NAME__ and __LINE__ for them. A module spread over several
// files defines VEXO_LOG_FILE to its one name before including this header,
// so that its lines keep the name log readers know it by.
#pragma once

#ifndef VEXO_LOG_FILE
#define VEXO_LOG_FILE __FILE_NAME__
#endif

#include <syslog.h>

#include "kelbc_error.h"

#define VEXO_LOG(prio, fmt, ...) syslog((prio), fmt, VEXO_LOG_FILE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VEXO_LOG_ERR(fmt, ...) VEXO_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VEXO_LOG_INFO(fmt, ...) VEXO_LOG(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VEXO_LOG_DEBUG(fmt, ...) VEXO_LOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

// The core error as the "[0x%04X %s:%d]" arguments.
#define VEXO_CORE_ERR_ARGS KELBCErrGet(), KELBCErrorGetFile(), KELBCErrorGetLine()
