// nslcd ID map: the per-process memory of known mappings (see idmap_cache.h).
#include "join/idmap_cache.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace vexo::nslcd {

// Keeps the mappings of one store in a ring of entries, with two hash indexes that hold slot
// numbers into it, one by number and one by name. Number and Name look up under the shared lock
// and answer only for the store identity last remembered. Remember and KeepOnly change the state
// under the exclusive lock and empty it when the identity or a mapping disagrees. Every entry is
// in the number index but only a forward one is in the name index, so an entry and its index pairs
// must change together.
size_t CacheEntriesSetting() {
    const char *text = ::secure_getenv(kCacheEntriesEnv);
    if (!text) return kDefaultCacheEntries;
    bool ok = *text != '\0';
    unsigned long long v = 0;
    for (const char *p = text; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9';
        if (ok) v = v * 10 + static_cast<unsigned>(*p - '0');
        // Checking the bound after each digit keeps v * 10 from overflowing however long the text
        // is: 16777217 fails at its last digit.
        ok = ok && v <= kMaxCacheEntries;
    }
    if (ok) return static_cast<size_t>(v);
    // The ID map's lines name its module's file, as every other of its lines.
    syslog(LOG_ERR, "%s:%d %s is not a number from 0 to %zu; keeping up to %zu mappings per store",
           "ldap_nslcd_numeric_id.c", __LINE__, kCacheEntriesEnv, kMaxCacheEntries, kDefaultCacheEntries);
    return kDefaultCacheEntries;
}

uint32_t IdCache::HashName(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

// Takes the upper half of the 64-bit product, because the index uses only the low bits of a hash
// and consecutive numbers should spread over its buckets.
uint32_t IdCache::HashNumber(uint32_t n) { return static_cast<uint32_t>((uint64_t{n} * 0x9E3779B97F4A7C15ull) >> 32); }

void IdCache::SlotIndex::Grow() {
    std::vector<Bucket> old(buckets_.empty() ? 16 : buckets_.size() * 2);
    old.swap(buckets_);
    const size_t mask = buckets_.size() - 1;
    for (const Bucket &b : old) {
        if (b.slot == kNone) continue;
        // A pair's home bucket depends on the mask, so each pair is placed anew by its stored
        // hash.
        size_t i = b.hash & mask;
        while (buckets_[i].slot != kNone) i = (i + 1) & mask;
        buckets_[i] = b;
    }
}

void IdCache::SlotIndex::Insert(uint32_t hash, uint32_t slot) {
    // At least half the buckets stay empty, which is what ends the probe loops. With 16 buckets
    // the ninth insertion grows to 32 first, as (8 + 1) * 2 > 16.
    if ((used_ + 1) * 2 > buckets_.size()) Grow();
    const size_t mask = buckets_.size() - 1;
    size_t i = hash & mask;
    while (buckets_[i].slot != kNone) i = (i + 1) & mask;
    buckets_[i] = {hash, slot};
    ++used_;
}

void IdCache::SlotIndex::Erase(uint32_t hash, uint32_t slot) {
    if (buckets_.empty()) return;
    const size_t mask = buckets_.size() - 1;
    size_t i = hash & mask;
    while (buckets_[i].slot != kNone && !(buckets_[i].slot == slot && buckets_[i].hash == hash)) i = (i + 1) & mask;
    if (buckets_[i].slot == kNone) return;
    // Backward shift: every pair after the hole that may move up to it does,
    // so no probe meets an empty bucket before its key.
    for (size_t j = (i + 1) & mask; buckets_[j].slot != kNone; j = (j + 1) & mask) {
        const size_t home = buckets_[j].hash & mask;
        // A pair whose home lies after the hole and up to j, counted around the end, must stay.
        // With 16 buckets, the hole at 15 and j at 0, a pair of home 0 stays while one of home 15
        // moves.
        const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (between) continue;
        buckets_[i] = buckets_[j];
        i = j;
    }
    buckets_[i] = Bucket{};
    --used_;
}

void IdCache::SlotIndex::Clear() {
    buckets_.clear();
    used_ = 0;
}

uint32_t IdCache::FindName(std::string_view name) const {
    return byName_.Find(HashName(name), [&](uint32_t slot) {
        const Entry &e = ring_[slot];
        return e.forward && e.name == name;
    });
}

uint32_t IdCache::FindNumber(uint32_t n) const {
    return byNumber_.Find(HashNumber(n), [&](uint32_t slot) { return ring_[slot].number == n; });
}

bool IdCache::Number(const StoreId &id, std::string_view name, uint32_t *pn) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // ClearLocked leaves id_ as it was, so valid_ must be tested too.
    if (!valid_ || !(id == id_)) return false;
    const uint32_t slot = FindName(name);
    if (slot == SlotIndex::kNone) return false;
    *pn = ring_[slot].number;
    return true;
}

