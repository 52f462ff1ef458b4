/*
 * Checks that the persistent vector, hash map and hash set leave the old container unchanged when
 * an update returns a new one. The tests keep earlier versions, go on updating, and only then read
 * the old ones back. Vector sizes lie on both sides of 32 and 1024, the points where blocks of 32
 * items fill up. One test appends to a shared vector from several threads, and another gives every
 * map key the same hash.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/collections/persistent_hash_map.h"
#include "kit/collections/persistent_hash_set.h"
#include "kit/collections/persistent_vector.h"

namespace dl {
namespace {

using collections::PersistentHashMap;
using collections::PersistentHashSet;
using collections::PersistentVector;

TEST(PersistentVector, PushBackKeepsEveryEarlierVersion) {
    std::vector<PersistentVector<int>> versions{PersistentVector<int>()};
    // The list starts with the empty vector, so versions[n] holds exactly n items. All 2000
    // appends are done before any version is read, which exposes a late append that damages an
    // early one.
    for (int i = 0; i < 2000; ++i) versions.push_back(versions.back().push_back(i));
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1024u, 1025u, 1056u, 2000u}) {
        const auto& v = versions[n];
        ASSERT_EQ(v.size(), n);
        int expected = 0;
        for (int item : v) EXPECT_EQ(item, expected++);
        EXPECT_EQ(expected, static_cast<int>(n));
    }
}

TEST(PersistentVector, BulkBuildEqualsPushBack) {
    for (std::size_t n : {0u, 1u, 32u, 33u, 1024u, 1057u, 40000u}) {
        std::vector<int> items;
        PersistentVector<int> pushed;
        for (std::size_t i = 0; i < n; ++i) {
            // Multiplying by 7 keeps values and indexes apart, so returning the index by mistake
            // would fail.
            items.push_back(static_cast<int>(i * 7));
            pushed = pushed.push_back(static_cast<int>(i * 7));
        }
        PersistentVector<int> built(items);
        ASSERT_EQ(built.size(), n);
        EXPECT_EQ(built.to_vector(), items);
        EXPECT_EQ(pushed.to_vector(), items);
        // Appending after a bulk build continues the same trie shape.
        auto more = built.push_back(-1).push_back(-2);
        EXPECT_EQ(more[n], -1);
        EXPECT_EQ(more[n + 1], -2);
        if (n) {
            EXPECT_EQ(more[n - 1], items.back());
        }
        // Reading one past the end gives null. It also shows that the two appends above did not
        // lengthen the vector they started from.
        EXPECT_EQ(built.get(n), nullptr);
    }
}

// Vectors that share a tail and append different items each keep their own items; one
// of them may append in place, the others must copy. From many threads at once too.
TEST(PersistentVector, BranchesFromOneVersionStayApart) {
    for (std::size_t n : {0u, 1u, 5u, 31u, 32u, 33u, 100u}) {
        PersistentVector<std::string> base;
        for (std::size_t i = 0; i < n; ++i) base = base.push_back(std::to_string(i));
        std::vector<PersistentVector<std::string>> branches;
        for (int b = 0; b < 4; ++b)
            branches.push_back(base.push_back("b" + std::to_string(b)).push_back("c" + std::to_string(b)));
        // Replaces the item that was just appended at index n, in a version that shares its
        // beginning with the four branches. The checks come after this line, so a write into
        // shared storage would show in them.
        const PersistentVector<std::string> replaced = base.push_back("x").set(n, "y");
        for (int b = 0; b < 4; ++b) {
            ASSERT_EQ(branches[b].size(), n + 2);
            EXPECT_EQ(branches[b][n], "b" + std::to_string(b));
            EXPECT_EQ(branches[b][n + 1], "c" + std::to_string(b));
            if (n) {
                EXPECT_EQ(branches[b][n - 1], std::to_string(n - 1));
            }
        }
        EXPECT_EQ(base.size(), n);
        EXPECT_EQ(replaced[n], "y");
        EXPECT_EQ(replaced.size(), n + 1);
    }

    // Starts at 40 items and grows to 70 in each thread, so the appends run past the multiple of
    // 32 at 64.
    PersistentVector<int> shared;
    for (int i = 0; i < 40; ++i) shared = shared.push_back(i);
    std::vector<std::vector<int>> seen(8);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 200; ++round) {
                    PersistentVector<int> mine = shared;
                    for (int k = 0; k < 30; ++k) mine = mine.push_back(t * 1000 + k);
                    // The outer vector was sized beforehand and each thread writes only its own
                    // element, so the threads need no lock.
                    if (round == 199) seen[t] = mine.to_vector();
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        ASSERT_EQ(seen[t].size(), 70u);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(seen[t][i], i);
        for (int k = 0; k < 30; ++k) EXPECT_EQ(seen[t][40 + k], t * 1000 + k);
    }
}

// Used as the map's hash in the collision test, where only comparing the keys themselves can tell
// them apart.
struct BadHash {
    std::uint64_t operator()(int) const { return 42; }  // every key collides
};

TEST(PersistentVector, SetReplacesOneItemAndKeepsTheOriginal) {
    std::vector<int> items(1100);
    for (int i = 0; i < 1100; ++i) items[i] = i;
    const PersistentVector<int> v(items);
    for (std::size_t index : {0u, 31u, 32u, 1023u, 1024u, 1099u}) {
        const PersistentVector<int> w = v.set(index, -1);
        for (std::size_t i = 0; i < 1100; ++i) {
            // The original is read again after each set, next to the changed copy, which may
            // differ from it at one index only.
            ASSERT_EQ(v[i], int(i));
            ASSERT_EQ(w[i], i == index ? -1 : int(i)) << index << " " << i;
        }
    }
}

TEST(PersistentHashMap, InsertReplaceAndShare) {
    PersistentHashMap<std::string, int> empty;
    auto a = empty.insert("x", 1);
    auto b = a.insert("y", 2);
    // Replacing a key keeps the size at 2, and b must still find the old value 1.
    auto c = b.insert("x", 3);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(*a.find("x"), 1);
    EXPECT_EQ(*b.find("x"), 1);
    EXPECT_EQ(*c.find("x"), 3);
    EXPECT_EQ(a.find("y"), nullptr);
    PersistentHashMap<int, int> many;
    for (int i = 0; i < 5000; ++i) many = many.insert(i, i * i);
    EXPECT_EQ(many.size(), 5000u);
    int count = 0;
    // The order of the visit is not relied on: each pair is checked by itself, and the count shows
    // that nothing was skipped.
    many.for_each([&](int k, int v) {
        EXPECT_EQ(v, k * k);
        ++count;
    });
    EXPECT_EQ(count, 5000);
}

TEST(PersistentHashMap, FullHashCollisionsKeepKeysApart) {
    PersistentHashMap<int, int, BadHash> m;
    for (int i = 0; i < 10; ++i) m = m.insert(i, i + 100);
    m = m.insert(3, 7);
    EXPECT_EQ(m.size(), 10u);
    EXPECT_EQ(*m.find(3), 7);
    EXPECT_EQ(*m.find(9), 109);
    // Key 10 has the same hash as the ten stored keys, so a lookup that trusted the hash alone
    // would wrongly find something.
    EXPECT_EQ(m.find(10), nullptr);
}

TEST(PersistentHashSet, Membership) {
    PersistentHashSet<int> s;
    // Three inserts with one repeat leave two members, and s itself stays empty.
    auto t = s.insert(1).insert(2).insert(1);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_TRUE(t.contains(2));
    EXPECT_FALSE(s.contains(1));
}

}  // namespace
}  // namespace dl
