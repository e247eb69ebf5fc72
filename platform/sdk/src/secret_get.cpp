// VEXOLDAPSecretGet: the stored bind password, read back and decrypted.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "vexosdk_config.h"

namespace {

// Longer than any secret file the join writes (two short lines).
constexpr size_t kMaxSecretFile = 8192;

// Reads the secret file. 0, or a core error code.
int ReadSecretFile(std::string *pText) {
    int fd = open(SDK_LDAP_SECRET_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return KELBC_ERR_OPEN;
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || pText->size() + static_cast<size_t>(n) > kMaxSecretFile) {
            close(fd);
            return KELBC_ERR_READ;
        }
        if (n == 0) break;
        pText->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

}  // namespace

extern "C" int VEXOLDAPSecretGet(char *szSecret, size_t cbSecret) {
    if (!szSecret || cbSecret == 0) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    szSecret[0] = '\0';
    try {
        std::string text;
        if (int rc = ReadSecretFile(&text)) {
            KELBC_ERR_SET(rc);
            return -1;
        }
        // Exactly the version line and the encrypted line (its line end optional).
        size_t nl = text.find('\n');
        std::string cipher = nl == std::string::npos ? std::string() : text.substr(nl + 1);
        if (!cipher.empty() && cipher.back() == '\n') cipher.pop_back();
        if (nl == std::string::npos || text.compare(0, nl, SDK_LDAP_SECRET_VERSION_LINE) != 0 || cipher.empty() ||
            cipher.find('\n') != std::string::npos) {
            KELBC_ERR_SET(KELBC_ERR_READ);
            return -1;
        }
        if (!KELBCCryptSzDecrypt(cipher.c_str(), szSecret, cbSecret)) return -1;
        return 0;
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
}