bool IdCache::Name(const StoreId &id, uint32_t n, char *buf, size_t cb) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!valid_ || !(id == id_)) return false;
    const uint32_t slot = FindNumber(n);
    if (slot == SlotIndex::kNone) return false;
    std::snprintf(buf, cb, "%s", ring_[slot].name.c_str());
    return true;
}

void IdCache::ClearLocked() {
    byName_.Clear();
    byNumber_.Clear();
    ring_.clear();
    next_ = 0;
    pin_.reset();
    valid_ = false;
}

// Must run before the slot is overwritten, since the index pairs are found by the hashes of the
// old number and name.
void IdCache::EvictLocked(size_t slot) {
    const Entry &e = ring_[slot];
    byNumber_.Erase(HashNumber(e.number), static_cast<uint32_t>(slot));
    if (e.forward) byName_.Erase(HashName(e.name), static_cast<uint32_t>(slot));
}

void IdCache::Remember(const StoreId &id, std::shared_ptr<const void> pin, std::string_view name, uint32_t n,
                       bool forward) {
    // A zero capacity must end here: the ring step below takes a remainder by it.
    if (capacity_ == 0) return;
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (!valid_ || !(id == id_)) {
        ClearLocked();
        valid_ = true;
        id_ = id;
        pin_ = std::move(pin);
    }
    // What is known already: the same mapping (perhaps now proven for the
    // name too), or one that contradicts it, which an append-only store
    // never gives: the store was changed in place, so nothing of it is kept.
    const uint32_t known = FindNumber(n);
    if (known != SlotIndex::kNone) {
        Entry &e = ring_[known];
        if (e.name != name) {
            ClearLocked();
            return;
        }
        if (forward && !e.forward) {
            // This entry is not in the name index yet, so a hit means another number for the same
            // name.
            if (FindName(name) != SlotIndex::kNone) {
                ClearLocked();
                return;
            }
            try {
                byName_.Insert(HashName(e.name), known);
            } catch (...) {
                ClearLocked();
                throw;
            }
            e.forward = true;
        }
        return;
    }
    if (forward && FindName(name) != SlotIndex::kNone) {
        ClearLocked();
        return;
    }
    size_t slot;
    if (ring_.size() < capacity_) {
        slot = ring_.size();
        ring_.emplace_back();
    } else {
        // With a capacity of 3, the fourth mapping takes over slot 0 and the fifth slot 1; after
        // slot 2, next_ returns to 0.
        slot = next_;
        next_ = (next_ + 1) % capacity_;
        EvictLocked(slot);
    }
    Entry &e = ring_[slot];
    try {
        e.name.assign(name.data(), name.size());
        e.number = n;
        e.forward = forward;
        byNumber_.Insert(HashNumber(n), static_cast<uint32_t>(slot));
        if (forward) byName_.Insert(HashName(e.name), static_cast<uint32_t>(slot));
    } catch (...) {
        ClearLocked();  // an index without its entry (or the reverse) is never left
        throw;
    }
}

void IdCache::KeepOnly(const StoreId *current) {
    auto stale = [&] { return valid_ && (!current || !(*current == id_)); };
    {
        std::shared_lock<std::shared_mutex> lock(mu_);
        if (!stale()) return;
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Asked again because another thread may have replaced the store between the two locks.
    if (stale()) ClearLocked();
}

size_t IdCache::Size() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return byNumber_.Size();
}

}  // namespace vexo::nslcd
