// Samba's global section and the advanced record kept in it.
#include <strings.h>

#include "kelbc_error.h"
#include "kelbc_file.h"
#include "vexosdk_samba.h"

namespace {

// Reads and writes Samba's [global] section as a key-value hash, and maps two switches of the
// advanced record onto keys in it. A switch that is on is stored as the absence of its key, one
// that is off as a fixed value. Changing the record is a read, modify and write of the whole
// section under the Samba lock, so the other settings are carried over.
constexpr const char *kGlobal = "global";
constexpr const char *kLineFormat = "\t%s = %s\n";
constexpr const char *kMaxProtocol = "server max protocol";
constexpr const char *kUnixExtensions = "unix extensions";

// Owns the hash for one scope. The allocation can fail, so users check p before reading into it.
struct Hash {
    KELBSzHash *p = KELBCSzHashAlloc(64);
    ~Hash() { KELBCSzHashFree(p); }
};

bool Is(const KELBSzHash *h, const char *key, const char *value) {
    const char *v = KELBCSzHashGetValue(h, key);
    return v && strcasecmp(v, value) == 0;
}

// With blDefault true the key is removed; otherwise offValue is stored. Turning blSmb2 off yields
// the line "server max protocol = NT1", and turning it on drops that line.
int Put(Hash &h, const char *key, bool blDefault, const char *offValue) {
    if (blDefault) return KELBCSzHashRemoveKey(h.p, key) ? 0 : -1;
    return KELBCSzHashSetValue(&h.p, key, offValue);
}

}  // namespace

extern "C" int VEXOSMBConfGlobalGet(KELBSzHash **ppHash) {
    if (!ppHash || !*ppHash) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    return KELBCFileGetSection(SDK_SMB_CONF, kGlobal, ppHash);
}

extern "C" int VEXOSMBConfGlobalSet(const KELBSzHash *pHash) {
    if (!pHash) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    return KELBCFileSetSection(SDK_SMB_CONF, kGlobal, nullptr, pHash, kLineFormat);
}

extern "C" int VEXOSMBAdvConfGet(VEXOSMB_ADV_CONF *pConf) {
    if (!pConf) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    Hash h;
    if (!h.p) return -1;
    if (KELBCFileGetSection(SDK_SMB_CONF, kGlobal, &h.p) < 0) return -1;
    // A missing key reads as 1, which matches how Put stores the switched-on state. The comparison
    // ignores case, so "nt1" also reads as off.
    pConf->blSmb2 = Is(h.p, kMaxProtocol, "NT1") ? 0 : 1;
    pConf->blUnixExtensions = Is(h.p, kUnixExtensions, "no") ? 0 : 1;
    return 0;
}

extern "C" int VEXOSMBAdvConfSet(int nScope, VEXOSMB_ADV_CONF conf) {
    if (nScope != VEXOSMB_ADV_GLOBAL) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    if (!KELBCFileExist(SDK_SMB_CONF)) {
        KELBC_ERR_SET(KELBC_ERR_TEMPLATE);
        return -1;
    }
    // Taken before the section is read and held until it is written, so that another holder of
    // this lock cannot change it in between.
    if (KELBCFileLock(KELBC_LOCK_SAMBA | KELBC_LOCK_EXCLUSIVE | KELBC_LOCK_WAIT, 10) < 0) return -1;
    int rc = -1;
    {
        // The inner scope frees the hash before the lock is released, and every outcome inside it
        // reaches the unlock below.
        Hash h;
        int n = h.p ? KELBCFileGetSection(SDK_SMB_CONF, kGlobal, &h.p) : -1;
        if (n == 0 && KELBCErrGet() == KELBC_ERR_NOSECTION) {
            KELBC_ERR_SET(KELBC_ERR_TEMPLATE);
        } else if (n >= 0 && Put(h, kMaxProtocol, conf.blSmb2 != 0, "NT1") == 0 &&
                   Put(h, kUnixExtensions, conf.blUnixExtensions != 0, "no") == 0) {
            int w = KELBCFileSetSection(SDK_SMB_CONF, kGlobal, nullptr, h.p, kLineFormat);
            if (w > 0) {
                rc = 0;
            } else if (w == 0) {
                KELBC_ERR_SET(KELBC_ERR_TEMPLATE);
            }
        }
    }
    KELBCFileUnlock(KELBC_LOCK_SAMBA);
    return rc;
}
