// Group membership after the POSIX schema: a group's "memberUid" values name
// its members, a user's "gidNumber" names its primary group. Values placed
// into filters are escaped, so they always match literally.
#include <string>

#include "browser/ad_names.h"
#include "browser/browser_calls.h"
#include "browser/browser_util.h"
#include "browser/ldap_browser_enum_run.h"
#include "browser/listing_budget.h"
#include "engine/ldap_result.h"
#include "engine/ldap_search.h"
#include "foundation/status.h"
#include "foundation/vexo_arg.h"
#include "foundation/vexo_guard.h"
#include "foundation/vexo_log.h"
#include "internal/filter_escape.h"
#include "internal/sz_list.h"
#include "vexoldap.h"

namespace {

// Answers who belongs to a group and which groups a user is in, using the POSIX attributes first
// and AD's names when a POSIX lookup comes back empty. The exported calls at the end check
// arguments and then run the static functions, which append to lists the caller has allocated.
// UserEnumNotInGroupDN builds on two of the others: it lists all users, then subtracts explicit
// members and primary-group members. Functions that return a Status carry a core error with it,
// and their exported calls publish it.
constexpr size_t kValueBufferSize = 1024;

int PushOrLog(KELBSzList **ppList, const char *sz) {
    if (KELBCSzListPush(ppList, sz) < 0) {
        VEXO_LOG_ERR("%s:%d KELBCSzListPush failed. [%s] [0x%04X %s:%d]", sz, VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Collects the groups in one pass for both optional lists and returns how many were found. Values
// pushed before a failure stay in the lists, so on -1 they may be partly filled.
int GroupEnumByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID, KELBSzList **ppGroupDNList,
                       KELBSzList **ppGroupNameList) {
    const std::string filter =
        vexo::CutFilter("(&(objectClass=posixGroup)" + vexo::EqualityFilter("memberUid", szUserUID) + ")");
    vexo::ScopedSearch search;
    search.request.szFilter = filter.c_str();
    if (!search.SetAttrs({"dn", "cn"})) return -1;
    if (search.StartPaged(pHost) < 0) return -1;
    int nFound = 0;
    int rc;
    while ((rc = search.Next()) == 1) {
        const char *szDN = search.First("dn");
        const char *szCN = search.First("cn");
        // Both values are needed even when only one list is given, so the count does not depend on
        // which lists the caller passes and paired lists grow in step.
        if (!szDN || !szCN) continue;
        if (ppGroupDNList && PushOrLog(ppGroupDNList, szDN) < 0) return -1;
        if (ppGroupNameList && PushOrLog(ppGroupNameList, szCN) < 0) return -1;
        ++nFound;
    }
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed");
        return -1;
    }
    // Only an empty POSIX result leads to the AD search, so nFound starts that second loop at 0
    // and results of the two schemas are not mixed.
    if (nFound != 0 || !vexo::ad::RetryOnAd(pHost, nullptr, "objectClass=posixGroup")) return nFound;
    // Active Directory: the groups whose member values name the user's DN.
    std::string userDN;
    const int u = vexo::ad::UserDN(pHost, szUserUID, &userDN);
    // No such user (0) means no groups, a failed lookup stays -1.
    if (u <= 0) return u;
    // AD's member values are DNs, so the filter compares with the user's DN found above and not
    // with the UID.
    const std::string adFilter = vexo::CutFilter(std::string("(&") + vexo::ad::kGroupFilter +
                                                 vexo::EqualityFilter(vexo::ad::kMember, userDN) + ")");
    vexo::ScopedSearch groups;
    groups.request.szFilter = adFilter.c_str();
    if (!groups.SetAttrs({"dn", "cn"}) || groups.StartPaged(pHost) < 0) return -1;
    while ((rc = groups.Next()) == 1) {
        const char *szDN = groups.First("dn");
        const char *szCN = groups.First("cn");
        if (!szDN || !szCN) continue;
        if (ppGroupDNList && PushOrLog(ppGroupDNList, szDN) < 0) return -1;
        if (ppGroupNameList && PushOrLog(ppGroupNameList, szCN) < 0) return -1;
        ++nFound;
    }
    return rc < 0 ? -1 : nFound;
}

// The member UIDs of the group at szGroupDN: their count, -1 with the core
// error 0x1800 when no group is there.
vexo::Status UserEnumByGroupDN(const VEXOLDAP_HOST *pHost, const char *szGroupDN, KELBSzList **ppUserUIDList) {
    vexo::ScopedSearch search;
    search.request.szBase = szGroupDN;
    search.request.blAbsoluteBase = 1;
    search.request.szFilter = "objectClass=posixGroup";
    if (!search.SetAttrs({"dn", "memberUid"})) return -1;
    const int rc = search.ReadOne(pHost, szGroupDN);
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPSearchGetNext get next failed");
        return -1;
    }
    // Only "no POSIX group here" leads on; an entry that was read but has no members is answered
    // by the code further down.
    if (rc == 0 && vexo::ad::RetryOnAd(pHost, nullptr, "objectClass=posixGroup")) {
        // Active Directory: the group's members are the users whose memberOf names it.
        vexo::ScopedSearch group;
        group.request.szBase = szGroupDN;
        group.request.blAbsoluteBase = 1;
        group.request.szFilter = vexo::ad::kGroupFilter;
        if (!group.SetAttrs({"dn"})) return -1;
        // This read confirms that the DN is a group at all. Without it a group with no members and
        // a DN that is no group would both give an empty list.
        const int g = group.ReadOne(pHost, szGroupDN);
        if (g < 0) return -1;
        if (g == 1) {
            // Emptied first, so that the count returned is also the length of the list.
            KELBCSzListRemoveAll(*ppUserUIDList);
            return vexo::ad::MemberNames(pHost, szGroupDN, ppUserUIDList);
        }
    }
    // Also reached on AD when the second read found no group either.
    if (rc == 0) return vexo::Status(-1).VEXO_CORE(KELBC_ERR_NOTGROUP);
    const int n = vexo::ResultGetAll(&search.result, "memberUid", ppUserUIDList);
    if (n < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPResultGetAll %s failed. [0x%04X %s:%d]", "memberUid", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return n;
}

// Works in two steps: finds the group's gidNumber, then lists the users who carry the same number.
// At least one of szGroupDN and szGroupCN must be given, and *ppUserUIDList and pBudget must
// exist.
int UserEnumByPrimaryGroup(const VEXOLDAP_HOST *pHost, const char *szGroupDN, const char *szGroupCN,
                           KELBSzList **ppUserUIDList, vexo::ListingBudget *pBudget) {
    // Starts out empty because an empty szGid is the sign, further down, that no number was found.
    char szGid[kValueBufferSize] = {0};
    if (szGroupDN &&
        vexo::SearchGetValueByDN(pHost, szGroupDN, "objectClass=posixGroup", "gidNumber", szGid, sizeof szGid) < 0) {
        VEXO_LOG_ERR("%s:%d get gidNumber for [%s] failed.", szGroupDN);
        return -1;
    }
    // When both a DN and a CN are given, this lookup runs second and writes to the same buffer.
    if (szGroupCN) {
        const std::string groupFilter =
            vexo::CutFilter("(&(objectClass=posixGroup)" + vexo::EqualityFilter("cn", szGroupCN) + ")");
        // A CN is searched for below the base DN, whereas a group DN is itself the place to read.
        if (vexo::SearchGetValueByDN(pHost, pHost->szBaseDN, groupFilter.c_str(), "gidNumber", szGid, sizeof szGid) <
            0) {
            VEXO_LOG_ERR("%s:%d get gidNumber for [%s] failed.", szGroupCN);
            return -1;
        }
    }
    // Active Directory's groups carry no posixGroup and its users no
    // posixAccount: a group the standard filter does not find is read with
    // AD's names there, and so are its users.
    const bool ad = !*szGid && vexo::ad::RetryOnAd(pHost, nullptr, "objectClass=posixGroup");
    if (ad) {
        // With a CN the search runs below the base DN and needs the name in its filter; with only
        // a DN the class filter is enough. The CN wins when both are given.
        const std::string groupFilter = szGroupCN ? vexo::CutFilter(std::string("(&") + vexo::ad::kGroupFilter +
                                                                    vexo::EqualityFilter("cn", szGroupCN) + ")")
                                                  : std::string(vexo::ad::kGroupFilter);
        if (vexo::SearchGetValueByDN(pHost, szGroupCN ? pHost->szBaseDN : szGroupDN, groupFilter.c_str(), "gidNumber",
                                     szGid, sizeof szGid) < 0) {
            VEXO_LOG_ERR("%s:%d get gidNumber for [%s] failed.", szGroupCN ? szGroupCN : szGroupDN);
            return -1;
        }
    }
    const char *szName = ad ? vexo::ad::kUserName : "uid";
    // Joins the class filter and the number: 500 gives
    // "(&(objectClass=posixAccount)(gidNumber=500))", or the same with kUserFilter on AD.
    const std::string userFilter =
        vexo::CutFilter(std::string("(&") + (ad ? vexo::ad::kUserFilter : "(objectClass=posixAccount)") +
                        vexo::EqualityFilter("gidNumber", szGid) + ")");
    // Every user whose primary group this is, in the server's order; the list
    // is emptied first, and a user without a name stands as "".
    KELBCSzListRemoveAll(*ppUserUIDList);
    vexo::ScopedSearch search;
    search.request.szFilter = userFilter.c_str();
    if (!search.SetAttrs({"dn", szName}) || search.StartPaged(pHost) < 0) {
        VEXO_LOG_ERR("%s:%d find users whose gidNumber = %s failed.", szGid);
        return -1;
    }
    int nFound = 0;
    int rc;
    while ((rc = search.Next()) == 1) {
        if (!search.First("dn")) continue;
        const char *szUid = search.First(szName);
        // A server that floods the listing stops it at the bound.
        if (!pBudget->Take(szUid ? szUid : "")) {
            // At this point rc is still 1 from Next. Without the -1, the check after the loop
            // would take a cut listing for a complete one.
            rc = -1;
            break;
        }
        if (KELBCSzListPush(ppUserUIDList, szUid ? szUid : "") < 0) {
            rc = -1;
            break;
        }
        ++nFound;
    }
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d find users whose gidNumber = %s failed.", szGid);
        return -1;
    }
    return nFound;
}

// Takes the names in pSub out of pList, changing pList in place.
int SubtractOrLog(KELBSzList *pList, const KELBSzList *pSub) {
    if (!KELBCSzListSub(pList, pSub, 0)) {
        VEXO_LOG_ERR("%s:%d KELBCSzListSub() failed!! [0x%04X %s:%d]", VEXO_CORE_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Computes a set difference on the caller's list. With users a, b, c and d, where b is a
// "memberUid" value and c has the group as primary group, a and d remain. Both subtractions are
// needed, since a user's primary group need not name the user in "memberUid".
vexo::Status UserEnumNotInGroupDN(const VEXOLDAP_HOST *pHost, const char *szGroupDN, KELBSzList **ppUserUIDList) {
    vexo::SzList work(1024);
    if (!work) return -1;
    // Every user's name is held before the members are taken out: what the
    // listing holds at once is bounded, all its steps together.
    vexo::ListingBudget budget;
    // No DN list is passed, so only UIDs are stored and charged. They are appended to what the
    // caller's list already holds.
    if (vexo::EnumRun(pHost, {"objectClass=posixAccount", {"dn", "uid"}, true}, nullptr, ppUserUIDList, &budget) < 0) {
        VEXO_LOG_ERR("%s:%d list all users failed.");
        return -1;
    }
    vexo::Status members = UserEnumByGroupDN(pHost, szGroupDN, work.address());
    if (members.Failed()) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPBrowserUserEnumByGroupDN failed. [%s] ", szGroupDN);
        // Hands back the same status with the result set to -1, so that a core error such as
        // KELBC_ERR_NOTGROUP reaches the exported call.
        return members.SetResult(-1);
    }
    // The steps below record on the thread's channels themselves.
    vexo::Publish(members);
    if (SubtractOrLog(*ppUserUIDList, work.get()) < 0) return -1;
    KELBCSzListRemoveAll(work.get());
    // Continues with the budget that already counted all users, so the two listings share one
    // bound. The work list is used a second time here.
    if (UserEnumByPrimaryGroup(pHost, szGroupDN, nullptr, work.address(), &budget) < 0) return -1;
    if (SubtractOrLog(*ppUserUIDList, work.get()) < 0) return -1;
    // Success is 0, not a count, unlike the other enumerations here; the caller takes the number
    // from the list.
    return 0;
}

// The groups of the POSIX user at szUserDN, found by the user's UID.
vexo::Status GroupEnumByUserDN(const VEXOLDAP_HOST *pHost, const char *szUserDN, KELBSzList **ppGroupDNList,
                               KELBSzList **ppGroupNameList) {
    char szUID[kValueBufferSize] = {0};
    // A user entry with several "uid" values also gives -1 here, because PosixGetUserUID accepts a
    // single value only.
    const int rc = vexo::PosixGetUserUID(pHost, szUserDN, szUID, sizeof szUID);
    if (rc < 0) {
        VEXO_LOG_ERR("%s:%d VEXOLDAPUserDN2UID failed. [%s] ", szUserDN);
        return -1;
    }
    // A DN without a POSIX user is an error with its own code, whereas a known user without groups
    // gives 0.
    if (rc == 0) return vexo::Status(-1).VEXO_CORE(KELBC_ERR_NOTUSER);
    return GroupEnumByUserUID(pHost, szUID, ppGroupDNList, ppGroupNameList);
}

}  // namespace

extern "C" {

VEXOLDAP_API int VEXOLDAPBrowserGroupEnumByUserUID(const VEXOLDAP_HOST *pHost, const char *szUserUID,
                                                   KELBSzList **ppGroupDNList, KELBSzList **ppGroupNameList) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(((void *)0) != pHost->szUri, -1);
    VEXO_CHECK_RET(NULL != pHost->szLoginSuffix, -1);
    VEXO_CHECK_RET(((void *)0) != szUserUID, -1);
    // Either list may be left out by passing a null address, but an address that is given must
    // point to an allocated list.
    VEXO_CHECK_RET(((void *)0) == ppGroupDNList || ((void *)0) != *ppGroupDNList, -1);
    VEXO_CHECK_RET(NULL == ppGroupNameList || NULL != *ppGroupNameList, -1);
    return vexo::NoThrow(-1, [&] { return GroupEnumByUserUID(pHost, szUserUID, ppGroupDNList, ppGroupNameList); });
}

VEXOLDAP_API int VEXOLDAPBrowserGroupEnumByUserDN(const VEXOLDAP_HOST *pHost, const char *szUserDN,
                                                  KELBSzList **ppGroupDNList, KELBSzList **ppGroupNameList) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(((void *)0) != pHost->szUri, -1);
    VEXO_CHECK_RET(NULL != pHost->szLoginSuffix, -1);
    VEXO_CHECK_RET(((void *)0) != szUserDN, -1);
    VEXO_CHECK_RET(((void *)0) == ppGroupDNList || ((void *)0) != *ppGroupDNList, -1);
    VEXO_CHECK_RET(NULL == ppGroupNameList || NULL != *ppGroupNameList, -1);
    // GroupEnumByUserDN returns a Status, so it goes through Publish; the lookup by UID returns a
    // plain number and needs none.
    return vexo::NoThrow(
        -1, [&] { return vexo::Publish(GroupEnumByUserDN(pHost, szUserDN, ppGroupDNList, ppGroupNameList)); });
}

VEXOLDAP_API int VEXOLDAPBrowserUserEnumByGroupDN(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                  KELBSzList **ppUserUIDList) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != szGroupDN, -1);
    VEXO_CHECK_RET(((void *)0) != ppUserUIDList, -1);
    VEXO_CHECK_RET(NULL != *ppUserUIDList, -1);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(UserEnumByGroupDN(pHost, szGroupDN, ppUserUIDList)); });
}

