// The key/value store (the nslcd ID map's stores) on arbitrary files: a store
// file of any bytes is opened for reading and for writing, looked up and
// written to. No crash (SIGBUS, SIGSEGV, an LMDB assertion), no out-of-bounds
// access; a file that opens answers every lookup with a record or "not
// found"/"cannot be read", and a record stored through it reads back.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelbc_bdb.h"
#include "kelbc_error.h"

namespace {

std::string g_dir;

void Check(bool cond) {
    if (!cond) std::abort();
}

void RemoveDir() {
    if (g_dir.empty()) return;
    ::unlink((g_dir + "/store.bdb").c_str());
    ::rmdir(g_dir.c_str());
}

bool WriteAll(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && size > 0) {
        const ssize_t n = ::write(fd, data, size);
        ok = n > 0;
        if (ok) {
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    return ::close(fd) == 0 && ok;
}

// Lookups of the keys the ID map uses ("%u" with its zero byte) spread over
// the range, and of a few taken from the input.
void LookUps(KELBCBdb *db, const uint8_t *data, size_t size) {
    for (int i = 0; i < 40; ++i) {
        uint32_t n = static_cast<uint32_t>(i) * 107374182u;
        if (size >= 4 && i >= 32) std::memcpy(&n, data + (static_cast<size_t>(i) * 131) % (size - 3), 4);
        char key[16];
        const int cb = std::snprintf(key, sizeof key, "%u", n) + 1;
        void *pv = nullptr;
        size_t cbValue = 0;
        const int rc = KELBCBdbGet(db, key, static_cast<size_t>(cb), &pv, &cbValue);
        if (rc == 0) {
            Check(pv != nullptr);
            Check(static_cast<const char *>(pv)[cbValue] == '\0');
        } else {
            Check(pv == nullptr && cbValue == 0);
            const int code = KELBCErrGet();
            Check(code == 0x2000 || code == 0x0A00 || code == 0x0200 || code == 0x0D00);
        }
        KELBCBdbFree(pv);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/bdb_store_fuzz.XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr);
    g_dir = tmpl;
    std::atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = g_dir + "/store.bdb";
    ::unlink(path.c_str());
    Check(WriteAll(path, data, size));

    if (KELBCBdb *db = KELBCBdbOpen(path.c_str(), O_RDONLY, 0)) {
        LookUps(db, data, size);
        KELBCBdbClose(db);
    }
    if (KELBCBdb *db = KELBCBdbOpen(path.c_str(), O_RDWR, 0)) {
        LookUps(db, data, size);
        // Writing reads the free-page lists and rewrites pages of the tree.
        for (int i = 0; i < 3; ++i) {
            const std::string key = std::to_string(4000000000u + static_cast<unsigned>(i));
            const std::string value = "cn=fuzz-" + std::to_string(i);
            if (KELBCBdbSet(db, key.c_str(), key.size() + 1, value.c_str(), value.size() + 1) != 0) continue;
            void *pv = nullptr;
            size_t cb = 0;
            Check(KELBCBdbGet(db, key.c_str(), key.size() + 1, &pv, &cb) == 0);
            Check(cb == value.size() + 1 && std::memcmp(pv, value.c_str(), cb) == 0);
            KELBCBdbFree(pv);
        }
        LookUps(db, data, size);
        KELBCBdbClose(db);
    }
    return 0;
}
