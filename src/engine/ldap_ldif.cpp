// LDIF writer for the change files that ldapmodify reads (RFC 2849).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/ldap_ldif.h"
#include "foundation/ldap_debug.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "internal/sys_calls.h"
#include "internal/temp_file.h"
#include "kelbc_base64.h"
#include "vexoldap.h"

namespace {

std::atomic<int> g_ldifCounter{0};

// RFC 2849 SAFE-STRING: no NUL, LF, CR or byte above 127, no leading space,
// ':' or '<'. LDIF readers (ldapmodify, our own parser) skip every blank
// after the colon, so a leading tab, vertical tab or form feed would be lost
// as well; and a trailing space is not kept by LDIF readers either, so such
// values go in base64 form as the RFC advises.
bool IsSafeString(const std::string &s) {
    if (s.empty()) return true;
    unsigned char first = static_cast<unsigned char>(s[0]);
    if (first == ' ' || first == '\t' || first == '\v' || first == '\f' || first == ':' || first == '<') return false;
    if (s.back() == ' ') return false;
    for (unsigned char c : s) {
        if (c == 0 || c == '\n' || c == '\r' || c > 127) return false;
    }
    return true;
}

// An attribute description (RFC 4512: name or OID with options): letters,
// digits, '-', '.' and ';'. Nothing else can reach a line of its own.
bool IsAttrName(const char *sz) {
    if (!*sz) return false;
    for (const char *p = sz; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ';';
        if (!ok) return false;
    }
    return true;
}

// A word written bare after "changetype: " or as a typed value: one line, no
// leading or trailing blank.
bool IsOneLine(const std::string &s) {
    if (s.find_first_of("\n\r") != std::string::npos) return false;
    return s.empty() || (s.front() != ' ' && s.back() != ' ');
}

bool IsBase64Text(const std::string &s) {
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                  c == '=';
        if (!ok) return false;
    }
    return true;
}

std::string VFormat(const char *szFormat, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, szFormat, copy);
    va_end(copy);
    if (n < 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, szFormat, ap);
    return s;
}

void Put(VEXOLDAP_LDIF *pLDIF, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), pLDIF->pFile);
    std::fputc('\n', pLDIF->pFile);
}

// "name: value" for a safe value, else "name:: base64". False when the
// base64 form cannot be made.
bool ValueLine(const char *szName, const std::string &value, std::string *pLine) {
    if (IsSafeString(value)) {
        *pLine = std::string(szName) + ": " + value;
        return true;
    }
    std::unique_ptr<char, decltype(&std::free)> b64(KELBCBase64SzEncodeOneLine(value.data(), value.size()), &std::free);
    if (!b64) return false;
    *pLine = std::string(szName) + ":: " + b64.get();  // b64 is freed also when this throws
    return true;
}

void Count(VEXOLDAP_LDIF *pLDIF) {
    ++pLDIF->nAttrTotal;
    ++pLDIF->nAttrInEntry;
}

// Each writer first makes its whole line, so a failure writes nothing.
using LineMaker = int (*)(VEXOLDAP_LDIF *, const char *, const char *, const char *, va_list, std::string *);

// The plain line: "attr: value", or base64 form for a value that is not safe.
int PlainLine(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *, const char *szFormat, va_list ap,
              std::string *pLine) {
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(((void *)0) != szFormat);
    VEXO_CHECK(IsAttrName(szAttr));
    return ValueLine(szAttr, VFormat(szFormat, ap), pLine) ? 0 : -1;
}

// "attr:: base64" of the formatted value.
int Base64Line(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *, const char *szFormat, va_list ap,
               std::string *pLine) {
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(((void *)0) != szFormat);
    VEXO_CHECK(IsAttrName(szAttr));
    std::string value = VFormat(szFormat, ap);
    std::unique_ptr<char, decltype(&std::free)> b64(KELBCBase64SzEncodeOneLine(value.data(), value.size()), &std::free);
    if (!b64) {
        if (!IsSafeString(value)) return -1;
        *pLine = std::string(szAttr) + ": " + value;
        return 0;
    }
    *pLine = std::string(szAttr) + ":: " + b64.get();
    return 0;
}

