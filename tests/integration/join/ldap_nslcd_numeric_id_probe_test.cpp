// The probe of the nslcd ID map in a real store, with identifiers whose first
// candidates collide. The pairs are found by search when the program starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelbc_bdb.h"
#include "support/files.h"
#include "support/sandbox_check.h"
#include "vexoldap.h"

namespace {

constexpr char kPrivateDir[] = "/usr/vexo/etc/private";
constexpr char kUidStore[] = "/usr/vexo/etc/private/nslcd.uid.bdb";

// The first candidate as nslcd expects it: MD5, h = h * 131 + b, top bit off.
uint32_t Candidate(const std::string &id) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int cb = 0;
    EVP_Digest(id.data(), id.size(), d, &cb, EVP_md5(), nullptr);
    uint32_t h = 0;
    for (unsigned i = 0; i < cb; ++i) h = h * 131u + d[i];
    return h & 0x7FFFFFFFu;
}

struct Collision {
    std::string a, b;
    uint32_t start;
};

// Pairs of "user<n>" identifiers with one first candidate, searched once.
const std::vector<Collision> &Collisions() {
    static const std::vector<Collision> found = [] {
        std::vector<Collision> out;
        std::unordered_map<uint32_t, std::string> seen;
        seen.reserve(1 << 20);
        for (int i = 0; out.size() < 4 && i < 2000000; ++i) {
            std::string id = "user" + std::to_string(i);
            auto [it, fresh] = seen.emplace(Candidate(id), id);
            if (!fresh) out.push_back({it->second, id, it->first});
        }
        return out;
    }();
    return found;
}

// Writes a record the way the map does: "%u" key and identifier, zero bytes included.
void PutRecord(uint32_t n, const std::string &id) {
    KELBCBdb *db = KELBCBdbOpen(kUidStore, O_RDWR | O_CREAT, 0);
    ASSERT_NE(nullptr, db);
    const std::string key = std::to_string(n);
    EXPECT_EQ(0, KELBCBdbSet(db, key.c_str(), key.size() + 1, id.c_str(), id.size() + 1));
    KELBCBdbClose(db);
}

std::string NameOf(uint32_t n) {
    char buf[64] = "";
    return VEXONslcdResolveRealUid(n, buf, sizeof buf) == 0 ? buf : "<none>";
}

class NslcdProbeInStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(4u, Collisions().size()) << "no colliding identifiers found"; }
    void SetUp() override {
        vexotest::RequireSandbox("the nslcd probe test");
        vexotest::RemoveTree(kPrivateDir);
        vexotest::MakeDirs(kPrivateDir);
        ::chmod(kPrivateDir, 0700);
        for (const auto &c : Collisions()) {
            ASSERT_EQ(Candidate(c.a), Candidate(c.b));
            ASSERT_NE(c.a, c.b);
        }
    }
};

TEST_F(NslcdProbeInStore, TheFirstLookedUpKeepsTheCandidateTheOtherGetsTheNextFree) {
    for (size_t i = 0; i < 2; ++i) {
        const Collision &c = Collisions()[i];
        // The second pair is looked up the other way round.
        const std::string &first = i == 0 ? c.a : c.b;
        const std::string &second = i == 0 ? c.b : c.a;
        EXPECT_EQ(c.start, VEXONslcdResolveUidNumber(first.c_str())) << first;
        EXPECT_EQ(c.start + 1, VEXONslcdResolveUidNumber(second.c_str())) << second;
        // Stable from then on, whichever is asked first.
        EXPECT_EQ(c.start + 1, VEXONslcdResolveUidNumber(second.c_str()));
        EXPECT_EQ(c.start, VEXONslcdResolveUidNumber(first.c_str()));
        EXPECT_EQ(first, NameOf(c.start));
        EXPECT_EQ(second, NameOf(c.start + 1));
        EXPECT_EQ("<none>", NameOf(c.start + 2));
    }
    // The group store has its own probe: there the other one comes first.
    const Collision &c = Collisions()[0];
    EXPECT_EQ(c.start, VEXONslcdResolveGidNumber(c.b.c_str()));
    EXPECT_EQ(c.start + 1, VEXONslcdResolveGidNumber(c.a.c_str()));
}

TEST_F(NslcdProbeInStore, ProbePassesEveryTakenNumber) {
    const Collision &c = Collisions()[2];
    PutRecord(c.start + 1, "someone-else");
    PutRecord(c.start + 2, c.b + "x");  // begins with c.b, yet another identifier
    EXPECT_EQ(c.start, VEXONslcdResolveUidNumber(c.a.c_str()));
    EXPECT_EQ(c.start + 3, VEXONslcdResolveUidNumber(c.b.c_str()));
    EXPECT_EQ(c.b, NameOf(c.start + 3));
    EXPECT_EQ("someone-else", NameOf(c.start + 1));
}

TEST_F(NslcdProbeInStore, IdentifierFoundFurtherAlongIsNotRecordedAgain) {
    const Collision &c = Collisions()[3];
    PutRecord(c.start, c.a);
    PutRecord(c.start + 1, c.b);
    EXPECT_EQ(c.start + 1, VEXONslcdResolveUidNumber(c.b.c_str()));
    EXPECT_EQ("<none>", NameOf(c.start + 2));
    // A stored identifier that is a prefix of the one looked up is another one.
    const std::string longer = c.a + "y";
    PutRecord(Candidate(longer), c.a);
    const uint32_t n = VEXONslcdResolveUidNumber(longer.c_str());
    EXPECT_NE(Candidate(longer), n);
    EXPECT_EQ(longer, NameOf(n));
}

}  // namespace
