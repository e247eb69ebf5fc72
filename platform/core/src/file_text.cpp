// The text model and the atomic rewrite shared by the file editors.
#include "file_text.h"

#include "kelbc_fault.h"
#include "kelbc_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelbc {

int Fail(int nCode, const char *szFile, int nLine) {
    KELBCErrSetEx(nCode, szFile, nLine);
    return -1;
}

// Strips one "\n" and then one "\r", so LF and CRLF files give the same text. The view points into
// raw and is valid only until raw changes.
std::string_view Line::Text() const {
    std::string_view sv(raw);
    if (!sv.empty() && sv.back() == '\n') sv.remove_suffix(1);
    if (!sv.empty() && sv.back() == '\r') sv.remove_suffix(1);
    return sv;
}

// The whole file is read before lines is touched, so a failed read leaves the caller's lines as
// they were.
int ReadLines(const char *szPath, Lines &lines, bool *pMissing) {
    if (pMissing) *pMissing = false;
    // The injected failure sets EACCES, so it is not taken for a missing file and Edit won't go on
    // to create one.
    int fd = KELBCFaultHit(KELBC_FAULT_OPEN) ? (errno = EACCES, -1) : open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (pMissing) *pMissing = (errno == ENOENT);
        return KELBC_FAIL(KELBC_ERR_OPEN);
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return KELBC_FAIL(KELBC_ERR_OPEN);
        }
        if (n == 0) break;
        // append can run out of memory; the descriptor is closed before the exception goes on to
        // the caller.
        try {
            data.append(buf, static_cast<size_t>(n));
        } catch (...) {
            close(fd);
            throw;
        }
    }
    close(fd);
    lines.clear();
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        // Each line keeps its own ending: "a\nb" gives "a\n" and "b", while "a\n" gives one line
        // and no empty second one. Join therefore restores the exact bytes of unedited lines.
        size_t end = (nl == std::string::npos) ? data.size() : nl + 1;
        lines.push_back(Line{data.substr(pos, end - pos)});
        pos = end;
    }
    return 0;
}

std::string Join(const Lines &lines) {
    size_t total = 0;
    for (const Line &l : lines) total += l.raw.size();
    std::string out;
    out.reserve(total);
    for (const Line &l : lines) out += l.raw;
    return out;
}

namespace {

// write may take fewer bytes than offered, so the loop continues from the bytes done and retries
// after a signal.
bool WriteAllFd(int fd, const std::string &content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gives fd the extended attributes (POSIX ACLs included) of the file at
// szPath, so that a rewrite keeps them. True on success or when there are none.
bool CopyXattrs(const char *szPath, int fd) {
    // O_NOFOLLOW refuses a symbolic link at the final name, and O_NONBLOCK keeps the open from
    // waiting if the path is a FIFO.
    int src = open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (src < 0) return false;
    bool ok = true;
    // A size of 0 asks for the length of the name list; the second call fills a buffer of that
    // length.
    ssize_t n = flistxattr(src, nullptr, 0);
    std::string names(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) n = flistxattr(src, names.data(), names.size());
    // A file system without extended attributes has nothing to copy and counts as success. n stays
    // negative, so the loop is skipped.
    if (n < 0) ok = errno == ENOTSUP;
    for (ssize_t pos = 0; ok && n > 0 && pos < n;) {
        const char *name = names.c_str() + pos;
        // The list holds NUL-terminated names back to back, so the step is the length plus 1: from
        // "user.a" at 0 the next name starts at 7.
        pos += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t v = fgetxattr(src, name, nullptr, 0);
        if (v < 0) {
            // ENODATA means the attribute vanished after it was listed, so it is skipped.
            ok = errno == ENODATA;
            continue;
        }
        std::string value(static_cast<size_t>(v), '\0');
        // An empty value is not fetched, because a size of 0 would again ask for the length
        // instead of reading.
        v = v ? fgetxattr(src, name, value.data(), value.size()) : 0;
        ok = v >= 0 && fsetxattr(fd, name, value.data(), static_cast<size_t>(v), 0) == 0;
    }
    close(src);
    return ok;
}

}  // namespace

// The process id keeps processes apart and the atomic counter keeps threads apart. Sharing
// szPath's directory is what lets WriteAtomic move the file into place with a plain rename.
int CreateBeside(const char *szPath, std::string *pName) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%d.%u", static_cast<int>(getpid()),
                      counter.fetch_add(1, std::memory_order_relaxed));
        std::string name = std::string(szPath) + suffix;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *pName = std::move(name);
            return fd;
        }
        // A taken name leads to another try with the next number, up to 100 in all; other errors
        // end the search at once.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Builds the full replacement in a neighbouring file and renames it over szPath as the last step,
