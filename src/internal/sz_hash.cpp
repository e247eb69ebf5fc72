// The pair walks of string hashes declared in sz_hash.h.
#include "internal/sz_hash.h"

#include "internal/sz_list.h"

namespace vexo {

// A null hash counts as empty and succeeds. The output is cleared first, so old keys do not
// survive a failure.
bool HashKeys(const KELBSzHash *pHash, std::vector<std::string> *pKeys) {
    pKeys->clear();
    if (!pHash) return true;
    SzList keys(1024);
    // Passed by address because the list may move as it grows.
    if (!keys || KELBCSzHashEnumKey(pHash, keys.address()) < 0) return false;
    for (int i = 0; i < keys.size(); ++i) pKeys->emplace_back(keys.at(i));
    return true;
}

bool HashHasLineBreak(const KELBSzHash *pHash) {
    std::vector<std::string> keys;
    if (!HashKeys(pHash, &keys)) return false;
    // A key without a value is fine here, since HasLineBreak accepts null.
    for (const std::string &k : keys)
        if (HasLineBreak(k.c_str()) || HasLineBreak(KELBCSzHashGetValue(pHash, k.c_str()))) return true;
    return false;
}

}  // namespace vexo
