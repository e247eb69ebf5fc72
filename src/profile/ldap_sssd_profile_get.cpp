// Reading the attribute profile from an SSSD configuration file: the SSSD
// options of the domain section become search filters and attribute maps in
// the vocabulary of the nslcd configuration ("passwd uid", "group", ...).
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "profile/sssd_profile.h"
#include "vexoldap.h"

extern "C" {

// Turns the options found in an SSSD configuration file into entries of two hashes owned by the
// caller, one for filters and one for attribute names. ProfileGet first seeds the known keys with
// empty strings, then reads the file into a temporary pair hash and applies the user table under
// "passwd" and the group table under "group". Within a table the object class row has to stand
// before the search filter row, because the second is combined with what the first stored. A key
// whose option is absent keeps its empty seed, which the search option code replaces with a
// default.
const VEXOLDAP_PROFILE_MAP profile_user_map[VEXOLDAP_PROFILE_USER_MAP_ROWS] = {
    {PROFILE_OBJECT_CLASS, "ldap_user_object_class", nullptr},
    {PROFILE_SEARCH_FILTER, "ldap_user_search_filter", nullptr},
    {PROFILE_ATTRIBUTE, "ldap_user_name", "uid"},
    {PROFILE_ATTRIBUTE, "ldap_user_pwd", "userPassword"},
    {PROFILE_ATTRIBUTE, "ldap_user_uid_number", "uidNumber"},
    {PROFILE_ATTRIBUTE, "ldap_user_gid_number", "gidNumber"},
    {0, nullptr, nullptr},
};

const VEXOLDAP_PROFILE_MAP profile_group_map[VEXOLDAP_PROFILE_GROUP_MAP_ROWS] = {
    {PROFILE_OBJECT_CLASS, "ldap_group_object_class", nullptr},
    {PROFILE_SEARCH_FILTER, "ldap_group_search_filter", nullptr},
    {PROFILE_ATTRIBUTE, "ldap_group_name", "cn"},
    {PROFILE_ATTRIBUTE, "ldap_group_gid_number", "gidNumber"},
    {PROFILE_ATTRIBUTE, "ldap_group_member", "memberUid"},
    {0, nullptr, nullptr},
};

// The position in this array is the contract with the profile writer, whose constants run from 1
// (user object class) to 9 (group member). Slot 0 stays NULL because the writer uses 0 for an
// attribute without an option. Reordering entries would write values under the wrong option names.
const char *const sssd_option_map[VEXOLDAP_SSSD_OPTION_MAP_SIZE] = {
    nullptr,
    "ldap_user_object_class",
    "ldap_group_object_class",
    "ldap_user_name",
    "ldap_user_pwd",
    "ldap_user_uid_number",
    "ldap_user_gid_number",
    "ldap_group_name",
    "ldap_group_gid_number",
    "ldap_group_member",
};

}  // extern "C"

