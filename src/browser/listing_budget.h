// The bound of what one membership listing keeps in memory. "not-in" holds
// every user's name before it takes the members out, and "primary-members"
// every user of the group: a server that floods them with entries would
// otherwise grow the caller without limit until the run's deadline.
#pragma once

#include <cstddef>

namespace vexo {

// The most one listing keeps (the memory of the names it holds, as the
// allocator counts it, and the list's pointer to each): VEXO_MAX_LISTING_BYTES,
// a build setting, unless set below.
size_t MaxListingBytes() noexcept;
// Replaces the bound for the whole process (0 restores the build's); for
// white-box tests.
void SetMaxListingBytes(size_t cbMax) noexcept;

// What one listing has taken so far.
class ListingBudget {
public:
    // Counts sz; false once the listing holds more than the bound, with the
    // reason logged, LDAP result 4 (size limit exceeded) as the library error
    // and a diagnostic text naming the bound.
    bool Take(const char *sz) noexcept;
    size_t used() const { return used_; }
    // What one name held in a list costs.
    static size_t Cost(const char *sz) noexcept;

private:
    size_t used_ = 0;
    bool reported_ = false;
};

}  // namespace vexo
