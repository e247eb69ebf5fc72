// Keeps C++ exceptions inside the library: the exported shims run their body
// through NoThrow, which turns an allocation failure into the core error
// 0x0200 and the function's failure value.
#pragma once

#include <new>
#include <utility>

#include "foundation/vexo_log.h"

namespace vexo {

template <class R, class F>
R NoThrow(R onError, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
    } catch (...) {
        KELBC_ERR_SET(KELBC_ERR_ALLOC);
    }
    return onError;
}

}  // namespace vexo
