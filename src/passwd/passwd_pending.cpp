// The record of a password change whose Samba and shadow half is still owed:
// one owner-only file per DN, named by the SHA-256 of the DN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/system_paths.h"
#include "foundation/vexo_log.h"
#include "internal/sys_calls.h"
#include "internal/unique_fd.h"
#include "kelbc_base64.h"
#include "kelbc_crypt.h"
#include "kelbc_error.h"
#include "passwd/passwd_pending.h"

namespace {

// Keeps each owed change as a small text file whose name is the hash of the DN, so a record is
// found without an index. Writing renders the record, stages it in the same directory and renames
// it into place; loading checks the file, parses it and compares the DN inside with the one asked
// for. Dropping loads the record again to leave a newer one alone, and listing reads the DNs back
// out of the files. These paths share the directory check in EnsureDir, except dropping without an
// expected record, and clear text that held a rendered record.
constexpr const char *kDir = VEXO_PATH_PASSWD_PENDING_DIR;
// First line of each record. Parse refuses any other text, so a changed layout needs a new value
// here.
constexpr const char *kVersion = "vexoldap-passwd-pending 1";
constexpr size_t kMaxRecord = 16384;
// Together with the process id this gives threads of one process different staging names.
std::atomic<int> g_stagingCounter{0};

// Gives 64 lowercase digits, the name shape PendingDNs looks for; a byte 0xaf becomes "af". An
// empty string means the digest failed, and RecordPath passes that on as an empty path.
std::string Sha256Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Hashing keeps characters such as a slash out of the file name. The DN's exact bytes count, so
// two spellings that differ in case lead to two records.
std::string RecordPath(const std::string &dn) {
    const std::string name = Sha256Hex(dn);
    return name.empty() ? std::string() : std::string(kDir) + "/" + name;
}

// The record directory: made owner-only when missing; one that is a link,
// not ours or writable by others is never used.
bool EnsureDir(bool create) {
    // Only recording creates directories; loading and listing pass false and leave the disk as it
    // is. Failures for the parents are not checked singly, since a missing parent makes the last
    // Mkdir fail. An existing directory is accepted there and judged by the checks below.
    if (create) {
        vexo::sys::Mkdir(VEXO_PATH_APPLIANCE_DIR, 0755);
        vexo::sys::Mkdir(VEXO_PATH_APPLIANCE_ETC, 0755);
        vexo::sys::Mkdir(VEXO_PATH_PRIVATE_DIR, 0700);
        if (vexo::sys::Mkdir(kDir, 0700) < 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the directory test. Any group or
    // other permission is refused too: 0750 & 077 leaves 050.
    if (lstat(kDir, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        VEXO_LOG_ERR("%s:%d %s is not an owner-only directory of this user; not used", kDir);
        return false;
    }
    return true;
}

// One write may take only part of the text, so the loop continues from what was accepted and
// repeats a call cut short by a signal.
bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = vexo::sys::Write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line is required because the record separates its fields by line ends. An empty result can
// mean failure, so Render compares it with whether the DN was empty.
std::string Base64(const std::string &text) {
    std::unique_ptr<char, decltype(&std::free)> b64(KELBCBase64SzEncodeOneLine(text.data(), text.size()), &std::free);
    return b64 ? std::string(b64.get()) : std::string();
}

bool Unbase64(const std::string &text, std::string *out) {
    std::vector<unsigned char> buf(text.size() + 1, 0);
    size_t n = buf.size();
    if (!KELBCBase64Decode(text.c_str(), text.size(), buf.data(), &n)) return false;
    out->assign(reinterpret_cast<const char *>(buf.data()), n);
    return true;
}

// The record's text: version, parts, time, DN (base64), password (encrypted).
bool Render(const vexo::passwd::Pending &p, std::string *out) {
    // Room for the base64 form of the password plus 28 bytes, and the closing NUL. A 10-byte
    // password gives 4 * (40 / 3) + 1 = 53.
    const size_t cb = 4 * ((p.password.size() + 28 + 2) / 3) + 1;
    std::string cipher(cb, '\0');
    if (!KELBCCryptSzEncrypt(p.password.c_str(), cipher.data(), cb)) return false;
    // Cuts the buffer at the NUL, so no padding bytes end up in the file.
    cipher.resize(std::strlen(cipher.c_str()));
    const std::string dn = Base64(p.dn);
    if (dn.empty() && !p.dn.empty()) return false;
    *out = std::string(kVersion) + "\n" + (p.parts.samba ? "samba" : "-") + " " + (p.parts.shadow ? "shadow" : "-") +
           "\n" + std::to_string(static_cast<long long>(p.when)) + "\n" + dn + "\n" + cipher + "\n";
    return true;
}

bool NextLine(const std::string &text, size_t *pos, std::string *line) {
    if (*pos >= text.size()) return false;
    const size_t nl = text.find('\n', *pos);
    if (nl == std::string::npos) return false;  // a record always ends in a line end
    line->assign(text, *pos, nl - *pos);
    *pos = nl + 1;
    return true;
}

// Accepts exactly the five lines Render writes, with nothing after them; a record cut off anywhere
// loses its last line end and fails. *p may be partly filled when the result is false.
bool Parse(const std::string &text, vexo::passwd::Pending *p) {
    size_t pos = 0;
    std::string version, parts, when, dn, cipher;
    if (!NextLine(text, &pos, &version) || version != kVersion) return false;
    if (!NextLine(text, &pos, &parts) || !NextLine(text, &pos, &when) || !NextLine(text, &pos, &dn) ||
        !NextLine(text, &pos, &cipher) || pos != text.size())
        return false;
    if (parts != "samba shadow" && parts != "samba -" && parts != "- shadow" && parts != "- -") return false;
    p->parts.samba = parts.compare(0, 5, "samba") == 0;
    // The length test keeps "- -", with 3 characters, from wrapping the start position below zero.
    p->parts.shadow = parts.size() >= 6 && parts.compare(parts.size() - 6, 6, "shadow") == 0;
    char *end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old value
    // would reject a good time.
    errno = 0;
    const long long t = std::strtoll(when.c_str(), &end, 10);
    if (when.empty() || *end != '\0' || errno != 0 || t < 0) return false;
    p->when = static_cast<std::time_t>(t);
    if (!Unbase64(dn, &p->dn)) return false;
    // The decrypted text is shorter than its base64 cipher, so this size suffices. The buffer is
    // wiped below whether or not decryption succeeded.
    std::string plain(cipher.size() + 1, '\0');
    const bool ok = KELBCCryptSzDecrypt(cipher.c_str(), plain.data(), plain.size()) != nullptr;
    if (ok) p->password.assign(plain.c_str());
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// A rename or removal survives a power loss only once the directory itself is synced. A failure
// here is not reported.
void SyncDir() {
    vexo::UniqueFd dir(vexo::sys::Open(kDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir) vexo::sys::Fsync(dir.get());
}

}  // namespace

namespace vexo::passwd {

// OPENSSL_cleanse is used because a plain memset before destruction could be optimized away.
Pending::~Pending() {
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

Status RecordPending(const Pending &pending) {
    const std::string path = RecordPath(pending.dn);
    if (path.empty() || !EnsureDir(true)) return Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
    std::string text;
    if (!Render(pending, &text)) return Status(-1).VEXO_CORE(KELBC_ERR_ARG);
    // Staged under a name of this call only, then moved into place: a reader
    // sees the old record or the whole new one.
    const std::string staging =
        path + ".staging." + std::to_string(getpid()) + "." + std::to_string(g_stagingCounter.fetch_add(1));
    bool ok = false;
    {
        UniqueFd fd(vexo::sys::Open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            // The data is synced before the rename, so the final name cannot point to contents
            // that never reached the disk.
            ok = WriteAll(fd.get(), text) && vexo::sys::Fsync(fd.get()) == 0;
            // Close comes first in the expression so it runs even after a failed write; release()
            // keeps UniqueFd from closing the descriptor a second time.
            ok = vexo::sys::Close(fd.release()) == 0 && ok;
        }
    }
    OPENSSL_cleanse(text.data(), text.size());
    if (ok && vexo::sys::Rename(staging.c_str(), path.c_str()) == 0) {
        SyncDir();
        return 0;
    }
    vexo::sys::Unlink(staging.c_str());
    VEXO_LOG_ERR("%s:%d Can't record the password change of [%s] (%m); nothing changed", pending.dn.c_str());
    return Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
}

int LoadPending(const std::string &dn, Pending *pending) {
    const std::string path = RecordPath(dn);
    if (path.empty() || !EnsureDir(false)) return 0;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link.
    // The checks below then use the open descriptor, so they concern the very file that is read.
    UniqueFd fd(vexo::sys::Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd) return errno == ENOENT ? 0 : -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxRecord) {
        VEXO_LOG_ERR("%s:%d The pending password record of [%s] is not a private file; kept", dn.c_str());
        return -1;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = vexo::sys::Read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // A file that shrank while being read gives a shorter text, which Parse refuses. Comparing the
    // DN ties the contents to the name it was looked up by.
    const bool ok = Parse(text, pending) && pending->dn == dn;
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) {
        VEXO_LOG_ERR("%s:%d The pending password record of [%s] cannot be read; kept", dn.c_str());
        return -1;
    }
    return 1;
}

int DropPending(const std::string &dn, const Pending *expected) {
    const std::string path = RecordPath(dn);
    if (path.empty()) return -1;
    if (expected) {
        Pending now;
        if (LoadPending(dn, &now) == 1 &&
            (now.when != expected->when || now.password != expected->password ||
             now.parts.samba != expected->parts.samba || now.parts.shadow != expected->parts.shadow))
            return 0;  // another change's record
    }
    // A record that is already gone counts as removed, so dropping twice is harmless.
    if (vexo::sys::Unlink(path.c_str()) < 0 && errno != ENOENT) {
        VEXO_LOG_ERR("%s:%d Can't remove the pending password record of [%s] (%m)", dn.c_str());
        return -1;
    }
    SyncDir();
    return 0;
}

std::vector<std::string> PendingDNs() {
    std::vector<std::string> dns;
    if (!EnsureDir(false)) return dns;
    struct CloseDir {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(opendir(kDir));
    if (!dir) return dns;
    while (const dirent *e = readdir(dir.get())) {
        const std::string name = e->d_name;
        // Skips the dot entries and leftover staging files, whose names are longer than 64
        // characters.
        if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        UniqueFd fd(vexo::sys::Open((std::string(kDir) + "/" + name).c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (!fd) continue;
        char buf[kMaxRecord];
        const ssize_t n = vexo::sys::Read(fd.get(), buf, sizeof buf);
        if (n <= 0) continue;
        const std::string text(buf, static_cast<size_t>(n));
        size_t pos = 0;
        std::string line, dn;
        // The DN is the fourth line, so listing needs no decryption. A DN whose hash differs from
        // the file name is left out.
        for (int i = 0; i < 4 && NextLine(text, &pos, &line); ++i) {
            if (i == 3 && Unbase64(line, &dn) && Sha256Hex(dn) == name) dns.push_back(dn);
        }
        OPENSSL_cleanse(buf, sizeof buf);
    }
    return dns;
}

}  // namespace vexo::passwd
