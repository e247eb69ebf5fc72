/*
 * libvexosdk: the NT password hash of Samba accounts.
 *
 * Stand-in behaviour: the password is taken as UTF-8 and converted to
 * UTF-16LE (characters outside the basic plane as surrogate pairs); the hash
 * is MD4 of those bytes, computed through OpenSSL's "legacy" provider in a
 * library context of its own (the process's default OpenSSL context is left
 * untouched). It is written as 32 UPPER-CASE hexadecimal digits and a
 * terminator, the form Samba stores in sambaNTPassword. The empty password
 * hashes as usual (31D6CFE0D16AE931B73C59D7E0C089C0). Intermediate copies of
 * the password are wiped before returning.
 */
#ifndef VEXOSDK_SMBHASH_H
#define VEXOSDK_SMBHASH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the NT hash of szPassword into szHash (cbHash at least 33). Returns 0,
 * or -1 with the core error set: 0x0D00 for a NULL argument, a buffer shorter
 * than 33 bytes or a password that is not valid UTF-8 (szHash is then left as
 * it was), 0x0200 when the digest cannot be computed (MD4 unavailable). */
int VEXOUserSmbNtEncrypt(const char *szPassword, char *szHash, size_t cbHash);

#ifdef __cplusplus
}
#endif
#endif