namespace {

// Filters built here and map keys hold at most this many characters.
constexpr size_t kProfileTextMax = 127;

// These lists must match the keys ProfileTableRead builds: the map name alone for filters, and the
// map name, a blank and the row's default attribute for maps. A new attribute row needs its key
// here to be seeded.
const char *const kFilterKeys[] = {"passwd", "group"};
const char *const kMapKeys[] = {"passwd uid", "passwd uidNumber", "passwd gidNumber", "passwd userPassword",
                                "group cn",   "group gidNumber",  "group memberUid"};

std::string Cut(std::string text) {
    if (text.size() > kProfileTextMax) text.resize(kProfileTextMax);
    return text;
}

struct HashDeleter {
    void operator()(KELBSzHash *p) const { KELBCSzHashFree(p); }
};
using HashPtr = std::unique_ptr<KELBSzHash, HashDeleter>;

int SetValue(KELBSzHash **ppHash, const std::string &key, const std::string &value) {
    if (KELBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue(%s,%s) failed. [0x%04X %s:%d]", key.c_str(), value.c_str(),
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Applies one table's rows found among the file's pairs to the caller's hashes.
int ProfileTableRead(const KELBSzHash *pshPair, KELBSzHash **ppshFilter, KELBSzHash **ppshMap, const char *szMapName,
                     const VEXOLDAP_PROFILE_MAP *pTable) {
    // The row with a NULL sssdKey ends the walk, so a table has to keep it as its last entry.
    for (const VEXOLDAP_PROFILE_MAP *pRow = pTable; pRow->sssdKey; ++pRow) {
        const char *szOption = KELBCSzHashGetValue(pshPair, pRow->sssdKey);
        if (!szOption) continue;
        switch (pRow->type) {
        case PROFILE_ATTRIBUTE: {
            if (!pRow->defaultAttr) break;
            // The default attribute serves as the second half of the key, not as a value:
            // ldap_user_name = cn stores "cn" under "passwd uid". Only the key is cut; the
            // option's text is stored at full length.
            const std::string key = Cut(std::string(szMapName) + " " + pRow->defaultAttr);
            if (SetValue(ppshMap, key, szOption) < 0) return -1;
            break;
        }
        case PROFILE_OBJECT_CLASS: {
            const std::string filter = Cut(std::string("(objectClass=") + szOption + ")");
            if (SetValue(ppshFilter, szMapName, filter) < 0) return -1;
            break;
        }
        case PROFILE_SEARCH_FILTER: {
            // The seed makes this key present even when no object class was given, so NULL is an
            // error while empty means there is nothing to combine with. With
            // "(objectClass=posixAccount)" stored and "(loginShell=/bin/bash)" read, the result is
            // "(&(objectClass=posixAccount)(loginShell=/bin/bash))".
            const char *szCurrent = KELBCSzHashGetValue(*ppshFilter, szMapName);
            if (!szCurrent) {
                VEXO_LOG_ERR("%s:%d KELBCSzHashGetValue(%s) failed. [0x%04X %s:%d]", szMapName, VEXO_CORE_ERR_ARGS);
                return -1;
            }
            // Copied before the hash replaces (and releases) the current value.
            const std::string filter =
                Cut(*szCurrent ? std::string("(&") + szCurrent + szOption + ")" : std::string(szOption));
            if (SetValue(ppshFilter, szMapName, filter) < 0) return -1;
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

// Seeding sets the listed keys to empty even if the caller's hashes already held values for them.
int SetDefaults(KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    for (const char *szKey : kFilterKeys) {
        if (KELBCSzHashSetValue(ppshFilter, szKey, "") < 0) {
            VEXO_LOG_ERR("%s:%d Init \"%s\" failed [0x%04X %s:%d]", szKey, VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    for (const char *szKey : kMapKeys) {
        if (KELBCSzHashSetValue(ppshMap, szKey, "") < 0) {
            VEXO_LOG_ERR("%s:%d Init \"%s\" failed [0x%04X %s:%d]", szKey, VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    return 0;
}

vexo::Status ProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    // This has to run before the tables are applied: the search filter row fails on a missing key,
    // and a later seed would wipe what was read.
    if (SetDefaults(ppshFilter, ppshMap) < 0) return -1;
    HashPtr pairs(KELBCSzHashAlloc(512));
    if (!pairs) return vexo::Status(-1).VEXO_CORE(KELBC_ERR_ALLOC);
    KELBSzHash *pshPair = pairs.release();
    // The pair reader also gets the address of the hash pointer, so the smart pointer takes back
    // whatever it holds afterwards, before the count is examined.
    const int nPair = KELBCFileGetPair(szFile, &pshPair);
    pairs.reset(pshPair);
    if (nPair < 0) return -1;
    // A file without pairs is a success that leaves just the seeds.
    if (nPair == 0) return 0;
    if (ProfileTableRead(pairs.get(), ppshFilter, ppshMap, "passwd", profile_user_map) < 0) return -1;
    // A failure here does not undo the user entries already stored in the caller's hashes.
    if (ProfileTableRead(pairs.get(), ppshFilter, ppshMap, "group", profile_group_map) < 0) return -1;
    return 0;
}

}  // namespace

vexo::Status vexo::SSSDProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    return ProfileGet(szFile, ppshFilter, ppshMap);
}

// Each outer pointer is checked before it is dereferenced for the inner check, so both hashes must
// be allocated by the caller beforehand.
extern "C" VEXOLDAP_API int VEXOLDAPSSSDProfileGet(const char *szFile, KELBSzHash **ppshFilter, KELBSzHash **ppshMap) {
    VEXO_CHECK_RET(((void *)0) != szFile, -1);
    VEXO_CHECK_RET(((void *)0) != ppshFilter, -1);
    VEXO_CHECK_RET(((void *)0) != *ppshFilter, -1);
    VEXO_CHECK_RET(((void *)0) != ppshMap, -1);
    VEXO_CHECK_RET(NULL != *ppshMap, -1);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(vexo::SSSDProfileGet(szFile, ppshFilter, ppshMap)); });
}
