// The section body editor: a section's pairs merged with new ones, the
// section made from the template's or the placeholder domain's when it is new.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sz_hash.h"
#include "internal/sz_list.h"
#include "kelbc_error.h"
#include "kelbc_file.h"
#include "kelbc_hash.h"
#include "profile/conf_edit.h"
#include "profile/ldap_conf_set.h"
#include "vexoldap.h"

// Applied when the caller passes a null szFormat: the key is filled in first, then the value, so
// key "a" with value "1" is written as the line "a = 1".
#define DEFAULT_PAIR_FORMAT "%s = %s\n"

namespace vexo {
namespace {

// Lays the pairs of pNew over the target, then sweeps the whole target for pairs that must not be
// written. With a target of a=1, b=2 and new pairs b="" and c=3, the first loop gives a=1, b="",
// c=3 and the sweep leaves a=1, c=3. An empty value is therefore how a caller deletes a key.
int ConfSectionMerge(KELBSzHash **ppTargetHash, const KELBSzHash *pNew) {
    VEXO_CHECK(NULL != *ppTargetHash);
    // Without new pairs the sweep is skipped too, so empty values already in the target stay.
    if (!pNew) return 0;
    std::vector<std::string> keys;
    if (!HashKeys(pNew, &keys)) return -1;
    for (const std::string &k : keys) {
        const char *v = KELBCSzHashGetValue(pNew, k.c_str());
        if (!v) continue;
        if (KELBCSzHashSetValue(ppTargetHash, k.c_str(), v) < 0) {
            VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] failed. [0x%04X %s:%d]", k.c_str(), v,
                         VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    // The keys are listed before the sweep starts, so removing entries from the hash does not
    // disturb the loop. The list is taken after the overlay and so covers old and new keys alike.
    SzList list(1024);
    if (!list) {
        VEXO_LOG_ERR("%s:%d Failed to allocate list. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    if (KELBCSzHashEnumKey(*ppTargetHash, list.address()) < 0) {
        VEXO_LOG_ERR("%s:%d Failed to enum keys. [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    for (int i = 0; i < list.size(); ++i) {
        const char *k = list.at(i);
        const char *v = KELBCSzHashGetValue(*ppTargetHash, k);
        if (!v) continue;
        // A pair stays only when its value is not empty and its key does not begin with "#" or
        // ";". A key such as "#a" goes even when it has a value, whether it came from the file or
        // from the caller.
        if (*v != '\0' && k[0] != '#' && k[0] != ';') continue;
        std::string value(v);  // the hash's own copy goes with the key
        if (!KELBCSzHashRemoveKey(*ppTargetHash, k)) {
            VEXO_LOG_ERR("%s:%d Failed to remove [%s] [%s]. [0x%04X %s:%d]", k, value.c_str(), VEXO_CORE_ERR_ARGS);
            return -1;
        }
    }
    return 0;
}

// An existing section is read, merged and written back under its own name. A new one starts from
// defaults: for a domain section the placeholder section of the configuration file, otherwise, or
// when that gives no pairs, the same source section of the template. The caller's pairs are merged
// last in both cases, so they win over the defaults. Only the exact value 1 of blDomainSection
// selects the domain path; any other value is handled as an ordinary section.
Status MergeSection(const char *szConfFile, const char *szTemplate, const char *szSection, KELBSzHash *pHash,
                    const char *szFormat, int blDomainSection) {
    if (ConfFileEnsure(szConfFile, szTemplate) < 0) return Status(-1).VEXO_CORE(KELBC_ERR_TEMPLATE);
    const char *fmt = szFormat ? szFormat : DEFAULT_PAIR_FORMAT;
    SzHash work(1024);
    if (!work) return Status(-1).VEXO_CORE(KELBC_ERR_ALLOC);
    int count = KELBCFileGetSection(szConfFile, szSection, work.address());
    if (count < 0) return -1;
    // A missing section is told by the library's error code, since a negative count has already
    // returned. No other library call may come between the read and this test, or the code could
    // belong to that call.
    if (KELBCErrGet() != KELBC_ERR_NOSECTION) {
        if (ConfSectionMerge(work.address(), pHash) < 0) return Status(-1).VEXO_CORE(KELBC_ERR_ATTR);
        // The section was found just above, so a result of 0 is a failure here, unlike in the
        // placeholder rewrite further down. The NULL is the new name: the section keeps the one it
        // has.
        if (KELBCFileSetSection(szConfFile, szSection, NULL, work.get(), fmt) <= 0) return -1;
        return ChmodConf(szConfFile);
    }
    // Names the section that supplies defaults. It becomes the placeholder for a domain, because
    // the template is then searched for the placeholder and not for the domain's own name.
    const char *source = szSection;
    if (blDomainSection == 1) {
        count = KELBCFileGetSection(szConfFile, DOMAIN_PLACEHOLDER, work.address());
        if (count < 0) return -1;
        source = DOMAIN_PLACEHOLDER;
    }
    // A template that is gone supplies no defaults; it does not stop the edit.
    if (count == 0 && szTemplate && KELBCFileExist(szTemplate)) {
        // The result is not stored in count, which must go on saying what the configuration file
        // held: it decides below whether the section has to be added.
        if (KELBCFileGetSection(szTemplate, source, work.address()) < 0) return -1;
    }
    if (ConfSectionMerge(work.address(), pHash) < 0) return Status(-1).VEXO_CORE(KELBC_ERR_ATTR);
    if (blDomainSection == 1) {
        // Rewrites the placeholder section under the domain's name, so the placeholder is used up
        // by the first domain. A count of 0 is no error: it leads on to the add below.
        count = KELBCFileSetSection(szConfFile, source, szSection, work.get(), fmt);
        if (count < 0) return -1;
    }
    if (count == 0 && KELBCFileAddSection(szConfFile, szSection, work.get(), fmt) <= 0) return -1;
    return ChmodConf(szConfFile);
}

}  // namespace

// Checks the arguments before any file is touched. Line breaks are refused in the section name,
// keys and values because each pair is written as one line, and a value like "1\nb = 2" would add
// a second one.
Status SectionSet(const char *szConfFile, const char *szTemplate, const char *szSection, KELBSzHash *pHash,
                  const char *szFormat, int blDomainSection) {
    VEXO_CHECK(((void *)0) != szConfFile);
    VEXO_CHECK(NULL != szSection);
    VEXO_CHECK(NULL == strpbrk(szSection, "\r\n"));
    VEXO_CHECK_TEXT_RET(!HashHasLineBreak(pHash), "no line break in the keys and values of pHash", -1);
    return MergeSection(szConfFile, szTemplate, szSection, pHash, szFormat, blDomainSection);
}

// Wraps the one pair in a hash and hands it to SectionSet, which checks szConfFile and the line
// breaks in szSection. An empty szVal is accepted and removes the key, since the merge drops empty
// values.
Status SectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection, const char *szKey,
                     const char *szVal, const char *szFormat, int blDomainSection) {
    VEXO_CHECK(((void *)0) != szSection);
    VEXO_CHECK(((void *)0) != szKey);
    VEXO_CHECK(NULL != szVal);
    VEXO_CHECK(NULL == strpbrk(szKey, "\r\n"));
    VEXO_CHECK(NULL == strpbrk(szVal, "\r\n"));
    SzHash hash(512);
    if (!hash) return Status(-1).VEXO_CORE(KELBC_ERR_ALLOC);
    if (KELBCSzHashSetValue(hash.address(), szKey, szVal) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCSzHashSetValue [%s] [%s] [%s] failed. [0x%04X %s:%d]", szSection, szKey, szVal,
                     VEXO_CORE_ERR_ARGS);
        return -1;
    }
    Status set = SectionSet(szConfFile, szTemplate, szSection, hash.get(), szFormat, blDomainSection);
    if (set.Failed()) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPConfSectionSet [%s] [%s] [%s] failed. [0x%04X %s:%d]", szSection, szKey, szVal,
                     VEXO_STATUS_CORE_ARGS(set));
        // Hands back the status of the inner call, with its result set to -1, instead of building
        // a new one, so the cause logged above stays with it.
        return set.SetResult(-1);
    }
    return 0;
}

