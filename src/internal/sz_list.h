// Owning KELBSzList pointer.
#pragma once

#include <memory>

#include "kelbc_list.h"

namespace vexo {

struct SzListDeleter {
    void operator()(KELBSzList *p) const { KELBCSzListFree(p); }
};

// The list pointer itself may move when the list grows: pass `&list.ptr()`-style
// addresses through get_address().
class SzList {
public:
    SzList() = default;
    explicit SzList(int nSize) : p_(KELBCSzListAlloc(nSize)) {}
    // Takes ownership of p, which is later freed with KELBCSzListFree.
    explicit SzList(KELBSzList *p) : p_(p) {}
    SzList(const SzList &) = delete;
    SzList &operator=(const SzList &) = delete;
    SzList(SzList &&o) noexcept : p_(o.release()) {}
    // The source is emptied before reset runs, so moving a list onto itself keeps it.
    SzList &operator=(SzList &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~SzList() { reset(); }

    KELBSzList *get() const { return p_; }
    // For calls that may reallocate the list; whatever they store here becomes the owned pointer.
    KELBSzList **address() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The caller must free the result from now on.
    KELBSzList *release() {
        KELBSzList *p = p_;
        p_ = nullptr;
        return p;
    }
    // p must not be the list already held, as that one is freed first.
    void reset(KELBSzList *p = nullptr) {
        if (p_) KELBCSzListFree(p_);
        p_ = p;
    }
    // Zero for an empty holder, so index loops never reach at().
    int size() const { return p_ ? p_->nItem : 0; }
    const char *at(int i) const { return KELBCSzListGet(p_, i); }

private:
    KELBSzList *p_ = nullptr;
};

}  // namespace vexo