// By type: "file" gives "attr:< URL", "base64" gives "attr:: text" with the
// text as given; any other type (NULL too) the plain line.
int TypedLine(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType, const char *szFormat, va_list ap,
              std::string *pLine) {
    if (!szType || (std::strcmp(szType, "file") != 0 && std::strcmp(szType, "base64") != 0))
        return PlainLine(pLDIF, szAttr, szType, szFormat, ap, pLine);
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(((void *)0) != szFormat);
    VEXO_CHECK(IsAttrName(szAttr));
    std::string value = VFormat(szFormat, ap);
    const bool file = std::strcmp(szType, "file") == 0;
    // A URL or an encoded text is written as given: it must stay one line of its kind.
    VEXO_CHECK_TEXT_RET(file ? IsOneLine(value) : IsBase64Text(value), "value is one line of its type", -1);
    *pLine = std::string(szAttr) + (file ? ":< " : ":: ") + value;
    return 0;
}

// Writes one attribute line made by `make`; counted once.
int WriteAttr(LineMaker make, VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType, const char *szFormat,
              va_list ap) {
    return vexo::NoThrow(-1, [&] {
        std::string line;
        if (make(pLDIF, szAttr, szType, szFormat, ap, &line) < 0) return -1;
        Put(pLDIF, line);
        Count(pLDIF);
        return 0;
    });
}

// The separator, "<op>: attr" (counted) and, when szFormat is given, the line
// made by `make` (counted). Nothing is written when a line cannot be made.
int WriteMod(const char *szOp, LineMaker make, VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType,
             const char *szFormat, va_list ap) {
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szAttr);
    VEXO_CHECK(IsAttrName(szAttr));
    return vexo::NoThrow(-1, [&] {
        std::string header = std::string(szOp) + ": " + szAttr;
        std::string line;
        if (szFormat && make(pLDIF, szAttr, szType, szFormat, ap, &line) < 0) return -1;
        vexo::LdifSepAttr(pLDIF);
        Put(pLDIF, header);
        Count(pLDIF);
        if (szFormat) {
            Put(pLDIF, line);
            Count(pLDIF);
        }
        return 0;
    });
}

int OpenFile(VEXOLDAP_LDIF *pLDIF, const char *szFileName) {
    int fd = -1;
    if (szFileName) {
        std::snprintf(pLDIF->szFileName, sizeof pLDIF->szFileName, "%s", szFileName);
        fd = vexo::sys::Open(pLDIF->szFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                             S_IRUSR | S_IWUSR);
    } else {
        // A name left behind by an earlier process of the same id is never reused.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::snprintf(pLDIF->szFileName, sizeof pLDIF->szFileName, VEXO_PATH_LDIF_TMP_FORMAT,
                          static_cast<int>(getpid()), g_ldifCounter.fetch_add(1));
            fd = vexo::sys::Open(pLDIF->szFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 S_IRUSR | S_IWUSR);
            if (fd >= 0 || errno != EEXIST) break;
        }
    }
    if (fd >= 0) pLDIF->pFile = vexo::sys::Fdopen(fd, "w");
    if (!pLDIF->pFile) {
        if (fd >= 0) {
            vexo::sys::Close(fd);
            vexo::sys::Unlink(pLDIF->szFileName);
        }
        pLDIF->szFileName[0] = '\0';
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    return 0;
}

}  // namespace