VEXOLDAP_API int VEXOLDAPBrowserUserEnumByPrimaryGroup(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                       const char *szGroupCN, KELBSzList **ppUserUIDList) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    // One of the two names is enough, but without both there would be no group to look up.
    VEXO_CHECK_RET(((void *)0) != szGroupDN || ((void *)0) != szGroupCN, -1);
    VEXO_CHECK_RET(((void *)0) != ppUserUIDList, -1);
    VEXO_CHECK_RET(NULL != *ppUserUIDList, -1);
    return vexo::NoThrow(-1, [&] {
        // A fresh budget for each call, so that earlier listings do not count against this one.
        vexo::ListingBudget budget;
        return UserEnumByPrimaryGroup(pHost, szGroupDN, szGroupCN, ppUserUIDList, &budget);
    });
}

VEXOLDAP_API int VEXOLDAPBrowserUserEnumNotInGroupDN(const VEXOLDAP_HOST *pHost, const char *szGroupDN,
                                                     KELBSzList **ppUserUIDList) {
    VEXO_CHECK_RET(((void *)0) != pHost, -1);
    VEXO_CHECK_RET(NULL != pHost->szUri, -1);
    VEXO_CHECK_RET(((void *)0) != szGroupDN, -1);
    VEXO_CHECK_RET(((void *)0) != ppUserUIDList, -1);
    // The list must be allocated beforehand, because the subtraction works on *ppUserUIDList
    // directly.
    VEXO_CHECK_RET(NULL != *ppUserUIDList, -1);
    return vexo::NoThrow(-1, [&] { return vexo::Publish(UserEnumNotInGroupDN(pHost, szGroupDN, ppUserUIDList)); });
}

}  // extern "C"
