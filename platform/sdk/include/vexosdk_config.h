/*
 * libvexosdk: directory-client settings, stored bind secret, login suffix.
 *
 * Settings are read from SSSD's main configuration SDK_SSSD_CONF, the file
 * the join writes: the joined domain is the first name listed by the key
 * "domains" of the section "[sssd]", and the settings are the keys of that
 * domain's section "[domain/<name>]". The file is read afresh on every call.
 * Its format: one "key = value" per line (blanks around key and value are
 * not part of them), "[name]" section headers, lines beginning with '#' or
 * ';' are comments, other lines are ignored. Keys and section names compare
 * exactly (with case); when a key occurs twice in the section, the first
 * one counts. A missing file means nothing is configured.
 *
 * Failure is a result below 0 with the core error (kelbc_error.h) set:
 *   0x0D00  NULL argument, size 0, or the value does not fit the buffer
 *           (a value is never cut);
 *   0x0900  a file exists but cannot be opened (for the secret: also no
 *           secret file, that is, no secret stored);
 *   0x0A00  a file cannot be read (for the secret: also a file that is not
 *           in the secret format, or a key that cannot be read);
 *   others  as the decryption (kelbc_crypt.h) reports them.
 */
#ifndef VEXOSDK_CONFIG_H
#define VEXOSDK_CONFIG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SDK_SSSD_CONF "/etc/sssd/sssd.conf"
#define SDK_LDAP_SECRET_FILE "/usr/vexo/etc/private/ldap.secret"
#define SDK_LDAP_SECRET_VERSION_LINE "# secret_version=2"

/* Copies the joined domain's setting szKey ("ldap_uri", "ldap_search_base",
 * "ldap_default_bind_dn", "ssl", "uidmap_min", "gidmap_min", ...) into
 * szValue. 1 when a value was copied (possibly ""), 0 when the key is not set
 * (no file, no joined domain, no such section or key; szValue is then ""),
 * below 0 on failure. */
int VEXOLDAPConfigGet(const char *szKey, char *szValue, size_t cbValue);

/* The stored bind password: reads SDK_LDAP_SECRET_FILE (first line
 * SDK_LDAP_SECRET_VERSION_LINE, second line the text made by
 * KELBCCryptSzEncrypt) and decrypts it into szSecret. 0, or below 0:
 * core error 0x0900 or 0x0A00 when no secret is stored or none is
 * readable, another code when the stored text cannot be decrypted. */
int VEXOLDAPSecretGet(char *szSecret, size_t cbSecret);

/* The login suffix of the joined directory: the joined domain's name (the
 * first name of "[sssd] domains"), "" when no domain is joined. 0, or below 0
 * when the configuration cannot be read. */
int VEXOLDAPLoginSuffixGet(char *szSuffix, size_t cbSuffix);

#ifdef __cplusplus
}
#endif
#endif
