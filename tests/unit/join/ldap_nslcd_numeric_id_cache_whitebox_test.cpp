// The ID map's memory of known mappings on its own: against a plain model
// (a list of mappings, oldest first, at most `capacity` long), through many
// random mappings remembered and looked up both ways, with its slots taken
// over again and again; and what makes it forget: another store, a mapping
// that contradicts one it holds, a capacity of 0.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "join/idmap_cache.h"

namespace {

using vexo::nslcd::IdCache;
using vexo::nslcd::StoreId;

const StoreId kStore{1, 100, 0};
const StoreId kOther{1, 101, 0};

std::string NameOf(uint32_t n) { return "uid=user" + std::to_string(n) + std::string(n % 3 ? 0 : 30, 'x'); }

struct Model {
    struct M {
        uint32_t n;
        bool forward;
    };
    std::deque<M> kept;  // oldest first
    size_t capacity;
    M *Find(uint32_t n) {
        for (M &m : kept)
            if (m.n == n) return &m;
        return nullptr;
    }
    void Remember(uint32_t n, bool forward) {
        if (M *m = Find(n)) {
            m->forward = m->forward || forward;
            return;
        }
        if (kept.size() == capacity) kept.pop_front();
        kept.push_back({n, forward});
    }
};

TEST(NslcdCache, AgreesWithAListOfTheNewestMappings) {
    for (size_t capacity : {1u, 7u, 64u, 1000u}) {
        IdCache cache(capacity);
        Model model{{}, capacity};
        std::mt19937 rng(static_cast<unsigned>(capacity));
        auto pin = std::make_shared<int>(0);
        for (int op = 0; op < 40000; ++op) {
            const uint32_t n = rng() % (capacity * 3 + 5);
            const std::string name = NameOf(n);
            switch (rng() % 3) {
            case 0: {
                const bool forward = rng() % 2;
                cache.Remember(kStore, pin, name, n, forward);
                model.Remember(n, forward);
                break;
            }
            case 1: {
                uint32_t got = 0;
                const Model::M *m = model.Find(n);
                const bool expected = m && m->forward;
                ASSERT_EQ(expected, cache.Number(kStore, name, &got)) << capacity << " op " << op << " " << n;
                if (expected) {
                    ASSERT_EQ(n, got);
                }
                break;
            }
            case 2: {
                char buf[64] = "";
                const bool expected = model.Find(n) != nullptr;
                ASSERT_EQ(expected, cache.Name(kStore, n, buf, sizeof buf)) << capacity << " op " << op << " " << n;
                if (expected) {
                    ASSERT_EQ(name.substr(0, sizeof buf - 1), buf);
                }
                break;
            }
            }
            ASSERT_EQ(model.kept.size(), cache.Size());
        }
        // Nothing is answered for another store.
        uint32_t got = 0;
        char buf[8];
        for (const auto &m : model.kept) {
            EXPECT_FALSE(cache.Number(kOther, NameOf(m.n), &got));
            EXPECT_FALSE(cache.Name(kOther, m.n, buf, sizeof buf));
        }
    }
}

TEST(NslcdCache, ForgetsOnAnotherStoreAContradictionOrWhenToldTo) {
    auto pin = std::make_shared<int>(0);
    IdCache cache(16);
    uint32_t got = 0;
    cache.Remember(kStore, pin, "cn=a", 5, true);
    cache.Remember(kStore, pin, "cn=b", 6, false);
    ASSERT_EQ(2u, cache.Size());
    cache.KeepOnly(&kStore);
    EXPECT_EQ(2u, cache.Size());

    // A mapping of another store: the old store's are gone.
    cache.Remember(kOther, pin, "cn=c", 7, true);
    EXPECT_EQ(1u, cache.Size());
    EXPECT_FALSE(cache.Number(kStore, "cn=a", &got));
    EXPECT_TRUE(cache.Number(kOther, "cn=c", &got));
    EXPECT_EQ(7u, got);

    // Contradictions (a store changed in place): nothing of it is kept.
    const struct {
        const char *name;
        uint32_t n;
        bool forward;
    } contradictions[] = {{"cn=d", 7, false}, {"cn=c", 8, true}};
    for (const auto &c : contradictions) {
        cache.Remember(kOther, pin, "cn=c", 7, true);
        cache.Remember(kOther, pin, c.name, c.n, c.forward);
        EXPECT_EQ(0u, cache.Size()) << c.name << " " << c.n;
    }

    cache.Remember(kOther, pin, "cn=c", 7, true);
    cache.KeepOnly(nullptr);  // no usable store at the path
    EXPECT_EQ(0u, cache.Size());
    cache.Remember(kOther, pin, "cn=c", 7, true);
    cache.KeepOnly(&kStore);
    EXPECT_EQ(0u, cache.Size());

    // The store is kept open while a mapping of it is remembered.
    std::weak_ptr<int> held = pin;
    cache.Remember(kStore, pin, "cn=a", 5, true);
    pin.reset();
    EXPECT_FALSE(held.expired());
    cache.KeepOnly(nullptr);
    EXPECT_TRUE(held.expired());

    IdCache none(0);
    none.Remember(kStore, std::make_shared<int>(0), "cn=a", 5, true);
    EXPECT_EQ(0u, none.Size());
    EXPECT_FALSE(none.Number(kStore, "cn=a", &got));
}

}  // namespace
