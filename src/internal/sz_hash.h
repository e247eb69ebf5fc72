// The owning string hash, pair walks and the line-break test of values
// written into configuration files.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kelbc_hash.h"
#include "kelbc_list.h"

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

namespace vexo {

// Owning KELBSzHash pointer; address() for the calls that take KELBSzHash **.
class SzHash {
public:
    explicit SzHash(int nSize) : p_(KELBCSzHashAlloc(nSize)) {}
    SzHash(const SzHash &) = delete;
    SzHash &operator=(const SzHash &) = delete;
    ~SzHash() { KELBCSzHashFree(p_); }
    KELBSzHash *get() const { return p_; }
    KELBSzHash **address() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    KELBSzHash *p_;
};

// True when sz holds a line feed or a carriage return (a NUL cannot be inside a C string).
inline bool HasLineBreak(const char *sz) { return sz && std::strpbrk(sz, "\r\n") != nullptr; }

// The keys of a hash in its order; false (core error set) when they cannot be listed.
bool HashKeys(const KELBSzHash *pHash, std::vector<std::string> *pKeys);

// True when some key or value of the hash holds a line break.
bool HashHasLineBreak(const KELBSzHash *pHash);

}  // namespace vexo
