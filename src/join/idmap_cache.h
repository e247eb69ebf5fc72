// nslcd ID map: the per-process memory of mappings already read from a store
// or assigned in it, so that a known identifier or number is answered
// without the lock and without opening anything.
//
// Why it is safe: the library only ever adds records to a store (no call
// removes or changes one), so a mapping read from a store stays true for as
// long as the path names that same file. Each remembered mapping belongs to
// one store identity (device and inode of the file it was read from), and a
// lookup is answered from memory only while the store path still names a
// file of that identity; another file at the path (a store removed and made
// anew, a copy put back) drops everything at the next call. The memory keeps
// the store it was filled from open, so its inode cannot be handed to another
// file while an entry of it is trusted. A child made by fork() starts with
// nothing (the process state is per process id).
//
// What it cannot see: a store edited in place (the same file, records
// removed or changed by a tool). An operator who does that must stop the
// processes that use the ID map (nslcd) first, or put the edited store in
// place as a new file (write a copy, then rename it over the store).
//
// Bounded: at most a set number of mappings per store (the setting below);
// the oldest is dropped to make room.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::nslcd {

// The number of mappings kept per store (users and groups each), read from
// the environment variable VEXO_NSLCD_CACHE_ENTRIES when a process makes its
// first call: a decimal number from 0 (nothing kept: every call goes to the
// store under the lock) to kMaxCacheEntries. Missing or not such a number:
// kDefaultCacheEntries (an unusable value is logged once).
constexpr char kCacheEntriesEnv[] = "VEXO_NSLCD_CACHE_ENTRIES";
constexpr size_t kDefaultCacheEntries = 131072;
constexpr size_t kMaxCacheEntries = 16777216;

// The setting's value for this process (logs an unusable one).
size_t CacheEntriesSetting();

// A store file's identity, with the owner it had when it passed its checks
// (an owner changed since sends the next call through the checks again).
struct StoreId {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;
    bool operator==(const StoreId &) const = default;
};

class IdCache {
public:
    explicit IdCache(size_t capacity) : capacity_(capacity) {}
    IdCache(const IdCache &) = delete;
    IdCache &operator=(const IdCache &) = delete;

    // The number remembered for an identifier of the store `id`.
    bool Number(const StoreId &id, std::string_view name, uint32_t *pn) const;
    // The identifier remembered for a number of the store `id`, copied into
    // the buffer as "%s" (cut to its size).
    bool Name(const StoreId &id, uint32_t n, char *buf, size_t cb) const;

    // Remembers that the store `id` records n -> name; `forward` when the
    // probe of name also ends at n (a number lookup's result), so that the
    // name may be answered too. `pin` keeps that store open. A remembered
    // store of another identity is forgotten first; so is this one when the
    // new mapping contradicts one remembered (the store was edited).
    void Remember(const StoreId &id, std::shared_ptr<const void> pin, std::string_view name, uint32_t n, bool forward);

    // Forgets what is remembered unless it is of the store `current` (NULL:
    // no usable store at the path now).
    void KeepOnly(const StoreId *current);

    size_t Size() const;  // mappings kept (for tests)

private:
    struct Entry {
        std::string name;
        uint32_t number = 0;
        bool forward = false;
    };

    // Slots by the hash of their key, open addressing with linear probing:
    // one array of (hash, slot) pairs, so a lookup touches one or two cache
    // lines before it compares the entry itself.
    class SlotIndex {
    public:
        static constexpr uint32_t kNone = UINT32_MAX;
        // The slot whose key has `hash` and that `same` accepts, or kNone.
        template <class Same>
        uint32_t Find(uint32_t hash, Same &&same) const {
            if (buckets_.empty()) return kNone;
            const size_t mask = buckets_.size() - 1;
            for (size_t i = hash & mask;; i = (i + 1) & mask) {
                const Bucket &b = buckets_[i];
                if (b.slot == kNone) return kNone;
                if (b.hash == hash && same(b.slot)) return b.slot;
            }
        }
        void Insert(uint32_t hash, uint32_t slot);
        void Erase(uint32_t hash, uint32_t slot);  // the pair (hash, slot), if there
        void Clear();
        size_t Size() const { return used_; }

    private:
        struct Bucket {
            uint32_t hash = 0;
            uint32_t slot = kNone;
        };
        void Grow();
        std::vector<Bucket> buckets_;  // a power of two, at most half full
        size_t used_ = 0;
    };

    static uint32_t HashName(std::string_view name);
    static uint32_t HashNumber(uint32_t n);
    uint32_t FindName(std::string_view name) const;
    uint32_t FindNumber(uint32_t n) const;
    void ClearLocked();
    void EvictLocked(size_t slot);

    const size_t capacity_;
    mutable std::shared_mutex mu_;
    bool valid_ = false;
    StoreId id_;
    std::shared_ptr<const void> pin_;
    // The entries, oldest first until full; then the oldest slot is taken
    // over. A deque grows at its end without moving what it holds.
    std::deque<Entry> ring_;
    size_t next_ = 0;
    SlotIndex byName_;    // forward entries by name
    SlotIndex byNumber_;  // every entry by number
};

}  // namespace vexo::nslcd
