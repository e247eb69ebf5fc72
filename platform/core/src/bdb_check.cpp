// Key/value store: the check of a store file before LMDB opens it (see
// bdb_check.h). The layout is LMDB's data format version 1 on a 64-bit
// little-endian machine (page numbers and transaction ids of 8 bytes):
//
//   page header (16 bytes): page number (8), pad (2), flags (2), then either
//     the lower and upper bounds of the free space (2 + 2) or, on the first
//     page of an overflow run, the run's page count (4); node offsets (2
//     each) follow the header.
//   meta page (pages 0 and 1): the header, then magic (4), version (4), map
//     address (8), map size (8), two tree records of 48 bytes (free pages,
//     main), the last page in use (8), the transaction id (8). The page size
//     is the pad of the free tree's record, the environment's flags its flags.
//   tree record: pad (4), flags (2), depth (2), branch, leaf and overflow page
//     counts, entry count and root page (8 each; root all ones when empty).
//   node (at its offset): two 16-bit halves of the data size or, in a branch,
//     of the child's page number, flags (2; in a branch the page number's top
//     bits), key size (2), the key, then the data or (F_BIGDATA) the page
//     number of its overflow run.
#include "bdb_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kelbc::bdb {
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kNode = 8;
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kNoPage = ~uint64_t{0};

constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08;
constexpr uint16_t kBigData = 0x01;
constexpr uint16_t kIntegerKey = 0x08;  // the free tree's keys
constexpr uint16_t kEnvNoSubdir = 0x4000;
constexpr size_t kMaxKey = 511;
constexpr unsigned kMaxDepth = 32;  // LMDB's cursor stack
// The largest store mapped (the key/value store's map cap, 64 GiB).
constexpr uint64_t kMaxBytes = uint64_t{64} << 30;

