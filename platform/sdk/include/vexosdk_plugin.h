/*
 * libvexosdk: directory-service plug-ins.
 *
 * Plug-ins of a type ("dirsvs") are the executable files directly inside
 * SDK_PLUGIN_DIR "/<type>/" (names beginning with "." are skipped). An action
 * runs every one of them in name order (byte-wise), one after the other,
 * each waited for, without a shell, with argv[0] its path, standard input on
 * /dev/null, every descriptor above 2 closed, and the caller's environment
 * plus:
 *   PLUGIN_TYPE        the type
 *   PLUGIN_ACTION      the action name ("dirsvs_join", "dirsvs_leave", ...)
 *   PLUGIN_PHASE       "before" (PLUGIN_PHASE_BEFORE) or "after" (PLUGIN_PHASE_AFTER)
 *   PLUGIN_ARG_<NAME>  every argument set on the handle, in the order first set
 * (variables of the caller's environment beginning with "PLUGIN_" are not
 * passed on). A missing plug-in directory means there are no plug-ins.
 *
 * A disabled handle runs nothing: the action is not announced. Every call
 * accepts a NULL handle and then does nothing (returning -1 without touching
 * the core error, except KELBPluginExit). Names are words of letters,
 * digits and "_"; argument values must not hold a line break.
 */
#ifndef VEXOSDK_PLUGIN_H
#define VEXOSDK_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

#define SDK_PLUGIN_DIR "/usr/vexo/plugin"

#define PLUGIN_PHASE_BEFORE 4
#define PLUGIN_PHASE_AFTER 5

typedef struct KELB_PLUGIN KELB_PLUGIN;

/* Makes a handle for action szAction of plug-in type szType into *ppHandle.
 * 0, or below 0 (core 0x0D00 bad names, 0x0200 memory; *ppHandle NULL). */
int KELBPluginSDKInit(const char *szType, const char *szAction, KELB_PLUGIN **ppHandle);

/* Sets argument szName to szValue (replacing an earlier value). 0, or -1. */
int KELBPluginSetArg(KELB_PLUGIN *pHandle, const char *szName, const char *szValue);
/* Sets argument szName to nValue in decimal. 0, or -1. */
int KELBPluginSetArgByInt(KELB_PLUGIN *pHandle, const char *szName, int nValue);

/* Runs the plug-ins for phase nPhase. 0 when every plug-in ran and exited 0
 * (or none ran: no plug-ins, disabled handle); -1 when one could not run or
 * failed (the others still run; core error 0xD200), or for a bad phase. */
int KELBPluginAction(int nPhase, KELB_PLUGIN *pHandle);

/* Disables the handle: later actions run nothing. 0, or -1 for NULL. */
int KELBPluginDisable(KELB_PLUGIN *pHandle);

/* Releases the handle; NULL is accepted. */
void KELBPluginExit(KELB_PLUGIN *pHandle);

#ifdef __cplusplus
}
#endif
#endif
