// nslcd ID map: the per-process memory of known mappings (see idmap_cache.h).
#include "join/idmap_cache.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vexo::nslcd {

size_t CacheEntriesSetting() {
    const char *text = ::secure_getenv(kCacheEntriesEnv);
    if (!text) return kDefaultCacheEntries;
    bool ok = *text != '\0';
    unsigned long long v = 0;
    for (const char *p = text; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9';
        if (ok) v = v * 10 + static_cast<unsigned>(*p - '0');
        ok = ok && v <= kMaxCacheEntries;
    }
    if (ok) return static_cast<size_t>(v);
    // The ID map's lines name its module's file, as every other of its lines.
    syslog(LOG_ERR, "%s:%d %s is not a number from 0 to %zu; keeping up to %zu mappings per store",
           "ldap_nslcd_numeric_id.c", __LINE__, kCacheEntriesEnv, kMaxCacheEntries, kDefaultCacheEntries);
    return kDefaultCacheEntries;
}

bool IdCache::Number(const StoreId &id, std::string_view name, uint32_t *pn) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!valid_ || !(id == id_)) return false;
    auto it = byName_.find(name);
    if (it == byName_.end()) return false;
    *pn = ring_[it->second].number;
    return true;
}

bool IdCache::Name(const StoreId &id, uint32_t n, char *buf, size_t cb) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!valid_ || !(id == id_)) return false;
    auto it = byNumber_.find(n);
    if (it == byNumber_.end()) return false;
    std::snprintf(buf, cb, "%s", ring_[it->second].name.c_str());
    return true;
}

void IdCache::ClearLocked() {
    byName_.clear();
    byNumber_.clear();
    ring_.clear();
    next_ = 0;
    pin_.reset();
    valid_ = false;
}

void IdCache::EvictLocked(size_t slot) {
    Entry &e = ring_[slot];
    auto n = byNumber_.find(e.number);
    if (n != byNumber_.end() && n->second == slot) byNumber_.erase(n);
    if (e.forward) {
        auto f = byName_.find(e.name);
        if (f != byName_.end() && f->second == slot) byName_.erase(f);
    }
}

void IdCache::Remember(const StoreId &id, std::shared_ptr<const void> pin, std::string_view name, uint32_t n,
                       bool forward) {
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
    auto byNum = byNumber_.find(n);
    if (byNum != byNumber_.end()) {
        Entry &e = ring_[byNum->second];
        if (e.name == name) {
            if (forward && !e.forward) {
                auto [it, fresh] = byName_.emplace(std::string_view(e.name), byNum->second);
                if (!fresh && it->second != byNum->second) {
                    ClearLocked();
                    return;
                }
                e.forward = true;
            }
            return;
        }
        ClearLocked();
        return;
    }
    if (forward && byName_.count(name)) {
        ClearLocked();
        return;
    }
    size_t slot;
    if (ring_.size() < capacity_) {
        slot = ring_.size();
        ring_.emplace_back();
    } else {
        slot = next_;
        next_ = (next_ + 1) % capacity_;
        EvictLocked(slot);
    }
    Entry &e = ring_[slot];
    e.name.assign(name.data(), name.size());
    e.number = n;
    e.forward = forward;
    try {
        byNumber_.emplace(n, static_cast<uint32_t>(slot));
        if (forward) byName_.emplace(std::string_view(e.name), static_cast<uint32_t>(slot));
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
    if (stale()) ClearLocked();
}

size_t IdCache::Size() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return byNumber_.size();
}

}  // namespace vexo::nslcd