uint16_t U16(const unsigned char *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t U32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint64_t U64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct Tree {
    uint32_t pad;
    uint16_t flags, depth;
    uint64_t branchPages, leafPages, overflowPages, entries, root;
};

Tree ReadTree(const unsigned char *p) {
    return {U32(p), U16(p + 4), U16(p + 6), U64(p + 8), U64(p + 16), U64(p + 24), U64(p + 32), U64(p + 40)};
}

struct Meta {
    uint16_t pageFlags;
    uint64_t pageNo;
    uint32_t magic, version;
    uint64_t address, mapSize;
    Tree trees[2];
    uint64_t lastPage, txnId;
};

constexpr size_t kMetaBytes = kHeader + 24 + 2 * 48 + 16;

Meta ReadMeta(const unsigned char *p) {
    Meta m{};
    m.pageNo = U64(p);
    m.pageFlags = U16(p + 10);
    const unsigned char *q = p + kHeader;
    m.magic = U32(q);
    m.version = U32(q + 4);
    m.address = U64(q + 8);
    m.mapSize = U64(q + 16);
    m.trees[0] = ReadTree(q + 24);
    m.trees[1] = ReadTree(q + 72);
    m.lastPage = U64(q + 120);
    m.txnId = U64(q + 128);
    return m;
}

bool ReadAt(int fd, void *buf, size_t cb, uint64_t off) {
    auto *p = static_cast<unsigned char *>(buf);
    while (cb > 0) {
        const ssize_t n = ::pread(fd, p, cb, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// LMDB's default key order: bytes, then the shorter first.
int CompareBytes(const unsigned char *a, size_t ca, const unsigned char *b, size_t cb) {
    const int c = std::memcmp(a, b, ca < cb ? ca : cb);
    if (c != 0) return c;
    return ca < cb ? -1 : ca > cb ? 1 : 0;
}

class Checker {
public:
    Checker(int fd, size_t pageSize, uint64_t lastPage, uint64_t txnId)
        : fd_(fd), psize_(pageSize), last_(lastPage), txnId_(txnId), used_(lastPage + 1, false) {
        used_[0] = used_[1] = true;  // the meta pages
    }

    bool CheckTree(const Tree &t, bool freeTree) {
        freeTree_ = freeTree;
        counted_ = Counts{};
        if (t.root == kNoPage)
            return t.depth == 0 && t.entries == 0 && t.branchPages == 0 && t.leafPages == 0 && t.overflowPages == 0;
        if (t.depth < 1 || t.depth > kMaxDepth) return false;
        Key none;
        if (!Walk(t.root, t.depth, true, none, none)) return false;
        return counted_.branch == t.branchPages && counted_.leaf == t.leafPages &&
               counted_.overflow == t.overflowPages && counted_.entries == t.entries;
    }

    // Free pages listed by the free tree, to be checked once both trees
    // have marked theirs.
    bool CheckFreePages() {
        for (uint64_t p : free_) {
            if (!Claim(p)) return false;
        }
        return true;
    }

private:
    struct Counts {
        uint64_t branch = 0, leaf = 0, overflow = 0, entries = 0;
    };
    struct Key {
        bool set = false;
        std::string bytes;
    };

    bool Claim(uint64_t p) {
        if (p < 2 || p > last_ || used_[p]) return false;
        used_[p] = true;
        return true;
    }

    int Compare(const unsigned char *a, size_t ca, const unsigned char *b, size_t cb) const {
        if (freeTree_) {  // 8-byte integers in the machine's order
            const uint64_t x = U64(a), y = U64(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        return CompareBytes(a, ca, b, cb);
    }
    bool KeyOk(size_t ksize) const { return freeTree_ ? ksize == 8 : ksize >= 1 && ksize <= kMaxKey; }
    // The free tree is keyed by the transaction that freed the pages: none
    // later than the store's last commit. A later key would be taken for
    // pages of an older transaction and handed out again while in use.
    bool FreeKeyOk(const unsigned char *key) const {
        const uint64_t t = U64(key);
        return t >= 1 && t <= txnId_;
    }

    // One page at `level` (1: a leaf) whose keys lie in [low, high).
    bool Walk(uint64_t pgno, unsigned level, bool root, const Key &low, const Key &high) {
        if (!Claim(pgno)) return false;
        std::vector<unsigned char> page(psize_);
        if (!ReadAt(fd_, page.data(), psize_, pgno * psize_)) return false;
        const unsigned char *p = page.data();
        if (U64(p) != pgno) return false;
        const uint16_t flags = U16(p + 10);
        const uint16_t lower = U16(p + 12), upper = U16(p + 14);
        const bool leaf = level == 1;
        if (flags != (leaf ? kLeaf : kBranch)) return false;
        if (lower < kHeader || lower > upper || upper > psize_ || (lower - kHeader) % 2 != 0) return false;
        const size_t keys = (lower - kHeader) / 2;
        if (keys == 0 && !(leaf && root)) return false;
        ++(leaf ? counted_.leaf : counted_.branch);
        const unsigned char *prevKey = nullptr;
        size_t prevSize = 0;
        for (size_t i = 0; i < keys; ++i) {
            const size_t off = U16(p + kHeader + 2 * i);
            if (off < upper || off + kNode > psize_) return false;
            const unsigned char *node = p + off;
            const uint16_t lo = U16(node), hi = U16(node + 2), nflags = U16(node + 4), ksize = U16(node + 6);
            if (off + kNode + ksize > psize_) return false;
            const unsigned char *key = node + kNode;
            // A branch's first key stands for everything below the second.
            const bool keyed = leaf || i > 0;
            if (keyed) {
                if (!KeyOk(ksize)) return false;
                if (freeTree_ && leaf && !FreeKeyOk(key)) return false;
                if (prevKey && Compare(prevKey, prevSize, key, ksize) >= 0) return false;
                if (low.set && Compare(reinterpret_cast<const unsigned char *>(low.bytes.data()), low.bytes.size(), key,
                                       ksize) > 0)
                    return false;
                if (high.set && Compare(key, ksize, reinterpret_cast<const unsigned char *>(high.bytes.data()),
                                        high.bytes.size()) >= 0)
                    return false;
                prevKey = key;
                prevSize = ksize;
            } else if (ksize > kMaxKey) {
                return false;
            }
            if (!leaf) {
                const uint64_t child = lo | (uint64_t{hi} << 16) | (uint64_t{nflags} << 32);
                Key childLow = low, childHigh = high;
                if (i > 0) childLow = {true, std::string(reinterpret_cast<const char *>(key), ksize)};
                if (i + 1 < keys) {
                    const size_t noff = U16(p + kHeader + 2 * (i + 1));
                    if (noff < upper || noff + kNode > psize_) return false;
                    const uint16_t nks = U16(p + noff + 6);
                    if (noff + kNode + nks > psize_) return false;
                    childHigh = {true, std::string(reinterpret_cast<const char *>(p + noff + kNode), nks)};
                }
                if (!Walk(child, level - 1, false, childLow, childHigh)) return false;
                continue;
            }
            ++counted_.entries;
            const uint64_t dsize = lo | (uint64_t{hi} << 16);
            if ((nflags & ~kBigData) != 0) return false;
            if (!(nflags & kBigData)) {
                if (off + kNode + ksize + dsize > psize_) return false;
                if (freeTree_ && !CheckFreeList(key + ksize, dsize)) return false;
                continue;
            }
            if (off + kNode + ksize + 8 > psize_) return false;
            if (!CheckOverflow(U64(key + ksize), dsize)) return false;
        }
        return true;
    }

    bool CheckOverflow(uint64_t first, uint64_t dsize) {
        if (first < 2 || first > last_) return false;
        unsigned char head[kHeader];
        if (!ReadAt(fd_, head, sizeof head, first * psize_)) return false;
        const uint32_t pages = U32(head + 12);
        if (U64(head) != first || U16(head + 10) != kOverflow || pages == 0) return false;
        if (pages > last_ - first + 1) return false;
        if (dsize > uint64_t{pages} * psize_ - kHeader) return false;
        for (uint64_t p = first; p < first + pages; ++p)
            if (!Claim(p)) return false;
        counted_.overflow += pages;
        if (!freeTree_) return true;
        std::vector<unsigned char> data(dsize);
        if (dsize && !ReadAt(fd_, data.data(), dsize, first * psize_ + kHeader)) return false;
        return CheckFreeList(data.data(), dsize);
    }

    // A free-page list: its count, then that many page numbers, highest first.
    bool CheckFreeList(const unsigned char *data, uint64_t dsize) {
        if (dsize < 8 || dsize % 8 != 0) return false;
        const uint64_t n = U64(data);
        if (n != dsize / 8 - 1) return false;
        uint64_t prev = kNoPage;
        for (uint64_t i = 1; i <= n; ++i) {
            const uint64_t p = U64(data + 8 * i);
            if (p < 2 || p > last_ || p >= prev) return false;
            prev = p;
            free_.push_back(p);
        }
        return true;
    }

    const int fd_;
    const size_t psize_;
    const uint64_t last_;
    const uint64_t txnId_;
    std::vector<bool> used_;
    std::vector<uint64_t> free_;
    bool freeTree_ = false;
    Counts counted_;
};

// Transaction n writes meta page n % 2 (both start at 0). An id near the end
// of its range would wrap at the next commits, and LMDB would then read the
// older page as the newer: no store makes 2^48 commits.
constexpr uint64_t kMaxTxnId = uint64_t{1} << 48;

bool MetaSound(const Meta &m, uint64_t pageNo) {
    return m.pageNo == pageNo && (m.pageFlags & kMeta) && m.magic == kMagic && m.version == kVersion &&
           m.txnId < kMaxTxnId && (m.txnId == 0 || m.txnId % 2 == pageNo);
}

}  // namespace

bool CheckStoreFile(int fd, uint64_t fileSize, CheckedStore *out) {
    try {
        unsigned char buf[kMetaBytes];
        if (fileSize < kMetaBytes || fileSize > kMaxBytes || !ReadAt(fd, buf, sizeof buf, 0)) return false;
        const Meta m0 = ReadMeta(buf);
        const size_t psize = m0.trees[0].pad;
        // The page sizes LMDB uses (a power of two, 4 KiB to 32 KiB).
        if (!MetaSound(m0, 0) || psize < 4096 || psize > 32768 || (psize & (psize - 1)) != 0) return false;
        if (fileSize < 2 * psize || !ReadAt(fd, buf, sizeof buf, psize)) return false;
        const Meta m1 = ReadMeta(buf);
        if (!MetaSound(m1, 1) || m1.trees[0].pad != psize) return false;
        // LMDB reads the newer one (the first on a tie).
        const Meta &m = m1.txnId > m0.txnId ? m1 : m0;
        const uint16_t envFlags = m.trees[0].flags;
        if ((envFlags & ~(kIntegerKey | kEnvNoSubdir)) != 0 || !(envFlags & kIntegerKey)) return false;
        if (m.address != 0 || m.trees[1].flags != 0 || m.trees[1].pad != 0) return false;
        if (m.lastPage < 1 || m.lastPage >= fileSize / psize) return false;
        // The map a writer set up held every page in use.
        if (m.mapSize > kMaxBytes || m.mapSize < (m.lastPage + 1) * psize) return false;
        Checker check(fd, psize, m.lastPage, m.txnId);
        if (!check.CheckTree(m.trees[0], true) || !check.CheckTree(m.trees[1], false) || !check.CheckFreePages())
            return false;
        out->pageSize = psize;
        out->lastPage = m.lastPage;
        return true;
    } catch (...) {  // no memory for the page map: not trusted
        return false;
    }
}

}  // namespace kelbc::bdb
