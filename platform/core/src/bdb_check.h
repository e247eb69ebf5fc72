// Key/value store: the check of a store file before LMDB is let near it.
//
// LMDB trusts its file: a meta page, a page number or a node length that is
// wrong makes it read outside its map or past the end of the file, and the
// process dies of SIGSEGV or SIGBUS (or divides by a page size of 0). So a
// store is read through with pread, never through a map, and used only when
// everything LMDB will follow is sound: both meta pages, the page size, the
// last page against the file's size, every page of both trees (the free-page
// tree and the main one) with its header, its node offsets and lengths, its
// key order and its depth, every overflow run, every free-page list, no page
// used twice, and the counts the meta page keeps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kelbc::bdb {

struct CheckedStore {
    size_t pageSize = 0;
    uint64_t lastPage = 0;  // of the newer meta page
};

// Checks the store open at fd (a regular file of fileSize bytes, not empty).
// True when LMDB may open it; *out then holds what was found.
bool CheckStoreFile(int fd, uint64_t fileSize, CheckedStore *out);

}  // namespace kelbc::bdb
