/*
 * libvexosdk: Samba's settings.
 *
 * Samba's configuration is SDK_SMB_CONF, an INI file whose section
 * "[global]" holds the server-wide settings; it is edited with the core
 * library's section editor (kelbc_file.h: other sections and comment lines
 * stay byte for byte, the write is atomic). Pair lines are written as
 * "\t<key> = <value>".
 *
 * The advanced record holds server-wide switches kept in the same global
 * section:
 *   blSmb2            "server max protocol": removed (Samba's default, SMB3)
 *                     when set, "NT1" (SMB1 only) when 0. Clear-text password
 *                     logins exist only in SMB1.
 *   blUnixExtensions  "unix extensions": removed (default "yes") when set,
 *                     "no" when 0.
 *
 * Failure is a result below 0 with the core error set (0x0D00 argument,
 * 0x0900 the file cannot be read or written, 0x0700 no Samba configuration
 * with a global section to write to, 0x0B00 Samba's lock is busy).
 */
#ifndef VEXOSDK_SAMBA_H
#define VEXOSDK_SAMBA_H

#include <stdint.h>

#include "kelbc_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDK_SMB_CONF "/etc/samba/smb.conf"

typedef struct VEXOSMB_ADV_CONF {
    int32_t blSmb2;
    int32_t blUnixExtensions;
} VEXOSMB_ADV_CONF;

/* VEXOSMBAdvConfSet scope: write the record into the global section. */
#define VEXOSMB_ADV_GLOBAL 2

/* Adds the pairs of the global section to *ppHash. The number of pairs
 * (0 with core error 0x2200 when there is no global section), or below 0. */
int VEXOSMBConfGlobalGet(KELBSzHash **ppHash);

/* Writes the hash's pairs as the global section's pair lines (pairs not in
 * the hash are removed). Above 0 written, 0 when the file has no global
 * section, below 0 on failure. Keys or values holding a line break are
 * refused. The caller serialises with KELBCFileLock(KELBC_LOCK_SAMBA ...). */
int VEXOSMBConfGlobalSet(const KELBSzHash *pHash);

/* Reads the advanced record (settings not present read as 1). 0, or below 0
 * when Samba's configuration cannot be read. */
int VEXOSMBAdvConfGet(VEXOSMB_ADV_CONF *pConf);

/* Writes the record (scope VEXOSMB_ADV_GLOBAL) under Samba's lock. 0, or
 * below 0 (0x0700 when there is no configuration or no global section). */
int VEXOSMBAdvConfSet(int nScope, VEXOSMB_ADV_CONF conf);

#ifdef __cplusplus
}
#endif
#endif
