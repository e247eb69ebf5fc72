// Secret encryption: AES-256-GCM with a per-appliance key file.
#include "kelbc_crypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelbc_base64.h"
#include "kelbc_error.h"

namespace {

// Turns a short text into one line of Base64 and back, using OpenSSL's AES-256-GCM and a key kept
// in a file. The two exported functions check their pointers, then hand over to Encrypt or
// Decrypt, which get the key from LoadKey; only the encrypting side may create the file. The
// decoded blob is the 12-byte nonce, the cipher text, as long as the plain text, and the 16-byte
// tag. Both directions must agree on that layout and on kAad. Failures in either direction end in
// Fail, which empties the output, records a code and returns null.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// EVP_aes_256_gcm reads 32 bytes from the key pointer, so this must not be smaller.
constexpr size_t kKeySize = KELBC_CRYPT_KEY_SIZE;
// Binds every text to its purpose: a text made for something else never decrypts here.
constexpr unsigned char kAad[] = "kelbc-secret-v1";

// Key bytes, wiped when they go out of scope.
struct Key {
    unsigned char bytes[kKeySize];
    Key() { std::memset(bytes, 0, sizeof bytes); }
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

// A byte buffer wiped before it is released (holds plain text).
struct SecureBuf {
    // Must keep the size it was built with: a vector that grows frees its old block without the
    // wipe.
    std::vector<unsigned char> data;
    explicit SecureBuf(size_t n) : data(n) {}
    ~SecureBuf() {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
};

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Closes its descriptor on every return path; a negative value is left alone, so the result of a
// failed open can be wrapped directly.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// True only when all n bytes arrived: short reads are continued, and an early end of file counts
// as failure.
bool ReadAll(int fd, unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteAllFd(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads an existing key file. 0, or the core error code to record.
int ReadKeyFile(Key &key) {
    Fd fd(open(KELBC_CRYPT_KEY_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    // A missing file keeps its own value, because LoadKey may create a key then, but must not when
    // an existing one cannot be opened.
    if (fd.get() < 0) return errno == ENOENT ? -ENOENT : KELBC_ERR_OPEN;
    struct stat st;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read. Mode 0600 passes; 0640 leaves 040 under the mask 077 and fails.
    if (fstat(fd.get(), &st) != 0) return KELBC_ERR_READ;
    // Only a private regular file of the right size is a key.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid() ||
        st.st_size != static_cast<off_t>(kKeySize))
        return KELBC_ERR_READ;
    if (!ReadAll(fd.get(), key.bytes, kKeySize)) return KELBC_ERR_READ;
    return 0;
}

// mkdir that accepts an existing directory.
bool MakeDir(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is refused, like a plain file
    // of that name.
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the key directory (0700 when new) and checks that only its owner may change it.
bool MakeKeyDir() {
    if (!MakeDir("/usr/vexo", 0755) || !MakeDir("/usr/vexo/etc", 0755) || !MakeDir(KELBC_CRYPT_KEY_DIR, 0700))
        return false;
    struct stat st;
    if (lstat(KELBC_CRYPT_KEY_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Holds for a directory that already existed too: 0755 passes, 0775 leaves 020 and fails.
    return st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Creates a new random key file: written to a private temporary file first and
// linked into place, which fails when another process was first. 0 or a code.
int CreateKeyFile() {
    if (!MakeKeyDir()) return KELBC_ERR_OPEN;
    Key fresh;
    if (RAND_bytes(fresh.bytes, static_cast<int>(kKeySize)) != 1) return KELBC_ERR_OPEN;
    // In the key's own directory because link cannot cross file systems. mkostemp fills in the
    // X's, so this must be a writable array.
    char tmp[] = KELBC_CRYPT_KEY_DIR "/.secret.key.XXXXXX";
    Fd fd(mkostemp(tmp, O_CLOEXEC));
    if (fd.get() < 0) return KELBC_ERR_OPEN;
    // The bytes are synced before the final name exists, so a crash does not leave that name on a
    // partly written key.
    bool ok =
        fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && WriteAllFd(fd.get(), fresh.bytes, kKeySize) && fsync(fd.get()) == 0;
    // close stands first so that it runs even when ok is already false; release keeps the
    // destructor from closing a second time.
    ok = close(fd.release()) == 0 && ok;
    if (!ok) {
        unlink(tmp);
        return KELBC_ERR_OPEN;
    }
    int rc = link(tmp, KELBC_CRYPT_KEY_FILE);
    // Saved at once, as unlink may overwrite errno.
    int err = errno;
    unlink(tmp);
    // EEXIST is success: another process's key is in place and the fresh one is dropped.
    if (rc != 0 && err != EEXIST) return KELBC_ERR_OPEN;
    return 0;
}

// The key; created on first use when `create` is set. 0 or a core error code.
int LoadKey(Key &key, bool create) {
    int rc = ReadKeyFile(key);
    if (rc == -ENOENT) {
        // A new key could not decrypt a text made earlier, so decrypting never creates one.
        if (!create) return KELBC_ERR_OPEN;
        rc = CreateKeyFile();
        if (rc != 0) return rc;
        // Read back from the file, since the key there may be the one another process linked
        // first.
        rc = ReadKeyFile(key);
        if (rc == -ENOENT) return KELBC_ERR_OPEN;
    }
    return rc;
}

// Four characters for every three bytes begun: the 28-byte blob of an empty text gives 4 * 10 =
// 40.
size_t Base64Length(size_t n) { return 4 * ((n + 2) / 3); }

char *Fail(char *szOut, size_t cbOut, int code) {
    if (szOut && cbOut) szOut[0] = '\0';
    KELBC_ERR_SET(code);
    return nullptr;
}

char *Encrypt(const char *szPlain, char *szOut, size_t cbOut) {
    size_t n = std::strlen(szPlain);
    // The cap keeps n within OpenSSL's int lengths. A 5-byte text makes 33 bytes, so 44
    // characters, and needs cbOut of 45. Checked before LoadKey, so a refused call creates no key
    // file.
    if (n > 0x3fffffff || Base64Length(kNonceSize + n + kTagSize) + 1 > cbOut) return Fail(szOut, cbOut, KELBC_ERR_ARG);

    Key key;
    if (int rc = LoadKey(key, true)) return Fail(szOut, cbOut, rc);

    std::vector<unsigned char> blob(kNonceSize + n + kTagSize);
    // Each text needs a fresh nonce: GCM loses its protection when one repeats under the same key.
    if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) return Fail(szOut, cbOut, KELBC_ERR_OPEN);

    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail(szOut, cbOut, KELBC_ERR_ALLOC);
    int len = 0;
    // The cipher is chosen first without a key, because the nonce length must be set before the
    // nonce is given. The null output pointer marks kAad as data that is authenticated but not
    // encrypted.
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, blob.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, kAad, sizeof kAad - 1) == 1;
    if (ok && n > 0)
        ok = EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &len,
                               reinterpret_cast<const unsigned char *>(szPlain), static_cast<int>(n)) == 1;
    // The tag can be read only after the final call, which adds no bytes of its own in GCM.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + n, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             blob.data() + kNonceSize + n) == 1;
    if (!ok) return Fail(szOut, cbOut, KELBC_ERR_ALLOC);

    char *text = KELBCBase64SzEncodeOneLine(blob.data(), blob.size());
    if (!text) return Fail(szOut, cbOut, KELBC_ERR_ALLOC);
    size_t cbText = std::strlen(text);
    // Tests the real length, where the earlier check used a computed one, so the copy cannot
    // overrun szOut.
    if (cbText + 1 > cbOut) {
        std::free(text);
        return Fail(szOut, cbOut, KELBC_ERR_ARG);
    }
    std::memcpy(szOut, text, cbText + 1);
    std::free(text);
    return szOut;
}

char *Decrypt(const char *szText, char *szOut, size_t cbOut) {
    // Blanks around the text and a line end are not part of it.
    const char *b = szText;
    while (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n') ++b;
    size_t cb = std::strlen(b);
    while (cb > 0 && (b[cb - 1] == ' ' || b[cb - 1] == '\t' || b[cb - 1] == '\r' || b[cb - 1] == '\n')) --cb;
    for (size_t i = 0; i < cb; ++i) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                   c == '=';
        if (!b64) return Fail(szOut, cbOut, KELBC_ERR_ARG);
    }

    // The extra byte keeps the buffer non-empty when cb is 0.
    std::vector<unsigned char> blob(cb + 1, 0);
    size_t cbBlob = blob.size();
    if (!KELBCBase64Decode(b, cb, blob.data(), &cbBlob) || cbBlob < kNonceSize + kTagSize)
        return Fail(szOut, cbOut, KELBC_ERR_ARG);
    // Cannot wrap, as the blob was just found to hold at least 28 bytes.
    size_t n = cbBlob - kNonceSize - kTagSize;
    if (n + 1 > cbOut) return Fail(szOut, cbOut, KELBC_ERR_ARG);

    Key key;
    if (int rc = LoadKey(key, false)) return Fail(szOut, cbOut, rc);

    // Decrypted bytes stay here until the tag has been verified; szOut gets none of them before
    // that.
    SecureBuf plain(n + 1);
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail(szOut, cbOut, KELBC_ERR_ALLOC);
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, blob.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, kAad, sizeof kAad - 1) == 1;
    if (!ok) return Fail(szOut, cbOut, KELBC_ERR_ALLOC);
    if (n > 0 &&
        EVP_DecryptUpdate(ctx.get(), plain.data.data(), &len, blob.data() + kNonceSize, static_cast<int>(n)) != 1)
        return Fail(szOut, cbOut, KELBC_ERR_ARG);
    // The expected tag must be set before the final call, which succeeds only if it matches.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            blob.data() + kNonceSize + n) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data.data() + n, &len) != 1)
        return Fail(szOut, cbOut, KELBC_ERR_ARG);  // wrong key or altered text
    // A zero byte inside would silently shorten the returned C string.
    if (std::memchr(plain.data.data(), 0, n) != nullptr) return Fail(szOut, cbOut, KELBC_ERR_ARG);
    std::memcpy(szOut, plain.data.data(), n);
    szOut[n] = '\0';
    return szOut;
}

}  // namespace

extern "C" char *KELBCCryptSzEncrypt(const char *szPlain, char *szOut, size_t cbOut) {
    if (!szPlain || !szOut || cbOut == 0) return Fail(szOut, cbOut, KELBC_ERR_ARG);
    // Vector allocation can throw, and no exception may reach a C caller.
    try {
        return Encrypt(szPlain, szOut, cbOut);
    } catch (...) {
        return Fail(szOut, cbOut, KELBC_ERR_ALLOC);
    }
}

extern "C" char *KELBCCryptSzDecrypt(const char *szText, char *szOut, size_t cbOut) {
    if (!szText || !szOut || cbOut == 0) return Fail(szOut, cbOut, KELBC_ERR_ARG);
    try {
        return Decrypt(szText, szOut, cbOut);
    } catch (...) {
        return Fail(szOut, cbOut, KELBC_ERR_ALLOC);
    }
}
