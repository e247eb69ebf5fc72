// Search options: the filter, name attribute and ID attribute with which
// users or groups are looked up, from the SSSD attribute profile and the ID
// range settings, with the standard POSIX names as defaults.
#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/status.h"
#include "foundation/system_paths.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "kelbc_hash.h"
#include "profile/sssd_profile.h"
#include "vexoldap.h"
#include "vexosdk_config.h"

namespace {

// Fills a search option with a filter, two attribute names and a lower ID bound, for users or for
// groups. OptionGet picks one of two source tables, loads the profile into a filter hash and a map
// hash, then passes each looked-up text through ChooseValue and StoreField. The ID bound comes
// last, from a separate configuration lookup. The option must start zeroed, as
// VEXOLDAPSearchOptionAlloc returns it, because its string fields are resized in place.
constexpr const char *kProfileFile = VEXO_PATH_SSSD_PROFILE;
constexpr size_t kHashedNameMax = 127;

struct HashDeleter {
    void operator()(KELBSzHash *p) const { KELBCSzHashFree(p); }
};
using HashPtr = std::unique_ptr<KELBSzHash, HashDeleter>;

struct FieldSource {
    const char *szProfileKey;  // key of the filter or map hash
    bool blFilter;             // read from the filter hash, else the map hash
    const char *szDefault;
};

struct Sources {
    FieldSource filter, name, id;
    const char *szIdMinKey;
    int nIdMinBase;
};

const Sources kUserSources = {
    {"passwd", true, "(objectClass=posixAccount)"},
    {"passwd uid", false, "uid"},
    {"passwd uidNumber", false, "uidNumber"},
    "uidmap_min",
    0,  // base from the prefix: "0x" hexadecimal, "0" octal
};

const Sources kGroupSources = {
    {"group", true, "(objectClass=posixGroup)"},
    {"group cn", false, "cn"},
    {"group gidNumber", false, "gidNumber"},
    "gidmap_min",
    10,
};

// The value a field takes for the profile's text (NULL when absent).
std::string ChooseValue(const char *szProfile, const char *szDefault, uint32_t *pblHashed) {
    // The profile reader seeds its keys with empty strings, so empty text means "not configured"
    // just as NULL does.
    if (!szProfile || !*szProfile) return szDefault;
    if (strncasecmp(szProfile, "HASH(", 5) == 0) {
        std::string inner(szProfile + 5);
        if (inner.size() > kHashedNameMax) inner.resize(kHashedNameMax);
        // The last parenthesis within the first 127 characters ends the name: HASH(abc) leaves
        // "abc)", close is 3 and the result is "abc". Without one the default is used and the flag
        // is not touched.
        const size_t close = inner.rfind(')');
        if (close == std::string::npos) return szDefault;
        *pblHashed = 1;
        return inner.substr(0, close);
    }
    return szProfile;
}

// Resizes *pszField to hold value and copies it in; on failure the field is
// released and left NULL.
int StoreField(char **pszField, const std::string &value) {
    // A NULL field makes this a plain allocation; the extra byte holds the terminator.
    void *p = std::realloc(*pszField, value.size() + 1);
    if (!p) {
        // A failed realloc leaves the old block allocated, so it is freed here, with errno kept
        // across that for the %m in the log.
        const int saved = errno;
        std::free(*pszField);
        *pszField = nullptr;
        errno = saved;
        VEXO_LOG_ERR("%s:%d reallocf() failed (%m)");
        return -1;
    }
    *pszField = static_cast<char *>(p);
    std::memcpy(*pszField, value.c_str(), value.size() + 1);
    return 0;
}

vexo::Status OptionGet(VEXOLDAP_SEARCH_OPTION *pOption, bool blGroup) {
    HashPtr filters(KELBCSzHashAlloc(1024));
    HashPtr maps(KELBCSzHashAlloc(1024));
    if (!filters || !maps) {
        VEXO_LOG_ERR("%s:%d KELBCSzHashAlloc() failed [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    // The reader takes the address of each pointer and may put another hash behind it, so
    // ownership leaves the smart pointers for the call. It returns before the status is checked,
    // so the failure path frees both hashes too.
    KELBSzHash *pshFilter = filters.release();
    KELBSzHash *pshMap = maps.release();
    vexo::Status profile = vexo::SSSDProfileGet(kProfileFile, &pshFilter, &pshMap);
    filters.reset(pshFilter);
    maps.reset(pshMap);
    if (profile.Failed()) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSSSDProfileGet() failed [0x%04X %s:%d]", VEXO_STATUS_CORE_ARGS(profile));
        return profile;
    }

    const Sources &src = blGroup ? kGroupSources : kUserSources;
    pOption->nIdMin = 0;
    struct {
        const FieldSource *pSource;
        char **pszField;
    } const fields[] = {
        {&src.filter, &pOption->szFilter},
        {&src.name, &pOption->szNameAttr},
        {&src.id, &pOption->szIdAttr},
    };
    for (const auto &field : fields) {
        const KELBSzHash *pshFrom = field.pSource->blFilter ? filters.get() : maps.get();
        const char *szProfile = KELBCSzHashGetValue(pshFrom, field.pSource->szProfileKey);
        // The three fields share blHashed and nothing here clears it, so one HASH(...) value marks
        // the whole option.
        const std::string value = ChooseValue(szProfile, field.pSource->szDefault, &pOption->blHashed);
        if (StoreField(field.pszField, value) < 0) return -1;
    }

    char szIdMin[33] = {0};
    // Any result other than 1 leaves the bound at 0. With the user table's base 0 the text "0x10"
    // is read as 16.
    if (VEXOLDAPConfigGet(src.szIdMinKey, szIdMin, sizeof(szIdMin)) == 1) {
        pOption->nIdMin = static_cast<uint32_t>(std::strtoul(szIdMin, nullptr, src.nIdMinBase));
    }
    return 0;
}

}  // namespace

extern "C" {

VEXOLDAP_API VEXOLDAP_SEARCH_OPTION *VEXOLDAPSearchOptionAlloc(void) {
    auto *pOption = static_cast<VEXOLDAP_SEARCH_OPTION *>(std::calloc(1, sizeof(VEXOLDAP_SEARCH_OPTION)));
    if (!pOption) KELBC_ERR_SET(KELBC_ERR_ALLOC);
    return pOption;
}

VEXOLDAP_API void VEXOLDAPSearchOptionFree(VEXOLDAP_SEARCH_OPTION *pOption) {
    if (!pOption) return;
    std::free(pOption->szFilter);
    std::free(pOption->szNameAttr);
    std::free(pOption->szIdAttr);
    std::free(pOption);
}

VEXOLDAP_API int VEXOLDAPSearchOptionGet(VEXOLDAP_SEARCH_OPTION *pOption, int blGroup) {
    VEXO_CHECK_RET(((void *)0) != pOption, -1);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(OptionGet(pOption, blGroup != 0)); });
}

}  // extern "C"
