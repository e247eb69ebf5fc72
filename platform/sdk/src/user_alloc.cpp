// The appliance's user and group records.
#include "vexosdk_user.h"

#include <cstdlib>
#include <cstring>

#include "kelbc_error.h"

namespace {

// Copies sz into *pCopy (NULL stays NULL). False when memory is short.
bool CopyOptional(const char *sz, char **pCopy) {
    *pCopy = nullptr;
    // A null source is a success, so the false result is left to mean a failed copy alone.
    if (!sz) return true;
    *pCopy = strdup(sz);
    return *pCopy != nullptr;
}

}  // namespace

extern "C" {

// Builds a record that owns copies of all its strings; the caller releases it with VEXOUserFree.
// *ppUser must be null on entry, so a pointer to an existing record is not overwritten, and it is
// set only when everything has been copied.
int VEXOUserAlloc(VEXO_USER **ppUser, const char *szName, int32_t nUid, int32_t nGid, const char *szGecos,
                  const char *szHome, const char *szShell, const char *szMail) {
    if (!ppUser || *ppUser) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    // Zeroed memory leaves the string fields null, so VEXOUserFree can release a record whose
    // copying stopped halfway.
    auto *pUser = static_cast<VEXO_USER *>(std::calloc(1, sizeof(VEXO_USER)));
    if (!pUser) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    pUser->nUid = nUid;
    pUser->nGid = nGid;
    if (!CopyOptional(szName, &pUser->szName) || !CopyOptional(szGecos, &pUser->szGecos) ||
        !CopyOptional(szHome, &pUser->szHome) || !CopyOptional(szShell, &pUser->szShell) ||
        !CopyOptional(szMail, &pUser->szMail)) {
        VEXOUserFree(pUser);
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    *ppUser = pUser;
    return 0;
}

void VEXOUserFree(VEXO_USER *pUser) {
    if (!pUser) return;
    std::free(pUser->szName);
    std::free(pUser->szGecos);
    std::free(pUser->szHome);
    std::free(pUser->szShell);
    std::free(pUser->szMail);
    std::free(pUser);
}

// rgszMember is a null-terminated list, or null for a group without members. The new record holds
// its own copies and follows the same ownership rules as a user record.
int VEXOGroupAlloc(VEXO_GROUP **ppGroup, const char *szName, int32_t nGid, const char *const *rgszMember) {
    if (!ppGroup || *ppGroup) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    size_t nMember = 0;
    if (rgszMember) {
        while (rgszMember[nMember]) ++nMember;
    }
    // The count is stored as a signed 32-bit number, so a longer list is refused before anything
    // is allocated.
    if (nMember > 0x7fffffff) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    auto *pGroup = static_cast<VEXO_GROUP *>(std::calloc(1, sizeof(VEXO_GROUP)));
    if (!pGroup) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    pGroup->nGid = nGid;
    // The extra zeroed slot terminates the copied list. A group without members thus still gets an
    // array, holding just the null entry.
    pGroup->rgszMember = static_cast<char **>(std::calloc(nMember + 1, sizeof(char *)));
    bool ok = pGroup->rgszMember != nullptr && CopyOptional(szName, &pGroup->szName);
    for (size_t i = 0; ok && i < nMember; ++i) {
        pGroup->rgszMember[i] = strdup(rgszMember[i]);
        if (!pGroup->rgszMember[i]) {
            ok = false;
        } else {
            // Raised only after a copy succeeds, because VEXOGroupFree releases exactly nMember
            // entries. If the third copy fails, the count is 2 and those two are freed.
            pGroup->nMember = static_cast<int32_t>(i + 1);
        }
    }
    if (!ok) {
        VEXOGroupFree(pGroup);
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    *ppGroup = pGroup;
    return 0;
}

void VEXOGroupFree(VEXO_GROUP *pGroup) {
    if (!pGroup) return;
    // Null when allocating the array itself failed; the record is then released without a member
    // list.
    if (pGroup->rgszMember) {
        for (int32_t i = 0; i < pGroup->nMember; ++i) std::free(pGroup->rgszMember[i]);
        std::free(pGroup->rgszMember);
    }
    std::free(pGroup->szName);
    std::free(pGroup);
}

}  // extern "C"
