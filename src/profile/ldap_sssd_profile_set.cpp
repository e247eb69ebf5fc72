// Writing the attribute profile as SSSD options: the filter hash ("passwd",
// "shadow", "group": one LDAP filter each) and the map hash ("passwd uid",
// "group memberUid", ...) become the options of the domain section of a new
// profile file, which replaces the old one in one rename.
//
// Decisions beyond the plain steps:
//   - The new file is made beside the old one and removed again on every
//     failure before the rename, so a failed filter (or any other failure)
//     leaves neither a changed profile nor a stray temporary file.
//   - A value longer than 1023 characters is refused as an argument error
//     instead of being cut: a cut filter or attribute would select other
//     entries than the one given.
//   - A value holding a line feed or a carriage return is refused as an
//     argument error: no value can add a line or an option of its own.
//   - The filter analysis (profile/filter_prune.h) keeps blanks inside
//     assertion values and refuses filters whose pruned form is over-long or
//     is groups side by side without an operator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/file_store.h"
#include "internal/sys_calls.h"
#include "internal/sz_hash.h"
#include "internal/sz_list.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "profile/filter_prune.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"

namespace {

constexpr const char *kProfileFile = VEXO_PATH_SSSD_PROFILE;
constexpr const char *kOptionFormat = "%s = %s\n";

// sssd_option_map indexes.
constexpr int kUserObjectClass = 1;
constexpr int kGroupObjectClass = 2;
constexpr int kUserName = 3;
constexpr int kUserPwd = 4;
constexpr int kUserUidNumber = 5;
constexpr int kUserGidNumber = 6;
constexpr int kGroupName = 7;
constexpr int kGroupGidNumber = 8;
constexpr int kGroupMember = 9;

enum class HashMode { kFilter, kMap };

// The option a map key names, by map name and attribute: an index into
// sssd_option_map, 0 for none (the key writes nothing), -1 to skip the key.
int MapOption(const std::string &map, const std::string &attr) {
    if (map == "passwd" || map == "shadow") {
        if (attr == "uid") return map == "passwd" ? kUserName : -1;
        if (attr == "userPassword") return kUserPwd;
        if (attr == "uidNumber") return kUserUidNumber;
        if (attr == "gidNumber") return kUserGidNumber;
        return 0;
    }
    if (map == "group") {
        if (attr == "cn") return kGroupName;
        if (attr == "gidNumber") return kGroupGidNumber;
        if (attr == "memberUid") return kGroupMember;
        return 0;
    }
    VEXO_LOG_ERR("%s:%d Get wrong map key.");
    return -1;
}

void LogSkip(const std::string &key) {
    VEXO_LOG_DEBUG("%s:%d Failed to get SSSD option key [%s], skip. [0x%04X %s:%d]", key.c_str(), VEXO_CORE_ERR_ARGS);
}

int SetOption(KELBSzHash **ppOut, const char *szOption, const std::string &value) {
    if (KELBCSzHashSetValue(ppOut, szOption, value.c_str()) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] failed. [0x%04X %s:%d]", szOption, value.c_str(),
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

// A value fit for one option line: at most 1023 characters, no line break.
bool CheckValue(const char *szValue) {
    VEXO_CHECK_TEXT_RET(std::strlen(szValue) <= vexo::kFilterMaxLen, "1023 >= strlen(szValue)", false);
    VEXO_CHECK_TEXT_RET(std::strpbrk(szValue, "\r\n") == nullptr, "NULL == strpbrk(szValue, \"\\r\\n\")", false);
    return true;
}

// One map key and its value into the output hash. 0 also for a skipped key.
int MapKeyWrite(KELBSzHash **ppOut, const std::string &key, const std::string &value) {
    size_t blank = key.find(' ');
    if (blank == std::string::npos) {
        VEXO_LOG_ERR("%s:%d Failed to get map attribute.");
        LogSkip(key);
        return 0;
    }
    int option = MapOption(key.substr(0, blank), key.substr(blank + 1));
    if (option < 0) {
        LogSkip(key);
        return 0;
    }
    if (option == 0) return 0;  // an attribute the profile has no option for
    return SetOption(ppOut, sssd_option_map[option], value);
}

// One filter key and its value into the output hash. The filter is parsed
// before the key is looked at, so an unparsable filter fails the pass even
// under an unknown key.
int FilterKeyWrite(KELBSzHash **ppOut, const std::string &key, const std::string &value) {
    vexo::FilterParts parts;
    if (!vexo::ParseProfileFilter(value, parts)) {
        VEXO_LOG_ERR("%s:%d Failed to parse filter [%s]. ", value.c_str());
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    const char *searchOption;
    int classOption;
    if (key == "passwd" || key == "shadow") {
        searchOption = "ldap_user_search_filter";
        classOption = kUserObjectClass;
    } else if (key == "group") {
        searchOption = "ldap_group_search_filter";
        classOption = kGroupObjectClass;
    } else {
        VEXO_LOG_ERR("%s:%d Get wrong map key.");
        LogSkip(key);
        return 0;
    }
    if (!parts.searchFilter.empty() && SetOption(ppOut, searchOption, parts.searchFilter) < 0) return -1;
    if (!parts.objectClass.empty() && SetOption(ppOut, sssd_option_map[classOption], parts.objectClass) < 0) {
        return -1;
    }
    return 0;
}

int ProfileHashWrite(const char *szFile, const KELBSzHash *pshIn, HashMode mode) {
    vexo::SzHash out(1024);
    vexo::SzList keys(1024);
    if (!out || !keys) {
        VEXO_LOG_ERR("%s:%d Failed to allocate hash/list [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (KELBCSzHashEnumKey(pshIn, keys.address()) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to enum keys in profile [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    for (int i = 0; i < keys.size(); ++i) {
        const char *szKey = keys.at(i);
        const char *szValue = szKey ? KELBCSzHashGetValue(pshIn, szKey) : nullptr;
        if (szKey == nullptr || szValue == nullptr) {
            VEXO_LOG_ERR("%s:%d Failed to get key-value pair [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
            return -1;
        }
        if (*szValue == '\0') continue;
        if (!CheckValue(szValue)) return -1;
        int rc = (mode == HashMode::kMap) ? MapKeyWrite(out.address(), szKey, szValue)
                                          : FilterKeyWrite(out.address(), szKey, szValue);
        if (rc < 0) return -1;
    }
    if (KELBCFileSetKeys(szFile, out.get(), KELBC_FILE_KEYS_APPEND, kOptionFormat) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to append profile [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

int SSSDProfileSet(const char *szFile, const KELBSzHash *pshFilter, const KELBSzHash *pshMap) {
    // The new file, beside the old one; removed on every path until renamed.
    vexo::store::StagedFile staged;
    if (staged.Begin(szFile) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to create temp file [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    const char *szTmp = staged.path().c_str();
    if (KELBCFileTouch(szTmp) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to touch new file %s. [0x%04X %s:%d]", szTmp, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    char szSection[1024];
    if (vexo::SSSDDomainSectionGet(szSection, sizeof szSection) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to get domain section. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (vexo::SSSDSectionNameSet(szTmp, nullptr, szSection, 0) < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSSSDSectionNameSet [%s] [%s] failed. [0x%04X %s:%d]", kProfileFile, szSection,
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (ProfileHashWrite(szTmp, pshFilter, HashMode::kFilter) < 0) return -1;
    if (ProfileHashWrite(szTmp, pshMap, HashMode::kMap) < 0) return -1;

    // The new file gets its final mode and reaches the disk (best effort:
    // the rename stays atomic without it) before it replaces the old one:
    // the rename is the only step readers can see.
    vexo::store::CommitOptions commit;
    commit.setMode = true;
    commit.mode = 0644;
    commit.syncRequired = false;
    vexo::store::Failure failed;
    if (staged.Commit(commit, &failed) < 0) {
        if (failed.step == vexo::store::Step::kMode) {
            VEXO_LOG_ERR("%s:%d Failed to chmod [%s]. (%m)", szFile);
        } else if (failed.step == vexo::store::Step::kRename) {
            VEXO_LOG_ERR("%s:%d rename(%s,%s) failed. (%m)", failed.staging.c_str(), szFile);
        }
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPSSSDProfileSet(const char *szFile, KELBSzHash *pshFilter, KELBSzHash *pshMap) {
    VEXO_CHECK(((void *)0) != szFile);
    VEXO_CHECK(((void *)0) != pshFilter);
    VEXO_CHECK(NULL != pshMap);
    return vexo::NoThrow(-1, [&] { return SSSDProfileSet(szFile, pshFilter, pshMap); });
}

}  // extern "C"
