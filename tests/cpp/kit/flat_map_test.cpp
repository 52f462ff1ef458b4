/*
 * Checks the flat map against std::unordered_map, then checks how long it holds on to its values.
 * One templated helper sends the same random inserts, erases and lookups to both maps, compares
 * each answer and the size after each step, and finally compares the full contents. It runs once
 * with spread hashes and once with crowded ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

#include "kit/collections/flat_map.h"

namespace dl {
namespace {

// Few distinct hashes: long probe runs that wrap around the table's end, so erasing
// must move later entries back across the wrap.
struct CrowdedHash {
    // Keys 2, 7 and 12 all hash to 2, so 200 possible keys share five hashes, 40 keys to each.
    std::uint64_t operator()(std::uint64_t key) const { return key % 5; }
};
struct PlainHash {
    std::uint64_t operator()(std::uint64_t key) const { return key; }
};

template <class Hash>
void matches_a_reference_map(std::uint64_t key_range, int steps) {
    collections::FlatMap<std::uint64_t, std::uint64_t, Hash> map;
    std::unordered_map<std::uint64_t, std::uint64_t> reference;
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    for (int step = 0; step < steps; ++step) {
        const std::uint64_t key = random() % key_range;
        switch (random() % 3) {
            case 0: {
                auto [value, fresh] = map.try_emplace(key);
                // Must run before the reference is written below, which would make the key look
                // present.
                EXPECT_EQ(fresh, !reference.contains(key));
                *value = step;
                reference[key] = step;
                break;
            }
            case 1: EXPECT_EQ(map.erase(key), reference.erase(key) == 1); break;
            default: {
                const std::uint64_t* found = map.find(key);
                auto expected = reference.find(key);
                ASSERT_EQ(found != nullptr, expected != reference.end());
                if (found) {
                    EXPECT_EQ(*found, expected->second);
                }
            }
        }
        ASSERT_EQ(map.size(), reference.size());
    }
    std::size_t seen = 0;
    map.for_each([&](std::uint64_t key, std::uint64_t value) {
        ++seen;
        // at() throws for a key the reference lacks; the count below catches entries that were
        // skipped.
        EXPECT_EQ(reference.at(key), value);
    });
    EXPECT_EQ(seen, reference.size());
}

TEST(FlatMap, MatchesAReferenceMap) {
    matches_a_reference_map<PlainHash>(5000, 60000);
    matches_a_reference_map<CrowdedHash>(200, 20000);
}

TEST(FlatMap, ReserveKeepsEntriesAndErasedValuesAreReleased) {
    collections::FlatMap<std::uint64_t, std::shared_ptr<int>, PlainHash> map;
    auto value = std::make_shared<int>(3);
    *map.try_emplace(1).first = value;
    map.reserve(10000);
    ASSERT_NE(map.find(1), nullptr);
    EXPECT_EQ(**map.find(1), 3);
    // One owner is the local pointer, one the map; a copy left behind by the growth would make
    // three.
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(map.erase(1));
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(map.erase(1));
}

}  // namespace
}  // namespace dl
