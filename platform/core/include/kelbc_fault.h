/*
 * libvexocore stand-in: fault injection seam for tests.
 *
 * This is a test seam of the stand-in only, not part of the appliance's core
 * library API: the real libvexocore has no such calls, and the directory
 * library never calls them. Tests arm it to make the Nth event of a kind fail
 * inside the stand-in, exactly as a real failure of that kind would:
 *
 *   KELBC_FAULT_ALLOC        a memory allocation of the core (list, list item,
 *                            list growth, hash, hash pair, base64 text): the
 *                            call fails with core error 0x0200;
 *   KELBC_FAULT_LIST_APPEND  an append to a list (KELBCSzListPush, and the
 *                            inserts past the end that append): core 0x0200;
 *   KELBC_FAULT_OPEN         a file opened or created by the file editors
 *                            (reading a file, the temporary file of an atomic
 *                            rewrite, KELBCFileTouch): core 0x0900;
 *   KELBC_FAULT_SPAWN        a child process started (KELBCExec, KELBCPopen,
 *                            KELBCPopenv): core 0x0900.
 *
 * The seam is per thread: arming affects only the calling thread, so tests
 * running in parallel threads do not disturb each other. A kind counts its
 * events from its arming to the next disarming; unarmed, nothing is counted
 * and every event passes.
 *
 *   for (int n = 1;; ++n) {
 *       KELBCFaultArm(KELBC_FAULT_ALLOC, n);    // the nth allocation fails
 *       int rc = code_under_test();
 *       int seen = KELBCFaultCount(KELBC_FAULT_ALLOC);
 *       KELBCFaultDisarm();
 *       if (seen < n) break;                    // ran past its last allocation
 *       ... rc must be -1 with the right core error, nothing left behind ...
 *   }
 */
#ifndef KELBC_FAULT_H
#define KELBC_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

#define KELBC_FAULT_ALLOC 0
#define KELBC_FAULT_LIST_APPEND 1
#define KELBC_FAULT_OPEN 2
#define KELBC_FAULT_SPAWN 3
#define KELBC_FAULT_KINDS 4

/* Starts counting nKind's events in this thread from 0; the nNth event from
 * now (1 = the next) fails, and only that one. nNth 0 only counts. */
void KELBCFaultArm(int nKind, int nNth);
/* Clears every kind's arming and count in this thread. */
void KELBCFaultDisarm(void);
/* Events of nKind in this thread since it was last armed or disarmed. */
int KELBCFaultCount(int nKind);
/* Called by the stand-in at each event of nKind: counts it and returns
 * non-zero when this one is to fail. */
int KELBCFaultHit(int nKind);

#ifdef __cplusplus
}
#endif
#endif
