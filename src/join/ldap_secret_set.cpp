// The bind secret file: the bind password encrypted, readable by root only.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/vexo_guard.h"
#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexoldap.h"

#define LDAP_SECRET_DIR "/usr/vexo/etc/private"
#define LDAP_SECRET_FILE LDAP_SECRET_DIR "/ldap.secret"
#define LDAP_SECRET_VERSION "# secret_version=2"
#define LDAP_SECRET_TEXT_SIZE 1370

namespace {

// The private directory is made when missing: "/usr/vexo/etc" and above 0755, itself 0700.
void EnsurePrivateDir() {
    const char *dirs[] = {"/usr/vexo", "/usr/vexo/etc", LDAP_SECRET_DIR};
    for (const char *d : dirs) mkdir(d, d == dirs[2] ? 0700 : 0755);
}

int RemoveSecret(int nCode) {
    unlink(LDAP_SECRET_FILE);
    KELBC_ERR_SET(nCode);
    return -1;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPSecretSet(const char *szPassword) {
    return vexo::NoThrow(-1, [&] {
        if (unlink(LDAP_SECRET_FILE) < 0 && errno != ENOENT) {
            KELBC_ERR_SET(KELBC_ERR_UNLINK);
            return -1;
        }
        if (!szPassword) return 0;
        EnsurePrivateDir();
        // Created owner-only (0600) before anything is written to it.
        if (KELBCFileTouch(LDAP_SECRET_FILE) < 0) return -1;
        // The file is written in steps; a failure on the way (or an
        // exception) removes it again, so no empty or one-line secret is
        // left for every later read to take for a corrupt one.
        struct RemoveUnlessDone {
            bool done = false;
            ~RemoveUnlessDone() {
                if (!done) unlink(LDAP_SECRET_FILE);
            }
        } guard;
        std::string text(LDAP_SECRET_TEXT_SIZE, '\0');
        if (!KELBCCryptSzEncrypt(szPassword, text.data(), LDAP_SECRET_TEXT_SIZE)) return -1;
        if (KELBCFileAddLine(LDAP_SECRET_FILE, NULL, LDAP_SECRET_VERSION, 0) < 0) return -1;
        if (KELBCFileAddLine(LDAP_SECRET_FILE, NULL, text.c_str(), 0) < 0) return -1;
        if (chmod(LDAP_SECRET_FILE, 0600) < 0) return RemoveSecret(KELBC_ERR_ATTR);
        if (chown(LDAP_SECRET_FILE, 0, 0) < 0) return RemoveSecret(KELBC_ERR_ATTR);
        guard.done = true;
        return 0;
    });
}
