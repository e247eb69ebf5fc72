// nslcd numeric ID map: the first candidate of an identifier and the probe
// that walks from it to the identifier's number. The probe is kept apart from
// the store so that its order (wrap-around, reserved numbers) can be shown
// without filling four billion records.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexo::nslcd {

// How long a call waits for the ID map's lock before it fails (logged, the
// operation's failure value), in milliseconds; a build-time setting.
#ifndef VEXO_NSLCD_LOCK_WAIT_MS
#define VEXO_NSLCD_LOCK_WAIT_MS 10000
#endif
constexpr long kLockWaitMs = VEXO_NSLCD_LOCK_WAIT_MS;

// Changes that wait for the calls that follow (for tests).
void SetLockWait(std::chrono::milliseconds wait);

// 0 is root's ID and 4294967295 the "no ID" value of the system calls: the
// probe passes over both as if they were taken, so neither is handed out.
constexpr bool IsReservedNumber(uint32_t n) { return n == 0 || n == UINT32_MAX; }

// h = h * 131 + b over the MD5 digest of the identifier's bytes (without the
// terminating zero), modulo 2^32, with the top bit cleared, into *pnStart.
// False when the digest cannot be computed.
bool FirstCandidate(const char *szId, uint32_t *pnStart);

// The first number the probe looks at for a first candidate.
constexpr uint32_t FirstUsable(uint32_t start) {
    while (IsReservedNumber(start)) ++start;
    return start;
}

// What the store says about one candidate.
enum class Slot {
    Mine,   // recorded for this identifier
    Taken,  // recorded for another identifier
    Free,   // not recorded
    Error,  // cannot be read
};

enum class ProbeEnd {
    Found,      // the identifier's own record
    Stored,     // a free number, now recorded
    NotStored,  // a free number whose record could not be written
    Unread,     // a number that could not be read, returned unrecorded
    Exhausted,  // every number is taken
};

struct ProbeOutcome {
    ProbeEnd end;
    uint32_t number;
};

// Walks (start + i) modulo 2^32 for i = 0 .. 2^32 - 1, skipping the reserved
// numbers. lookup(n) returns the Slot of n; store(n) records the identifier
// under n and returns false when it cannot.
template <class Lookup, class Store>
ProbeOutcome Probe(uint32_t start, Lookup &&lookup, Store &&store) {
    uint32_t n = start;
    for (uint64_t i = 0; i < (uint64_t{1} << 32); ++i, ++n) {
        if (IsReservedNumber(n)) continue;
        switch (lookup(n)) {
        case Slot::Mine:
            return {ProbeEnd::Found, n};
        case Slot::Taken:
            continue;
        case Slot::Free:
            return store(n) ? ProbeOutcome{ProbeEnd::Stored, n} : ProbeOutcome{ProbeEnd::NotStored, n};
        case Slot::Error:
            return {ProbeEnd::Unread, n};
        }
    }
    return {ProbeEnd::Exhausted, 0};
}

}  // namespace vexo::nslcd
