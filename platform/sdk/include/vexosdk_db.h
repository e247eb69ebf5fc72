/*
 * libvexosdk: the appliance's lists of local users and groups.
 *
 * KELBUserDbBuild writes SDK_USER_DB, the names of the accounts of
 * "/etc/passwd", one per line in the file's order; KELBGroupDbBuild writes
 * SDK_GROUP_DB from "/etc/group" alike. Only the local files are read (never
 * the name-service switch, so directory accounts are not listed). Each list
 * is replaced atomically (mode 0644); its directory is created owner-only
 * when missing. 0, or below 0 with the core error set (0x0900 a file cannot
 * be read or written, 0x0200 memory).
 */
#ifndef VEXOSDK_DB_H
#define VEXOSDK_DB_H

#ifdef __cplusplus
extern "C" {
#endif

#define SDK_USER_DB "/usr/vexo/etc/private/db.user"
#define SDK_GROUP_DB "/usr/vexo/etc/private/db.group"

int KELBUserDbBuild(void);
int KELBGroupDbBuild(void);

#ifdef __cplusplus
}
#endif
#endif
