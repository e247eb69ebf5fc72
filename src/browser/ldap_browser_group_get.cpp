// Reading one group entry into the appliance's group record, with its
// "memberUid" members and its description.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "browser/ad_names.h"
#include "browser/browser_util.h"
#include "engine/ldap_result.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/sz_list.h"
#include "vexoldap.h"
#include "vexosdk_user.h"

namespace {

// Builds a group record from the directory entry at a DN. GroupGet reads the entry with the POSIX
// filter and, when none is found on Active Directory, again with AD's filter; it then takes name,
// GID and description from whichever entry was found. Members come from that entry's "memberUid"
// values or, on AD, from a separate search for users. The exported call checks the arguments and
// publishes the status.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Gives 1 with *ppGroup made, 0 when no group is at the DN, -1 on failure. The description is
// written before the members are read, so it may be filled although the call fails.
vexo::Status GroupGet(const VEXOLDAP_HOST *pHost, const char *szGroupDN, VEXO_GROUP **ppGroup, char *szDescription,
                      size_t cbDescription) {
    vexo::ScopedSearch search;
    search.request.szBase = szGroupDN;
    search.request.blAbsoluteBase = 1;
    search.request.szFilter = "objectClass=posixGroup";
    int rc = search.ReadOne(pHost, szGroupDN);
    // Active Directory's groups: class group with gidNumber, members as DNs.
    vexo::ScopedSearch adSearch;
    bool ad = false;
    if (rc == 0 && vexo::ad::RetryOnAd(pHost, nullptr, "objectClass=posixGroup")) {
        adSearch.request.szBase = szGroupDN;
        adSearch.request.blAbsoluteBase = 1;
        adSearch.request.szFilter = vexo::ad::kGroupFilter;
        // The member DNs are not asked for, since MemberNames finds the members by their memberOf.
        if (!adSearch.SetAttrs({"dn", "cn", "description", "gidNumber"})) return -1;
        rc = adSearch.ReadOne(pHost, szGroupDN);
        ad = true;
    }
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed");
        return -1;
    }
    if (rc == 0) return 0;
    // Refers to one of the two searches, which is why adSearch is declared outside the block that
    // uses it.
    const vexo::ScopedSearch &found = ad ? adSearch : search;

    const char *szName = found.First("cn");
    if (!szName) {
        VEXO_LOG_ERR("%s:%d get name failed");
        return -1;
    }
    if (const char *szDesc = found.First("description")) vexo::CopyOut(szDescription, cbDescription, szDesc);
    const char *szGid = found.First("gidNumber");
    if (!szGid) VEXO_LOG_ERR("%s:%d get gid failed");
    // A missing or malformed GID is logged but does not fail the read: the record gets -1. The
    // highest valid ID, 4294967294, is stored as -2 and so stays distinct from it.
    const int32_t nGid = vexo::IdNumber(szGid);
    if (szGid && nGid == -1) VEXO_LOG_ERR("%s:%d [%s] gidNumber [%s] is not an ID number: none", szGroupDN, szGid);

    // A member list that cannot be made fails the read: a group record
    // without its members would look like an empty group.
    vexo::SzList members(1024);
    if (!members) return -1;
    if (ad) {
        if (vexo::ad::MemberNames(pHost, szGroupDN, members.address()) < 0) return -1;
    } else if (vexo::ResultGetAll(&search.result, "memberUid", members.address()) < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPResultGetAll %s failed. [0x%04X %s:%d]", "memberUid", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    const int nMember = members.get()->nItem;
    // One slot more than there are members, zeroed by calloc, ends the array with a null: 3
    // members take 4 slots. The strings still belong to the member list, so only the array is
    // freed, with free to match calloc.
    std::unique_ptr<const char *[], FreeDeleter> rgszMember(
        static_cast<const char **>(std::calloc(static_cast<size_t>(nMember) + 1, sizeof(const char *))));
    if (!rgszMember) {
        VEXO_LOG_ERR("%s:%d out of memory");
        return vexo::Status(-1).VEXO_CORE(KELBC_ERR_ALLOC);
    }
    for (int i = 0; i < nMember; ++i) rgszMember[i] = members.get()->rgszItem[i];

    if (VEXOGroupAlloc(ppGroup, szName, nGid, rgszMember.get()) < 0) {
        VEXO_LOG_ERR("%s:%d VEXOGroupAlloc failed. [%s]. [0x%04X %s:%d]", szGroupDN, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    (*ppGroup)->nType = VEXO_ACCOUNT_TYPE_LDAP;
    return 1;
}

}  // namespace

extern "C" VEXOLDAP_API int VEXOLDAPBrowserGroupGet(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                    VEXO_GROUP **ppGroup, char *szDescription, size_t cbDescription) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(((void *)0) != pHost->szUri, -1);
    VEXO_CHECK_RET(NULL != pHost->szLoginSuffix, -1);
    VEXO_CHECK_RET(((void *)0) != szGroupDN, -1);
    VEXO_CHECK_RET(NULL != ppGroup, -1);
    return vexo::NoThrow(
        -1, [&] { return vexo::Publish(GroupGet(pHost, szGroupDN, ppGroup, szDescription, cbDescription)); });
}