// Publishes the outcome in the calling thread and returns it as an int. Exceptions pass through to
// the C++ caller; the exported form below wraps the same call in NoThrow.
int ConfSectionSet(const char *szConfFile, const char *szTemplate, const char *szSection, KELBSzHash *pHash,
                   const char *szFormat, int blDomainSection) {
    return Publish(SectionSet(szConfFile, szTemplate, szSection, pHash, szFormat, blDomainSection));
}

int ConfSectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection, const char *szKey,
                      const char *szVal, const char *szFormat, int blDomainSection) {
    return Publish(SectionSetOne(szConfFile, szTemplate, szSection, szKey, szVal, szFormat, blDomainSection));
}

}  // namespace vexo

extern "C" {

// NoThrow gives -1 as the result when an exception such as a failed allocation ends the edit, so
// none crosses the C interface.
VEXOLDAP_API int VEXOLDAPConfSectionSet(const char *szConfFile, const char *szTemplate, const char *szSection,
                                        KELBSzHash *pHash, const char *szFormat, int blDomainSection) {
    return vexo::NoThrow(-1, [&] {
        return vexo::Publish(vexo::SectionSet(szConfFile, szTemplate, szSection, pHash, szFormat, blDomainSection));
    });
}

VEXOLDAP_API int VEXOLDAPConfSectionSetOne(const char *szConfFile, const char *szTemplate, const char *szSection,
                                           const char *szKey, const char *szVal, const char *szFormat,
                                           int blDomainSection) {
    return vexo::NoThrow(-1, [&] {
        return vexo::Publish(
            vexo::SectionSetOne(szConfFile, szTemplate, szSection, szKey, szVal, szFormat, blDomainSection));
    });
}

// The same edit with the file and template fixed to SSSD's. A null szFormat still means the
// default pair format, with blanks around the equals sign.
VEXOLDAP_API int VEXOLDAPSSSDConfSectionSetOne(const char *szSection, const char *szKey, const char *szVal,
                                               const char *szFormat, int blDomainSection) {
    return vexo::NoThrow(-1, [&] {
        return vexo::Publish(
            vexo::SectionSetOne(SSSD_CONF, SSSD_CONF_TEMPLATE, szSection, szKey, szVal, szFormat, blDomainSection));
    });
}

}  // extern "C"
