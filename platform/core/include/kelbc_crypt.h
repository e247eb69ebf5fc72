/*
 * libvexocore: encryption of stored secrets (the directory bind password).
 *
 * Cipher: AES-256-GCM (OpenSSL) with a fresh random 12-byte nonce for every
 * secret and the 16-byte authentication tag. The text form is one line of
 * base64 (RFC 4648 alphabet, '=' padding, no line breaks) of
 *     nonce (12 bytes) | cipher text (as long as the secret) | tag (16 bytes)
 * so a secret of n bytes takes 4 * ceil((n + 28) / 3) characters; a
 * 1370-byte buffer holds the text of any secret up to 998 bytes.
 *
 * Key: 32 random bytes in the key file KELBC_CRYPT_KEY_FILE. It is a setting
 * of the appliance, never a constant: the first encryption on an appliance
 * creates it (directory KELBC_CRYPT_KEY_DIR made 0700 when missing; the file
 * created exclusively, owner-only 0600, from the system's random source and
 * moved into place atomically, so a concurrent first use never reads a
 * partial key). The key file must be a regular file (no link followed) of
 * exactly 32 bytes that no one but its owner may read or write; any other
 * file is refused. Decryption never creates a key.
 *
 * Errors (core error, kelbc_error.h):
 *   0x0D00  NULL argument, output buffer too small, secret with a NUL byte,
 *           or a text that is not a valid secret (bad base64, too short,
 *           authentication failed: wrong key or altered text);
 *   0x0900  the key file or its directory cannot be created or opened
 *           (also: no key yet, when decrypting);
 *   0x0A00  the key file cannot be read, or is not a valid key file;
 *   0x0200  memory or cipher context cannot be allocated.
 */
#ifndef KELBC_CRYPT_H
#define KELBC_CRYPT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELBC_CRYPT_KEY_DIR "/usr/vexo/etc/private"
#define KELBC_CRYPT_KEY_FILE "/usr/vexo/etc/private/secret.key"
#define KELBC_CRYPT_KEY_SIZE 32

/* Encrypts the zero-terminated szPlain and writes its one-line text form,
 * zero-terminated, into szOut (cbOut bytes). Returns szOut, or NULL on
 * failure (szOut then holds ""). Creates the key on first use. */
char *KELBCCryptSzEncrypt(const char *szPlain, char *szOut, size_t cbOut);

/* Decrypts a text made by KELBCCryptSzEncrypt (surrounding blanks and a line
 * end are ignored) into szOut (cbOut bytes, zero-terminated). Returns szOut,
 * or NULL on failure (szOut then holds ""). */
char *KELBCCryptSzDecrypt(const char *szText, char *szOut, size_t cbOut);

#ifdef __cplusplus
}
#endif
#endif