// so a reader opening the path gets the old content or the new, not a mixture. Every failure
// before the rename leaves the old file in place.
int WriteAtomic(const char *szPath, const std::string &content, bool blCreate) {
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link fails the regular-file test below instead
    // of being replaced by a plain file.
    bool exists = lstat(szPath, &st) == 0;
    if (!exists && errno != ENOENT) return KELBC_FAIL(KELBC_ERR_OPEN);
    if (exists && !S_ISREG(st.st_mode)) return KELBC_FAIL(KELBC_ERR_OPEN);
    if (!exists && !blCreate) return KELBC_FAIL(KELBC_ERR_OPEN);

    std::string tmpl;
    int fd = KELBCFaultHit(KELBC_FAULT_OPEN) ? -1 : CreateBeside(szPath, &tmpl);  // exclusive, 0600
    if (fd < 0) return KELBC_FAIL(KELBC_ERR_OPEN);
    auto abandon = [&](int code) {
        close(fd);
        unlink(tmpl.c_str());
        return KELBC_FAIL(code);
    };
    if (exists) {
        struct stat tst {};
        if (fstat(fd, &tst) < 0) return abandon(KELBC_ERR_OPEN);
        if ((tst.st_uid != st.st_uid || tst.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) < 0)
            return abandon(KELBC_ERR_ATTR);
        // Comes after fchown, which can clear the set-user-ID and set-group-ID bits.
        if (fchmod(fd, st.st_mode & 07777) < 0) return abandon(KELBC_ERR_ATTR);
        // After the mode, so that an ACL's mask stays as it was.
        if (!CopyXattrs(szPath, fd)) return abandon(KELBC_ERR_ATTR);
    }
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // incomplete content.
    if (!WriteAllFd(fd, content) || fsync(fd) < 0) return abandon(KELBC_ERR_OPEN);
    // abandon can't be used from here on, since it would close the descriptor a second time.
    if (close(fd) < 0) {
        unlink(tmpl.c_str());
        return KELBC_FAIL(KELBC_ERR_OPEN);
    }
    if (rename(tmpl.c_str(), szPath) < 0) {
        unlink(tmpl.c_str());
        return KELBC_FAIL(KELBC_ERR_RENAME);
    }
    return 0;
}

bool HasLineBreak(std::string_view sv) { return sv.find_first_of("\r\n") != std::string_view::npos; }
// Null counts as having no line break, which lets KELBCFileSetSection pass its optional new name
// unchecked.
bool HasLineBreak(const char *sz) { return sz && std::strpbrk(sz, "\r\n") != nullptr; }

// Returns a view into sv, empty when there are only blanks. For "  a b " b is 2 and e is 4, giving
// the 3 characters "a b".
std::string_view Trim(std::string_view sv) {
    size_t b = sv.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = sv.find_last_not_of(" \t");
    return sv.substr(b, e - b + 1);
}

// "[]" is accepted as a header with an empty name.
bool IsHeader(std::string_view text, std::string_view *pName) {
    std::string_view t = Trim(text);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    if (pName) *pName = t.substr(1, t.size() - 2);
    return true;
}

// Splits at the first "=", so "a = b=c" gives "a" and "b=c". "= x" also succeeds, with an empty
// key, which callers storing keys must check. Both results are views into text.
bool ParsePair(std::string_view text, std::string_view *pKey, std::string_view *pValue) {
    std::string_view t = Trim(text);
    if (t.empty() || t.front() == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    if (pKey) *pKey = Trim(t.substr(0, eq));
    if (pValue) *pValue = Trim(t.substr(eq + 1));
    return true;
}

bool ValidFormat(const char *szFormat) {
    if (!szFormat) return false;
    int conversions = 0;
    for (const char *p = szFormat; *p; ++p) {
        if (*p == '\r') return false;
        if (*p == '\n' && p[1] != '\0') return false;
        if (*p != '%') continue;
        // A lone "%" at the end puts p on the terminating NUL, which is refused below before the
        // loop could step past it.
        ++p;
        if (*p == 's') {
            ++conversions;
        } else if (*p != '%') {
            return false;
        }
    }
    return conversions == 2;
}

// Relies on ValidFormat: after "%" comes "%" or "s", and "%s" occurs twice, first for the key,
// then for the value. "%s: %s" with a and 1 gives "a: 1\n".
std::string FormatPair(const char *szFormat, std::string_view key, std::string_view value) {
    std::string out;
    int n = 0;
    for (const char *p = szFormat; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
        } else {
            out += (n++ == 0) ? key : value;
        }
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

// Copies the pairs, so the result doesn't depend on the hash afterwards. After a refusal pairs may
// hold the entries before the bad one, so the result must be checked before using it. The
// temporary key list is freed on the error and exception paths too.
int HashPairs(const KELBSzHash *pHash, Pairs &pairs) {
    pairs.clear();
    if (!pHash) return 0;
    KELBSzList *keys = KELBCSzListAlloc(pHash->nPair > 0 ? pHash->nPair : 1);
    if (!keys) return -1;
    int rc = 0;
    try {
        if (KELBCSzHashEnumKey(pHash, &keys) < 0) {
            rc = -1;
        } else {
            for (int i = 0; i < keys->nItem; ++i) {
                const char *key = KELBCSzListGet(keys, i);
                const char *value = key ? KELBCSzHashGetValue(pHash, key) : nullptr;
                if (!key || !value || !*key || HasLineBreak(key) || HasLineBreak(value)) {
                    rc = KELBC_FAIL(KELBC_ERR_ARG);
                    break;
                }
                pairs.emplace_back(key, value);
            }
        }
    } catch (...) {
        KELBCSzListFree(keys);
        throw;
    }
    KELBCSzListFree(keys);
    return rc;
}

const char *PairFormat(const char *szFormat) {
    const char *fmt = szFormat ? szFormat : "%s = %s\n";
    return ValidFormat(fmt) ? fmt : nullptr;
}

}  // namespace kelbc
