/*
 * libvexocore: child processes, never through a shell.
 *
 * Children are started with posix_spawn. They inherit the environment; their
 * standard input is /dev/null unless a pipe to it is asked for (mode "w"),
 * their standard output is a pipe (mode "r") or inherited; standard error is
 * inherited. Every other descriptor is closed in the child.
 */
#ifndef KELBC_PROC_H
#define KELBC_PROC_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs szPath with up to four arguments (the list ends at the first NULL; the
 * last parameter must be NULL), waits, returns the exit status, -1 when it
 * cannot run or was killed by a signal. */
int KELBCExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3, const char *szArg4,
              const char *szEnd);
/* Starts szPath with the arguments that follow (ending with NULL; argv[0] is
 * szPath). Mode "r": the stream reads the child's standard output; mode "w":
 * the stream writes the child's standard input. NULL on failure (core 0x0900). */
FILE *KELBCPopen(const char *szPath, const char *szMode, ...);
/* As KELBCPopen with a NULL-terminated vector whose first entry is the path. */
FILE *KELBCPopenv(const char *szPath, const char *szMode, char *const rgszArgv[]);
/* Closes the stream, waits for its child (retrying on EINTR) and returns the
 * wait status: low seven bits the signal, bits 8 to 15 the exit status.
 * -1 for a stream not made by KELBCPopen/KELBCPopenv. */
int KELBCPclose(FILE *pStream);

#ifdef __cplusplus
}
#endif
#endif
