// Reading the attribute profile from an nslcd configuration file: its
// "filter" lines (map name, filter) and "map" lines (map name, attribute,
// replacement) into the same filter and map hashes the SSSD profile read
// fills.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sz_list.h"
#include "kelbc_hash.h"
#include "kelbc_strtok.h"
#include "vexoldap.h"

namespace {

// Map keys ("%s %s" of map name and attribute) hold at most this many characters.
constexpr size_t kMapKeyMax = 127;

const char *const kFilterDefaults[] = {"passwd", "shadow", "group"};
const char *const kMapDefaults[] = {"passwd uid",          "passwd uidNumber", "passwd gidNumber", "shadow uid",
                                    "shadow userPassword", "group cn",         "group gidNumber",  "group memberUid"};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
// getline's buffer.
struct LineBuffer {
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(p); }
    char *p = nullptr;
    size_t cap = 0;
};

int SetValue(KELBSzHash **ppHash, const std::string &key, const char *szValue) {
    if (KELBCSzHashSetValue(ppHash, key.c_str(), szValue) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue(%s,%s) failed [0x%04X %s:%d]", key.c_str(), szValue,
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Begins with "(", ends with ")" and its parentheses balance.
bool IsWholeFilter(const char *sz) {
    size_t len = std::strlen(sz);
    if (len < 2 || sz[0] != '(' || sz[len - 1] != ')') return false;
    long depth = 0;
    for (size_t i = 0; i < len; ++i) {
        if (sz[i] == '(') ++depth;
        if (sz[i] == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

// One line of the file, without its line feed.
int ReadLine(const char *szLine, KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    vexo::SzList tokens(1024);
    if (!tokens) {
        VEXO_LOG_ERR("%s:%d KELBCSzListAlloc() failed [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (KELBCStrTok(szLine, " \t", tokens.address()) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCStrTok(%s) failed [0x%04X %s:%d]", szLine, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    const char *first = tokens.at(0);
    if (first == nullptr) return 0;

    if (::strcasecmp(first, "filter") == 0) {
        const char *map = tokens.at(1);
        const char *filter = tokens.at(2);
        if (map == nullptr || filter == nullptr) return 0;
        // A filter is one token: one written with blanks inside is cut at the
        // first blank and then fails this test. The parentheses must balance
        // as well, or "(&(objectClass=user) (uid=*))" would be read as its
        // first token "(&(objectClass=user)", a filter nobody wrote.
        if (!IsWholeFilter(filter)) return 0;
        return SetValue(ppshFilter, map, filter);
    }
    if (::strcasecmp(first, "map") == 0) {
        const char *map = tokens.at(1);
        const char *attr = tokens.at(2);
        const char *value = tokens.at(3);
        if (map == nullptr || attr == nullptr || value == nullptr) return 0;
        std::string key = std::string(map) + " " + attr;
        if (key.size() > kMapKeyMax) key.resize(kMapKeyMax);
        return SetValue(ppshMap, key, value);
    }
    return 0;
}

vexo::Status NslcdProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    for (const char *key : kFilterDefaults) {
        if (KELBCSzHashSetValue(ppshFilter, key, "") < 0) {
            VEXO_LOG_ERR("%s:%d Init \"%s\" failed [0x%04X %s:%d]", key, VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    for (const char *key : kMapDefaults) {
        if (KELBCSzHashSetValue(ppshMap, key, "") < 0) {
            VEXO_LOG_ERR("%s:%d Init \"%s\" failed [0x%04X %s:%d]", key, VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }

    std::unique_ptr<FILE, FileCloser> file(std::fopen(szFile, "re"));
    if (!file) return vexo::Status(-1).VEXO_CORE(KELBC_ERR_OPEN);
    LineBuffer line;
    ssize_t n;
    while ((n = ::getline(&line.p, &line.cap, file.get())) >= 0) {
        char *raw = line.p;
        if (raw[0] == '\0' || raw[0] == '\n' || raw[0] == '#') continue;
        if (raw[n - 1] == '\n') raw[n - 1] = '\0';
        if (ReadLine(raw, ppshFilter, ppshMap) < 0) return -1;
    }
    if (std::ferror(file.get())) {
        // A file that cannot be read to its end is not a profile read.
        return vexo::Status(-1).VEXO_CORE(KELBC_ERR_READ);
    }
    return 0;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPNslcdProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    VEXO_CHECK(((void *)0) != szFile);
    VEXO_CHECK(((void *)0) != ppshFilter);
    VEXO_CHECK(((void *)0) != *ppshFilter);
    VEXO_CHECK(((void *)0) != ppshMap);
    VEXO_CHECK(NULL != *ppshMap);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(NslcdProfileGet(szFile, ppshFilter, ppshMap)); });
}

}  // extern "C"
