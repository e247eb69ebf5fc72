// The absolute system paths the library reads, writes, locks or runs, in one
// place: what a reader scans to know what the library touches. Macros, so
// that a path joins string literals and printf formats.
#pragma once

// SSSD's configuration (the join writes its domain section)
#define VEXO_PATH_SSSD_CONF "/etc/sssd/sssd.conf"
// The template a missing sssd.conf starts from
#define VEXO_PATH_SSSD_CONF_TEMPLATE "/etc.defaults/sssd/sssd.conf.template"
// The SSSD attribute profile
#define VEXO_PATH_SSSD_PROFILE "/etc/sssd/conf.d/profile.conf"
// SSSD's cache databases
#define VEXO_PATH_SSSD_DB_DIR "/var/lib/sss/db/"
// SSSD's memory caches
#define VEXO_PATH_SSSD_MC_DIR "/var/lib/sss/mc/"
// nslcd's configuration
#define VEXO_PATH_NSLCD_CONF "/usr/vexo/etc/nslcd.conf"
// The template a missing nslcd.conf starts from
#define VEXO_PATH_NSLCD_CONF_TEMPLATE "/usr/vexo/etc.defaults/nslcd.conf.template"
// The name-service switch
#define VEXO_PATH_NSSWITCH "/etc/nsswitch.conf"
// Samba's configuration
#define VEXO_PATH_SMB_CONF "/etc/samba/smb.conf"
// The appliance's tree
#define VEXO_PATH_APPLIANCE_DIR "/usr/vexo"
// Its settings
#define VEXO_PATH_APPLIANCE_ETC "/usr/vexo/etc"
// Its owner-only settings
#define VEXO_PATH_PRIVATE_DIR "/usr/vexo/etc/private"
// The bind secret
#define VEXO_PATH_SECRET_FILE "/usr/vexo/etc/private/ldap.secret"
// The user list the join keeps
#define VEXO_PATH_LDAP_USER_FILE "/usr/vexo/etc/private/ldap_user"
// The group list the join keeps
#define VEXO_PATH_LDAP_GROUP_FILE "/usr/vexo/etc/private/ldap_group"
// The user database built from it
#define VEXO_PATH_LDAP_USER_DB "/usr/vexo/etc/private/vexoldap//db.ldap_user"
// The group database built from it
#define VEXO_PATH_LDAP_GROUP_DB "/usr/vexo/etc/private/vexoldap//db.ldap_group"
// The join's journal directory
#define VEXO_PATH_JOURNAL_DIR "/usr/vexo/etc/private/vexoldap_journal"
// The join's journal
#define VEXO_PATH_JOURNAL_FILE "/usr/vexo/etc/private/vexoldap_journal/journal"
// Password changes whose Samba and shadow half is still owed (owner-only)
#define VEXO_PATH_PASSWD_PENDING_DIR "/usr/vexo/etc/private/vexoldap_passwd"
// The nslcd user ID map
#define VEXO_PATH_NSLCD_UID_DB "/usr/vexo/etc/private/nslcd.uid.bdb"
// The nslcd group ID map
#define VEXO_PATH_NSLCD_GID_DB "/usr/vexo/etc/private/nslcd.gid.bdb"
// The ID map's lock
#define VEXO_PATH_NSLCD_DB_LOCK "/run/vexo_nslcd_db.lock"
// The join's lock
#define VEXO_PATH_JOIN_LOCK "/run/vexoldap_join.lock"
// The client certificate
#define VEXO_PATH_CLIENT_CERT "/var/lib/ldap/ldapclient.crt"
// The client key
#define VEXO_PATH_CLIENT_KEY "/var/lib/ldap/ldapclient.key"
// The trusted certificate directory
#define VEXO_PATH_CA_DIR "/etc/ssl/certs"
// The debug switch
#define VEXO_PATH_DEBUG_SWITCH "/tmp/vexoldap_debug"
// A search's error file (pid, counter)
#define VEXO_PATH_SEARCH_ERR_FORMAT "/tmp/ldapsearch.err.%d.%d"
// A written LDIF file (pid, counter)
#define VEXO_PATH_LDIF_TMP_FORMAT "/tmp/%d_%d.ldif"
// A join preview's scratch directory
#define VEXO_PATH_PREVIEW_TEMPLATE "/tmp/vexoldap_preview.XXXXXX"
// The tools the library runs
#define VEXO_PATH_LDAPSEARCH "/usr/bin/ldapsearch"
#define VEXO_PATH_LDAPMODIFY "/usr/bin/ldapmodify"
#define VEXO_PATH_LDAPPASSWD "/usr/bin/ldappasswd"
#define VEXO_PATH_SSS_CACHE "/usr/bin/sss_cache"
#define VEXO_PATH_SMBPASSWD "/usr/local/bin/smbpasswd"
#define VEXO_PATH_DATE "/bin/date"
// An empty directory the installation makes: the SASL plugin path of the
// OpenLDAP tools, which bind simple (see internal/tool_environment.h)
#define VEXO_PATH_EMPTY_SASL_DIR "/usr/lib/vexoldap/empty"
// The working directory of OpenLDAP's tools: libldap reads "ldaprc" and
// ".ldaprc" from the working directory, so theirs is root's own.
#define VEXO_PATH_TOOL_WORKDIR "/"
// Where a child's unused standard streams point
#define VEXO_PATH_DEV_NULL "/dev/null"
