// The SSSD and nslcd profile readers on arbitrary file content. Both must
// read any file (0), never crash or leak, and fill the filter and map hashes
// exactly as a reference reading of the same bytes says: every default key
// first, in order, then what the file sets. For the SSSD reader the pair
// lines come from the core's pair reader, which is itself compared with a
// reference reading of "key = value" lines when the file holds no NUL byte.
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "vexoldap.h"

// Logging is stubbed out so that rejected input lines do not reach the system log on each run.
// Fortified builds call __syslog_chk in place of syslog, so both names are needed.
extern "C" void syslog(int, const char *, ...) {}
extern "C" void __syslog_chk(int, int, const char *, ...) {}

namespace {

// Aborting makes the fuzzer keep the current input as a crash. Several callers put the work
// itself, such as fopen or fwrite, inside cond, so this must not become an assert that NDEBUG
// removes.
void Check(bool cond, const char *what) {
    if (!cond) {
        std::fprintf(stderr, "profile_read_fuzz: %s\n", what);
        std::abort();
    }
}

// An ordered map like the core hash: insertion order, a set keeps its place.
struct Ordered {
    std::vector<std::pair<std::string, std::string>> items;
    void Set(const std::string &k, const std::string &v) {
        for (auto &kv : items)
            if (kv.first == k) {
                kv.second = v;
                return;
            }
        items.emplace_back(k, v);
    }
    const std::string *Get(const std::string &k) const {
        for (const auto &kv : items)
            if (kv.first == k) return &kv.second;
        return nullptr;
    }
};

// Copies every pair in enumeration order, so the result stays usable after the hash is freed.
Ordered FromHash(const KELBSzHash *h) {
    Ordered o;
    KELBSzList *keys = KELBCSzListAlloc(16);
    Check(keys && KELBCSzHashEnumKey(h, &keys) >= 0, "enumerate keys");
    for (int i = 0; i < keys->nItem; ++i) o.Set(keys->rgszItem[i], KELBCSzHashGetValue(h, keys->rgszItem[i]));
    KELBCSzListFree(keys);
    return o;
}

// Vector equality compares positions too, so the same pairs in a different order are a mismatch.
void CheckSame(const Ordered &want, const Ordered &got, const char *what) {
    if (want.items == got.items) return;
    for (const auto &kv : want.items) std::fprintf(stderr, "want [%s] = [%s]\n", kv.first.c_str(), kv.second.c_str());
    for (const auto &kv : got.items) std::fprintf(stderr, "got  [%s] = [%s]\n", kv.first.c_str(), kv.second.c_str());
    Check(false, what);
}

// Applied only to strings put together from parts (map keys, SSSD filters). Values taken straight
// from the file are compared at full length.
std::string Cut127(std::string s) {
    if (s.size() > 127) s.resize(127);
    return s;
}

// Each piece keeps its newline: "a\n\nb" gives "a\n", "\n" and "b". No piece is empty, which lets
// the callers read the first and last character unchecked.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string CString(const std::string &s) { return s.substr(0, s.find('\0')); }

// ---- nslcd ---------------------------------------------------------------

bool WholeFilter(const std::string &s) {
    // Only the outer characters and the nesting balance count: "(a)(b)" passes, while "(a))(b)"
    // fails when the depth reaches -1.
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
    long depth = 0;
    for (char c : s) {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

void NslcdReference(const std::string &text, Ordered *filter, Ordered *map) {
    for (const char *k : {"passwd", "shadow", "group"}) filter->Set(k, "");
    for (const char *k : {"passwd uid", "passwd uidNumber", "passwd gidNumber", "shadow uid", "shadow userPassword",
                          "group cn", "group gidNumber", "group memberUid"})
        map->Set(k, "");
    for (std::string raw : Lines(text)) {
        // A comment needs '#' in the first column. An indented one is tokenised and then dropped,
        // because its first word is neither keyword.
        if (raw[0] == '\0' || raw[0] == '\n' || raw[0] == '#') continue;
        if (raw.back() == '\n') raw.pop_back();
        // The newline goes first, then everything from the first NUL on.
        std::string line = CString(raw);
        std::vector<std::string> tok;
        size_t p = 0;
        while (true) {
            // Only blanks and tabs separate tokens, so a carriage return stays in the last one:
            // "(a)\r" does not end in ')' and is refused as a filter.
            p = line.find_first_not_of(" \t", p);
            if (p == std::string::npos) break;
            size_t e = line.find_first_of(" \t", p);
            if (e == std::string::npos) e = line.size();
            tok.push_back(line.substr(p, e - p));
            p = e;
        }
        if (tok.empty()) continue;
        if (strcasecmp(tok[0].c_str(), "filter") == 0) {
            // A filter containing a blank is split, so "(cn=a b)" arrives as "(cn=a", fails the
            // balance test and leaves the earlier value. Further tokens are ignored.
            if (tok.size() >= 3 && WholeFilter(tok[2])) filter->Set(tok[1], tok[2]);
        } else if (strcasecmp(tok[0].c_str(), "map") == 0) {
            // "map passwd uid cn" sets key "passwd uid" to "cn". A repeated key takes the last
            // value but keeps its first position.
            if (tok.size() >= 4) map->Set(Cut127(tok[1] + " " + tok[2]), tok[3]);
        }
    }
}

// ---- SSSD ----------------------------------------------------------------

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "key = value" lines of the whole file, first line of a key wins (no NUL bytes).
Ordered PairReference(const std::string &text) {
    Ordered pairs;
    for (std::string raw : Lines(text)) {
        if (!raw.empty() && raw.back() == '\n') raw.pop_back();
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string t = Trim(raw);
        // Section headers are skipped without being remembered, so keys of all sections share one
        // set.
        if (t.empty() || t[0] == '[') continue;
        // Splitting at the first '=' keeps later ones in the value: "k = a=b" gives "a=b".
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Trim(t.substr(0, eq));
        // Get returns a pointer, so a key first seen with an empty value still blocks later lines.
        if (key.empty() || pairs.Get(key)) continue;
        pairs.Set(key, Trim(t.substr(eq + 1)));
    }
    return pairs;
}

void SssdReference(const Ordered &pairs, Ordered *filter, Ordered *map) {
    for (const char *k : {"passwd", "group"}) filter->Set(k, "");
    for (const char *k : {"passwd uid", "passwd uidNumber", "passwd gidNumber", "passwd userPassword", "group cn",
                          "group gidNumber", "group memberUid"})
        map->Set(k, "");
    if (pairs.items.empty()) return;
    struct Side {
        const char *name;
        const VEXOLDAP_PROFILE_MAP *table;
    };
    for (const Side &side : {Side{"passwd", profile_user_map}, Side{"group", profile_group_map}}) {
        // Options apply in table order, not in the order of the file.
        for (const VEXOLDAP_PROFILE_MAP *row = side.table; row->sssdKey; ++row) {
            const std::string *opt = pairs.Get(row->sssdKey);
            if (!opt) continue;
            if (row->type == PROFILE_ATTRIBUTE) {
                map->Set(Cut127(std::string(side.name) + " " + row->defaultAttr), *opt);
            } else if (row->type == PROFILE_OBJECT_CLASS) {
                // This replaces the filter built so far, whereas a search filter row extends it.
                filter->Set(side.name, Cut127("(objectClass=" + *opt + ")"));
            } else if (row->type == PROFILE_SEARCH_FILTER) {
                // Get cannot return null here, since both names received defaults above. With
                // "(objectClass=x)" already set, the option "(uid=*)" gives
                // "(&(objectClass=x)(uid=*))".
                const std::string cur = *filter->Get(side.name);
                filter->Set(side.name, Cut127(cur.empty() ? *opt : "(&" + cur + *opt + ")"));
            }
        }
    }
}

std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // mkdtemp rewrites the X characters in place, so this must be a writable array. A directory
    // per process keeps parallel fuzzers off each other's file.
    char dir[] = "/tmp/profile_read_fuzz.XXXXXX";
    Check(mkdtemp(dir) != nullptr, "mkdtemp");
    g_file = std::string(dir) + "/profile.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The explicit size keeps embedded NUL bytes.
    const std::string text(reinterpret_cast<const char *>(data), size);
    FILE *f = std::fopen(g_file.c_str(), "we");
    // fclose flushes the buffered bytes, so it has to succeed before a reader opens the file.
    Check(f && std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fclose(f) == 0, "write the file");

    KELBSzHash *filter = KELBCSzHashAlloc(16), *map = KELBCSzHashAlloc(16);
    Check(filter && map, "hashes");
    Check(VEXOLDAPNslcdProfileGet(g_file.c_str(), &filter, &map) == 0, "nslcd profile read");
    Ordered wantFilter, wantMap;
    NslcdReference(text, &wantFilter, &wantMap);
    CheckSame(wantFilter, FromHash(filter), "nslcd filters");
    CheckSame(wantMap, FromHash(map), "nslcd map");
    KELBCSzHashFree(filter);
    KELBCSzHashFree(map);

    KELBSzHash *pairs = KELBCSzHashAlloc(16);
    Check(pairs && KELBCFileGetPair(g_file.c_str(), &pairs) >= 0, "pair lines");
    Ordered filePairs = FromHash(pairs);
    KELBCSzHashFree(pairs);
    // PairReference does not model NUL bytes, so such input skips this comparison; filePairs still
    // feeds the SSSD reference below.
    if (text.find('\0') == std::string::npos) CheckSame(PairReference(text), filePairs, "pair lines of the file");

    // Fresh hashes are needed because the SSSD reader leaves other keys in place, and nslcd's
    // "shadow" entries would show up as differences.
    filter = KELBCSzHashAlloc(16);
    map = KELBCSzHashAlloc(16);
    Check(filter && map, "hashes");
    Check(VEXOLDAPSSSDProfileGet(g_file.c_str(), &filter, &map) == 0, "SSSD profile read");
    Ordered sssdFilter, sssdMap;
    SssdReference(filePairs, &sssdFilter, &sssdMap);
    CheckSame(sssdFilter, FromHash(filter), "SSSD filters");
    CheckSame(sssdMap, FromHash(map), "SSSD map");
    KELBCSzHashFree(filter);
    KELBCSzHashFree(map);
    return 0;
}
