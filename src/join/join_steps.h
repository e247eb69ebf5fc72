// The join's steps that the join and the leave call directly, behind the
// exported calls of the same names: the same work, results and log lines.
#pragma once

namespace vexo::join {

class Transaction;

// VEXOLDAPModuleSet: the name-service switch's "sss" on (with "winbind" off)
// or off; 0 or -1.
int ModuleSet(bool blOn);

// VEXOLDAPSecretSet: the bind secret stored, or removed when szPassword is
// NULL; 0 or -1. It takes the join lock, unless pHeld, the caller's
// transaction, holds it already.
int SecretSet(const char *szPassword, const Transaction *pHeld = nullptr);

// "/etc/sssd/sssd.conf" (szConf) after a leave: the template's content, or
// removed when there is no template; nothing when there is no such file.
// 0, or -1.
int SssdConfToTemplate(const char *szConf);

// VEXOLDAPSSSDCacheRemove: SSSD's disk and memory caches removed (logged on
// failure); 0 or -1.
int SSSDCacheRemove();

// VEXOLDAPSetSMBSupportDisable: Samba back on its local accounts; 0 or -1.
int SetSMBSupportDisable();

// VEXOLDAPResetConfig: the joined state undone as one serialised reset; 0 or -1.
int ResetConfig();

// VEXOLDAPUnBind (blRestore false) and VEXOLDAPUnBindOrRestore (true); 0 or -1.
int UnBind(bool blRestore);

}  // namespace vexo::join
