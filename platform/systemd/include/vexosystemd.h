/*
 * libvexosystemd: the appliance's system services.
 *
 * Every call runs the service manager's tool "/usr/bin/systemctl" (without a
 * shell, standard input on /dev/null, output inherited) with one verb and
 * the unit name, and waits for it. Success is an exit status of 0; a tool that is
 * absent, cannot be started, dies of a signal or exits non-zero counts as
 * failure. Unit names are limited to letters, digits and "@._-" and must not
 * begin with "-" (so no name can pass as an option); any other name is
 * refused without running anything (core error 0x0D00). A failure records
 * core error 0xD200.
 *
 * No call waits without bound: a tool that has not ended when the call's
 * deadline (VEXOCSystemdTimeoutSet, by default VEXOC_SYSTEMD_TIMEOUT_DEFAULT
 * seconds) passes is killed together with its process group, and the call
 * fails (core error 0xD200). The tool runs in a process group of its own.
 */
#ifndef VEXOSYSTEMD_H
#define VEXOSYSTEMD_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXOC_SYSTEMCTL "/usr/bin/systemctl"
/* Seconds a call waits for the tool unless VEXOCSystemdTimeoutSet says otherwise
 * (the service manager's own default start timeout). */
#define VEXOC_SYSTEMD_TIMEOUT_DEFAULT 90

/* The deadline of every later call of the process, in seconds; 0 restores
 * the default. 0, or -1 for a negative value (core error 0x0D00). */
int VEXOCSystemdTimeoutSet(int nSeconds);

/* "systemctl enable <unit>": start at boot. */
bool VEXOCSystemdEnable(const char *szUnit);
/* "systemctl disable <unit>". */
bool VEXOCSystemdDisable(const char *szUnit);
/* "systemctl start <unit>". */
bool VEXOCSystemdStart(const char *szUnit);
/* "systemctl stop <unit>". */
bool VEXOCSystemdStop(const char *szUnit);
/* "systemctl restart <unit>". */
bool VEXOCSystemdRestart(const char *szUnit);
/* "systemctl try-restart <unit>": restarts the unit only when it runs. */
bool VEXOCSystemdTryRestart(const char *szUnit);
/* "systemctl is-active --quiet <unit>": true while the unit runs. */
bool VEXOCSystemdIsActive(const char *szUnit);
/* "systemctl is-enabled --quiet <unit>": true while the unit starts at boot. */
bool VEXOCSystemdIsEnabled(const char *szUnit);

#ifdef __cplusplus
}
#endif
#endif
