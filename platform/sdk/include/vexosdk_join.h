/*
 * libvexosdk: join state, domain names and the name-service switch.
 *
 * The appliance counts as joined to a directory when all three hold:
 *   - SSSD's main configuration names a domain (the first name of the key
 *     "domains" of section "[sssd]" in SDK_SSSD_CONF, see vexosdk_config.h);
 *   - the "passwd" line of SDK_NSSWITCH_CONF lists the module "sss";
 *   - the service "sssd" is active (VEXOCSystemdIsActive, vexosystemd.h).
 *
 * The name-service switch file holds lines "<database>: <source> ..."; the
 * editor keeps every other line (comments included) byte for byte and
 * writes atomically (kelbc_file.h).
 *
 * Failure is a result below 0 with the core error set: 0x0D00 bad argument
 * or a value that does not fit the buffer (never cut), 0x0900 a file cannot
 * be read or written, 0x0A00 no domain is joined.
 */
#ifndef VEXOSDK_JOIN_H
#define VEXOSDK_JOIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SDK_NSSWITCH_CONF "/etc/nsswitch.conf"

/* 1 while the appliance is joined (see above), else 0. The argument is
 * reserved; pass 0. */
int VEXOLDAPIsBinded(int nReserved);

/* The joined domain's name into szDomain. 0, or below 0 (0x0A00 when no
 * domain is configured). */
int VEXOLDAPDomainName(char *szDomain, size_t cbDomain);

/* The domain name a base DN denotes: its "dc" components (attribute type
 * compared ignoring case, blanks around "=" and "," allowed) in order,
 * joined by "." ("ou=people,dc=example,dc=com" gives "example.com"). A DN
 * without "dc" components, or with a component that is not a host-name
 * label (letters, digits, "-"), is refused (0x0D00). 0, or below 0. */
int VEXOLDAPDNDomainName(const char *szBaseDN, char *szDomain, size_t cbDomain);

/* Switches module szModule on (blOn non-zero: appended to the database's
 * sources when missing) or off (removed, together with a "[...]" action
 * that directly follows it) for database szDatabase ("passwd", "shadow",
 * "group", ...) in SDK_NSSWITCH_CONF. A database without a line gets
 * "<database>: files <module>" when switched on; switching off a module that
 * is not listed changes nothing. Names are words of letters, digits and "_".
 * 0, or below 0. */
int VEXOLDAPNssSet(const char *szDatabase, const char *szModule, int blOn);

#ifdef __cplusplus
}
#endif
#endif
