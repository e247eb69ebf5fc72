// The probe order of the nslcd ID map, shown with a scripted store: where it
// starts, the wrap from 4294967295 to 0, the reserved numbers it passes over,
// and how each answer of the store ends it. (A real store cannot show these:
// first candidates are below 2^31, so reaching the wrap would take two
// billion records.)
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "join/ldap_nslcd_numeric_id.h"

namespace {

using vexo::nslcd::FirstCandidate;
using vexo::nslcd::FirstUsable;
using vexo::nslcd::Probe;
using vexo::nslcd::ProbeEnd;
using vexo::nslcd::Slot;

// A store answering from a table (Free for everything else) that records
// which numbers were looked up and stored.
struct ScriptedStore {
    std::map<uint32_t, Slot> slots;
    bool storeFails = false;
    std::vector<uint32_t> looked, stored;

    vexo::nslcd::ProbeOutcome Run(uint32_t start) {
        return Probe(
            start,
            [&](uint32_t n) {
                looked.push_back(n);
                auto it = slots.find(n);
                return it == slots.end() ? Slot::Free : it->second;
            },
            [&](uint32_t n) {
                stored.push_back(n);
                return !storeFails;
            });
    }
};

TEST(NslcdProbe, FirstCandidateFoldsTheDigest) {
    uint32_t start = 0;
    ASSERT_TRUE(FirstCandidate("abc", &start));
    EXPECT_EQ(293014822u, start);
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e, folded by hand.
    ASSERT_TRUE(FirstCandidate("", &start));
    uint32_t h = 0;
    for (unsigned b : {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e})
        h = h * 131u + b;
    EXPECT_EQ(h & 0x7FFFFFFFu, start);
}

TEST(NslcdProbe, WalksUpWrapsAndPassesOverReservedNumbers) {
    const struct {
        uint32_t start;
        std::vector<uint32_t> taken;
        std::vector<uint32_t> looked;  // in order; the last one is free and stored
    } cases[] = {
        {293014822u, {}, {293014822u}},
        {293014822u, {293014822u, 293014823u}, {293014822u, 293014823u, 293014824u}},
        {4294967293u, {4294967293u}, {4294967293u, 4294967294u}},
        {4294967293u, {4294967293u, 4294967294u}, {4294967293u, 4294967294u, 1u}},
        {4294967295u, {}, {1u}},
        {0u, {}, {1u}},
        {0u, {1u, 2u}, {1u, 2u, 3u}},
        {0x7FFFFFFFu, {0x7FFFFFFFu}, {0x7FFFFFFFu, 0x80000000u}},
    };
    for (const auto &c : cases) {
        ScriptedStore s;
        for (uint32_t n : c.taken) s.slots[n] = Slot::Taken;
        const auto out = s.Run(c.start);
        EXPECT_EQ(ProbeEnd::Stored, out.end) << c.start;
        EXPECT_EQ(c.looked.back(), out.number) << c.start;
        EXPECT_EQ(c.looked, s.looked) << c.start;
        EXPECT_EQ(std::vector<uint32_t>{c.looked.back()}, s.stored) << c.start;
    }
}

TEST(NslcdProbe, EachAnswerOfTheStoreEndsTheProbeItsOwnWay) {
    const struct {
        Slot second;  // answer for start + 1 (start itself is taken)
        bool storeFails;
        ProbeEnd end;
        bool stores;
    } cases[] = {
        {Slot::Mine, false, ProbeEnd::Found, false},
        {Slot::Free, false, ProbeEnd::Stored, true},
        {Slot::Free, true, ProbeEnd::NotStored, true},
        {Slot::Error, false, ProbeEnd::Unread, false},
    };
    for (const auto &c : cases) {
        ScriptedStore s;
        s.slots[100] = Slot::Taken;
        s.slots[101] = c.second;
        s.storeFails = c.storeFails;
        const auto out = s.Run(100);
        EXPECT_EQ(c.end, out.end) << static_cast<int>(c.second);
        EXPECT_EQ(101u, out.number);
        EXPECT_EQ((std::vector<uint32_t>{100, 101}), s.looked);
        EXPECT_EQ(c.stores ? std::vector<uint32_t>{101} : std::vector<uint32_t>{}, s.stored);
    }
}

TEST(NslcdProbe, FirstUsableNumberSkipsZero) {
    EXPECT_EQ(1u, FirstUsable(0));
    EXPECT_EQ(1u, FirstUsable(4294967295u));
    EXPECT_EQ(293014822u, FirstUsable(293014822u));
}

}  // namespace
