// String hashes that enumerate in insertion order.
#include "kelbc_error.h"
#include "kelbc_fault.h"
#include "kelbc_hash.h"

#include <functional>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {
// Lookups by a C string allocate nothing (heterogeneous lookup), so a read
// can never fail and pass for "absent".
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
// The list owns the pairs in insertion order, and the index finds a key's list node. This works
// because std::list iterators stay valid when other elements are added or removed. Both containers
// must hold the same keys.
struct HashImpl {
    std::list<std::pair<std::string, std::string>> pairs;
    std::unordered_map<std::string, decltype(pairs)::iterator, KeyHash, std::equal_to<>> index;
};
HashImpl *Impl(const KELBSzHash *p) { return static_cast<HashImpl *>(p->pImpl); }
}  // namespace

extern "C" KELBSzHash *KELBCSzHashAlloc(int nSize) {
    try {
        auto *h = new KELBSzHash{0, nullptr};
        // The nothrow form returns null instead of throwing, so the outer struct can be deleted
        // before the error is reported.
        auto *impl = KELBCFaultHit(KELBC_FAULT_ALLOC) ? nullptr : new (std::nothrow) HashImpl;
        if (!impl) {
            delete h;
            KELBC_ERR_SET(KELBC_ERR_ALLOC);
            return nullptr;
        }
        if (nSize > 0) {
            try {
                impl->index.reserve(static_cast<size_t>(nSize));
            } catch (const std::bad_alloc &) {
                // The size is only a hint; the hash grows as it fills.
            }
        }
        h->pImpl = impl;
        return h;
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return nullptr;
    }
}

extern "C" void KELBCSzHashFree(KELBSzHash *pHash) {
    if (!pHash) return;
    delete Impl(pHash);
    delete pHash;
}

// A known key gets its new value in place and keeps its position in the order; a new key goes to
// the end. Both strings are copied.
extern "C" int KELBCSzHashSetValue(KELBSzHash **ppHash, const char *szKey, const char *szValue) {
    if (!ppHash || !*ppHash || !szKey || !szValue) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    HashImpl *impl = Impl(*ppHash);
    try {
        // Thrown inside the try block, so that an injected failure takes the same path as a real
        // one.
        if (KELBCFaultHit(KELBC_FAULT_ALLOC)) throw std::bad_alloc();
        auto it = impl->index.find(std::string_view(szKey));
        if (it != impl->index.end()) {
            it->second->second = szValue;
        } else {
            impl->pairs.emplace_back(szKey, szValue);
            try {
                impl->index.emplace(szKey, std::prev(impl->pairs.end()));
            } catch (...) {
                // Takes the new pair out again when the index can't record it; otherwise
                // enumeration would show a key that lookups don't find.
                impl->pairs.pop_back();
                throw;
            }
        }
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
        return -1;
    }
    (*ppHash)->nPair = static_cast<int>(impl->pairs.size());
    return 0;
}

// The returned pointer belongs to the hash and ends with the entry; setting the same key again may
// also invalidate it. Null stands for an absent key, whereas an empty value gives "".
extern "C" const char *KELBCSzHashGetValue(const KELBSzHash *pHash, const char *szKey) {
    if (!pHash || !szKey) return nullptr;
    HashImpl *impl = Impl(pHash);
    auto it = impl->index.find(std::string_view(szKey));
    return it == impl->index.end() ? nullptr : it->second->second.c_str();
}

// Returns 1 even when the key was absent; 0 is reserved for null arguments.
extern "C" int KELBCSzHashRemoveKey(KELBSzHash *pHash, const char *szKey) {
    if (!pHash || !szKey) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return 0;
    }
    HashImpl *impl = Impl(pHash);
    auto it = impl->index.find(std::string_view(szKey));
    if (it != impl->index.end()) {
        // The list node goes first because its iterator is stored in the index entry that the next
        // line destroys.
        impl->pairs.erase(it->second);
        impl->index.erase(it);
    }
    pHash->nPair = static_cast<int>(impl->pairs.size());
    return 1;
}

// Appends copies of the keys to whatever the list already holds and returns how many it added.
// Pushing may move the list, hence the double pointer. After a failure the keys pushed so far
// remain.
extern "C" int KELBCSzHashEnumKey(const KELBSzHash *pHash, KELBSzList **ppList) {
    if (!pHash || !ppList || !*ppList) {
        KELBC_ERR_SET(KELBC_ERR_ARG);
        return -1;
    }
    int n = 0;
    for (const auto &kv : Impl(pHash)->pairs) {
        if (KELBCSzListPush(ppList, kv.first.c_str()) < 0) return -1;
        ++n;
    }
    return n;
}