namespace vexo {

int LdifInit(VEXOLDAP_LDIF *pLDIF, const char *szFileName) {
    std::memset(pLDIF, 0, sizeof *pLDIF);
    // A name that does not fit is refused rather than cut into another file's name.
    if (szFileName) VEXO_CHECK(strlen(szFileName) < sizeof pLDIF->szFileName && 0 != strlen(szFileName));
    return OpenFile(pLDIF, szFileName);
}

int LdifInitAnonymous(VEXOLDAP_LDIF *pLDIF, UniqueFd *pText) {
    std::memset(pLDIF, 0, sizeof *pLDIF);
    pText->reset();
    UniqueFd text(vexo::sys::MemfdCreate("vexoldap-ldif", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (text && vexo::sys::Fchmod(text.get(), S_IRUSR | S_IWUSR) == 0) {
        // The stream owns its own copy, so closing it leaves the text open.
        const int copy = vexo::sys::Fcntl(text.get(), F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            pLDIF->pFile = vexo::sys::Fdopen(copy, "w");
            if (!pLDIF->pFile) vexo::sys::Close(copy);
        }
    }
    if (!pLDIF->pFile) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    *pText = std::move(text);
    return 0;
}

int LdifSealAnonymous(VEXOLDAP_LDIF *pLDIF, int text) {
    if (LdifClose(pLDIF) < 0) return -1;
    if (vexo::sys::Fcntl(text, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        vexo::sys::Lseek(text, 0, SEEK_SET) != 0) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    return 0;
}

int LdifTargetDN(VEXOLDAP_LDIF *pLDIF, const char *szDN) {
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szDN);
    return NoThrow(-1, [&] {
        std::string line;
        if (!ValueLine("dn", szDN, &line)) return -1;
        if (pLDIF->nEntry > 0) std::fputc('\n', pLDIF->pFile);
        Put(pLDIF, line);
        ++pLDIF->nEntry;
        pLDIF->nAttrInEntry = 0;
        return 0;
    });
}

int LdifChangeType(VEXOLDAP_LDIF *pLDIF, const char *szType) {
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szType);
    VEXO_CHECK(IsAttrName(szType));
    return NoThrow(-1, [&] {
        Put(pLDIF, std::string("changetype: ") + szType);
        return 0;
    });
}

int LdifSepAttr(VEXOLDAP_LDIF *pLDIF) {
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    if (pLDIF->nAttrInEntry != 0) std::fputs("-\n", pLDIF->pFile);
    return 0;
}

int LdifClose(VEXOLDAP_LDIF *pLDIF) {
    if (!pLDIF->pFile) return 0;
    // A copy of the descriptor outlives the stream, so that a file whose
    // text did not all reach it can still be emptied after the close.
    // (Not through the system-call table: it is no part of the writing.)
    const int keep = ::fcntl(fileno(pLDIF->pFile), F_DUPFD_CLOEXEC, 0);
    bool failed = std::fflush(pLDIF->pFile) != 0 || std::ferror(pLDIF->pFile);
    failed = std::fclose(pLDIF->pFile) != 0 || failed;
    pLDIF->pFile = nullptr;
    if (failed) {
        // What did reach the file is a part of the change: emptied, so that
        // nobody (the modify runner, a caller that ignores this result) can
        // apply that part; the runner refuses a file that is empty while
        // the record counts lines in it.
        // (The results are used: a (void) cast does not quiet glibc's
        // warn_unused_result in a _FORTIFY_SOURCE build, the package's.)
        int emptied = 0;
        if (keep >= 0)
            emptied = ::ftruncate(keep, 0);
        else if (pLDIF->szFileName[0])
            emptied = ::truncate(pLDIF->szFileName, 0);
        if (emptied != 0) VEXO_LOG_ERR("%s:%d cannot empty the unfinished LDIF file [%s]", pLDIF->szFileName);
    }
    if (keep >= 0) ::close(keep);
    if (failed) {
        KELBC_ERR_SET(KELBC_ERR_OPEN);
        return -1;
    }
    return 0;
}

bool LdifComplete(const VEXOLDAP_LDIF *pLDIF, int fd, std::string *pWhy) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *pWhy = std::string("cannot be looked at: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        *pWhy = "is not the library's own regular file";
        return false;
    }
    if (pLDIF->nAttrTotal < 1 && pLDIF->nEntry < 1) return true;
    if (st.st_size == 0) {
        *pWhy = "is empty although lines were written to it";
        return false;
    }
    // Every line the writers write ends with a line feed.
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last != '\n') {
        *pWhy = "does not end with a whole line";
        return false;
    }
    return true;
}

void LdifKeepCopy(int fd) noexcept {
    char szName[256];
    int out = -1;
    for (int attempt = 0; attempt < 1000 && out < 0; ++attempt) {
        std::snprintf(szName, sizeof szName, VEXO_PATH_LDIF_TMP_FORMAT, static_cast<int>(getpid()),
                      g_ldifCounter.fetch_add(1));
        out = ::open(szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        VEXO_LOG_ERR("%s:%d the change is not kept for inspection: %m");
        return;
    }
    char buf[8192];
    off_t off = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        off += n;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ::close(out) == 0 && ok;
    if (ok) {
        VEXO_LOG_ERR("%s:%d change kept for inspection: %s", szName);
    } else {
        ::unlink(szName);
        VEXO_LOG_ERR("%s:%d the change is not kept for inspection: [%s] cannot be written", szName);
    }
}

int LdifUnlink(VEXOLDAP_LDIF *pLDIF) {
    if (pLDIF->szFileName[0] && !DebugEnabled()) vexo::sys::Unlink(pLDIF->szFileName);
    pLDIF->szFileName[0] = '\0';
    return 0;
}

int LdifIsEmpty(const VEXOLDAP_LDIF *pLDIF) {
    VEXO_CHECK_RET(0 != strlen(pLDIF->szFileName), 1);
    return pLDIF->nAttrTotal < 1 ? 1 : 0;
}

int LdifAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = WriteAttr(PlainLine, pLDIF, szAttr, nullptr, szFormat, ap);
    va_end(ap);
    return rc;
}

int LdifVAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap) {
    // A "replace" without its value line would remove every value.
    VEXO_CHECK(((void *)0) != szFormat);
    return WriteMod("replace", PlainLine, pLDIF, szAttr, nullptr, szFormat, ap);
}

int LdifAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = LdifVAttrReplace(pLDIF, szAttr, szFormat, ap);
    va_end(ap);
    return rc;
}

}  // namespace vexo

extern "C" {

VEXOLDAP_API int VEXOLDAPLdifInit(VEXOLDAP_LDIF *pLDIF, const char *szFileName) {
    VEXO_CHECK(((void *)0) != pLDIF);
    return vexo::LdifInit(pLDIF, szFileName);
}

VEXOLDAP_API int VEXOLDAPLdifTargetDN(VEXOLDAP_LDIF *pLDIF, const char *szDN) {
    VEXO_CHECK(((void *)0) != pLDIF);
    return vexo::LdifTargetDN(pLDIF, szDN);
}

VEXOLDAP_API int VEXOLDAPLdifChangeType(VEXOLDAP_LDIF *pLDIF, const char *szType) {
    VEXO_CHECK(((void *)0) != pLDIF);
    return vexo::LdifChangeType(pLDIF, szType);
}

VEXOLDAP_API int VEXOLDAPLdifLine(VEXOLDAP_LDIF *pLDIF, const char *szFormat, ...) {
    VEXO_CHECK(((void *)0) != pLDIF);
    VEXO_CHECK(((void *)0) != pLDIF->pFile);
    VEXO_CHECK(((void *)0) != szFormat);
    va_list ap;
    va_start(ap, szFormat);
    int rc = vexo::NoThrow(-1, [&] {
        Put(pLDIF, VFormat(szFormat, ap));
        return 0;
    });
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifSepAttr(VEXOLDAP_LDIF *pLDIF) {
    VEXO_CHECK(((void *)0) != pLDIF);
    return vexo::LdifSepAttr(pLDIF);
}

VEXOLDAP_API int VEXOLDAPLdifVAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap) {
    return WriteAttr(PlainLine, pLDIF, szAttr, nullptr, szFormat, ap);
}

VEXOLDAP_API int VEXOLDAPLdifAttr(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = WriteAttr(PlainLine, pLDIF, szAttr, nullptr, szFormat, ap);
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifVAttr64(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, va_list ap) {
    return WriteAttr(Base64Line, pLDIF, szAttr, nullptr, szFormat, ap);
}

VEXOLDAP_API int VEXOLDAPLdifAttr64(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = WriteAttr(Base64Line, pLDIF, szAttr, nullptr, szFormat, ap);
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifVAttrBin(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType,
                                      const char *szFormat, va_list ap) {
    return WriteAttr(TypedLine, pLDIF, szAttr, szType, szFormat, ap);
}

VEXOLDAP_API int VEXOLDAPLdifAttrBin(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType, const char *szFormat,
                                     ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = WriteAttr(TypedLine, pLDIF, szAttr, szType, szFormat, ap);
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifAttrReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = vexo::LdifVAttrReplace(pLDIF, szAttr, szFormat, ap);
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifAttrBinReplace(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szType,
                                            const char *szFormat, ...) {
    VEXO_CHECK(((void *)0) != szFormat);
    va_list ap;
    va_start(ap, szFormat);
    int rc = WriteMod("replace", TypedLine, pLDIF, szAttr, szType, szFormat, ap);
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifAttrDelete(VEXOLDAP_LDIF *pLDIF, const char *szAttr, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int rc = WriteMod("delete", PlainLine, pLDIF, szAttr, nullptr, szFormat, ap);
    va_end(ap);
    return rc;
}

VEXOLDAP_API int VEXOLDAPLdifIsEmpty(const VEXOLDAP_LDIF *pLDIF) {
    VEXO_CHECK_RET(((void *)0) != pLDIF, 1);
    return vexo::LdifIsEmpty(pLDIF);
}

VEXOLDAP_API int VEXOLDAPLdifClose(VEXOLDAP_LDIF *pLDIF) {
    VEXO_CHECK(((void *)0) != pLDIF);
    return vexo::LdifClose(pLDIF);
}

VEXOLDAP_API int VEXOLDAPLdifUnlink(VEXOLDAP_LDIF *pLDIF) {
    VEXO_CHECK(((void *)0) != pLDIF);
    return vexo::LdifUnlink(pLDIF);
}

}  // extern "C"
