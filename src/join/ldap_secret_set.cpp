// The bind secret file: the bind password encrypted, readable by root only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "join/join_steps.h"
#include "join/join_txn.h"
#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexoldap.h"

#define LDAP_SECRET_DIR VEXO_PATH_PRIVATE_DIR
#define LDAP_SECRET_FILE VEXO_PATH_SECRET_FILE
#define LDAP_SECRET_VERSION "# secret_version=2"
#define LDAP_SECRET_TEXT_SIZE 1370

namespace {

// The private directory is made when missing: "/usr/vexo/etc" and above 0755, itself 0700.
void EnsurePrivateDir() {
    const char *dirs[] = {VEXO_PATH_APPLIANCE_DIR, VEXO_PATH_APPLIANCE_ETC, LDAP_SECRET_DIR};
    for (const char *d : dirs) vexo::sys::Mkdir(d, d == dirs[2] ? 0700 : 0755);
}

}  // namespace

// The new secret is written complete beside the old file (in a staging file
// of its own: exclusive, owner-only from its first byte, root's, synced) and
// renamed over it: at every moment the file holds either the whole old
// secret or the whole new one, exactly its two lines, never an empty or
// one-line file and never two passwords. The call holds the join lock (unless
// the caller's join, leave or reset holds it already), so it never runs
// beside another change of the secret.
int vexo::join::SecretSet(const char *szPassword, const Transaction *pHeld) {
    return vexo::NoThrow(-1, [&] {
        vexo::join::StepLock lock(pHeld);
        if (!lock.Ok()) return -1;
        if (!szPassword) {
            if (vexo::sys::Unlink(LDAP_SECRET_FILE) < 0 && errno != ENOENT) {
                KELBC_ERR_SET(KELBC_ERR_UNLINK);
                return -1;
            }
            return 0;
        }
        // Something that is not a file where the secret belongs is never
        // replaced by it: it cannot be removed, as when it is a directory.
        struct stat st {};
        if (lstat(LDAP_SECRET_FILE, &st) == 0 && !S_ISREG(st.st_mode)) {
            KELBC_ERR_SET(KELBC_ERR_UNLINK);
            return -1;
        }
        EnsurePrivateDir();
        // The staging file is removed on every path until it is renamed.
        vexo::store::StagedFile staged;
        if (staged.Begin(LDAP_SECRET_FILE) < 0) return -1;
        const char *szStaging = staged.path().c_str();
        std::string text(LDAP_SECRET_TEXT_SIZE, '\0');
        struct Wipe {
            std::string &t;
            ~Wipe() { explicit_bzero(t.data(), t.size()); }
        } wipe{text};  // the encrypted text leaves no copy in memory, on every path
        if (!KELBCCryptSzEncrypt(szPassword, text.data(), LDAP_SECRET_TEXT_SIZE)) return -1;
        if (KELBCFileAddLine(szStaging, NULL, LDAP_SECRET_VERSION, 0) < 0) return -1;
        if (KELBCFileAddLine(szStaging, NULL, text.c_str(), 0) < 0) return -1;
        // Root's and owner-only; a secret that did not reach the disk never
        // replaces the old one.
        vexo::store::CommitOptions commit;
        commit.setMode = true;
        commit.mode = 0600;
        commit.setOwner = true;
        commit.uid = 0;
        commit.gid = 0;
        commit.syncRequired = true;
        return staged.Commit(commit) < 0 ? -1 : 0;
    });
}

extern "C" VEXOLDAP_API int VEXOLDAPSecretSet(const char *szPassword) {
    // An empty password is no secret: stored, every bind as the DN would be
    // an unauthenticated one.
    VEXO_CHECK(NULL == szPassword || '\0' != szPassword[0]);
    return vexo::join::SecretSet(szPassword);
}
