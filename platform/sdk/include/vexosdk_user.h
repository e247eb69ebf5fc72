/*
 * libvexosdk: the appliance's user and group records.
 *
 * Stand-in behaviour: a record is one heap allocation of the structure below
 * plus separately allocated copies of every string handed in (NULL stays
 * NULL). The creating call needs the address of a NULL pointer, so that a
 * record the caller already holds is never overwritten (and leaked); on
 * success it stores the new record there. nType starts at 0; the creator of
 * a record sets it to the record's source (VEXO_ACCOUNT_TYPE_LDAP for
 * directory accounts). Records are released with VEXOUserFree and
 * VEXOGroupFree, which accept NULL. Failures return -1 with the core error
 * set (0x0D00 for a bad argument, 0x0200 when memory is short) and store
 * nothing.
 */
#ifndef VEXOSDK_USER_H
#define VEXOSDK_USER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Source of an account record (field nType). */
#define VEXO_ACCOUNT_TYPE_LDAP 8 /* a user or group of the joined LDAP directory */

typedef struct VEXO_USER {
    int32_t nType; /* source of the account, VEXO_ACCOUNT_TYPE_... */
    char *szName;  /* login name */
    int32_t nUid;  /* user ID number, -1 when unknown */
    int32_t nGid;  /* primary group ID number, -1 when unknown */
    char *szGecos; /* full name / comment, NULL when none */
    char *szHome;  /* home directory, NULL when none */
    char *szShell; /* login shell, NULL when none */
    char *szMail;  /* mail address, NULL when none */
} VEXO_USER;

typedef struct VEXO_GROUP {
    int32_t nType;     /* source of the account, VEXO_ACCOUNT_TYPE_... */
    char *szName;      /* group name */
    int32_t nGid;      /* group ID number, -1 when unknown */
    int32_t nMember;   /* number of member names */
    char **rgszMember; /* nMember member names followed by NULL; never NULL itself */
} VEXO_GROUP;

/* Creates a user record from copies of the given values (strings may be NULL)
 * and stores it in *ppUser, which must be NULL. 0, or -1. */
int VEXOUserAlloc(VEXO_USER **ppUser, const char *szName, int32_t nUid, int32_t nGid, const char *szGecos,
                  const char *szHome, const char *szShell, const char *szMail);
/* Releases a user record and its strings; NULL is accepted. */
void VEXOUserFree(VEXO_USER *pUser);

/* Creates a group record with copies of the name and of the member names
 * (rgszMember: NULL-terminated; NULL means no members) and stores it in
 * *ppGroup, which must be NULL. 0, or -1. */
int VEXOGroupAlloc(VEXO_GROUP **ppGroup, const char *szName, int32_t nGid, const char *const *rgszMember);
/* Releases a group record, its name and member names; NULL is accepted. */
void VEXOGroupFree(VEXO_GROUP *pGroup);

#ifdef __cplusplus
}
#endif
#endif
