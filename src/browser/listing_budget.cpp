/*
 * Adds up the estimated memory of the names a listing keeps and refuses once the total passes a
 * process-wide bound. A listing calls Take for each name and should stop at the first false. The
 * bound is an atomic that each call reads afresh, so a change also affects listings already
 * running.
 */
#include "browser/listing_budget.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/ldap_diagnostic.h"
#include "foundation/ldap_error.h"
#include "foundation/vexo_log.h"

#ifndef VEXO_MAX_LISTING_BYTES
#define VEXO_MAX_LISTING_BYTES (128 * 1024 * 1024)
#endif

namespace vexo {
namespace {
// 0 means no override, in which case the build's value applies.
std::atomic<size_t> g_maxListingBytes{0};
constexpr int kSizeLimitExceeded = 4;  // the LDAP result sizeLimitExceeded
}  // namespace

// On a 64-bit system a 20-character name gives 20 + 1 + 8 + 15 = 44, rounded down to 32, plus 8
// for the pointer: 40. A 100-character name gives 124, rounded to 112, so 120.
size_t ListingBudget::Cost(const char *sz) noexcept {
    // The copy as the allocator holds it (its header, 16-byte granules, at
    // least 32 bytes) and the list's pointer to it.
    size_t chunk = (std::strlen(sz) + 1 + 8 + 15) & ~static_cast<size_t>(15);
    if (chunk < 32) chunk = 32;
    return chunk + sizeof(char *);
}

size_t MaxListingBytes() noexcept {
    const size_t set = g_maxListingBytes.load(std::memory_order_relaxed);
    return set ? set : static_cast<size_t>(VEXO_MAX_LISTING_BYTES);
}

void SetMaxListingBytes(size_t cbMax) noexcept { g_maxListingBytes.store(cbMax, std::memory_order_relaxed); }

bool ListingBudget::Take(const char *sz) noexcept {
    // The name is counted before the test and stays counted when refused, so later calls keep
    // failing under the same bound.
    used_ += Cost(sz);
    const size_t max = MaxListingBytes();
    if (used_ <= max) return true;
    // Reports once per listing, so a caller that carries on after a refusal does not fill the log.
    if (!reported_) {
        reported_ = true;
        char text[160];
        std::snprintf(text, sizeof text, "the listing holds more than %zu bytes (VEXO_MAX_LISTING_BYTES): stopped",
                      max);
        VEXO_LOG_ERR("%s:%d %s", text);
        ErrSet(kSizeLimitExceeded);
        // Setting the text may throw, and this function is noexcept: an escaping exception would
        // end the process. The refusal stands without the text.
        try {
            SetDiagnostic(text);
        } catch (...) {
        }
    }
    return false;
}

}  // namespace vexo
