/*
 * Checks that ids come from a counter that starts no lower than 1, goes up by one per draw and
 * never repeats across threads, and pins their debug text. The exact differences hold only while
 * nothing else in the process draws ids during a test.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/unique_id.h"

namespace dl {
namespace {

TEST(UniqueId, ConsecutiveDrawsDifferByOne) {
    const UniqueId a = UniqueId::next();
    const UniqueId b = UniqueId::next();
    EXPECT_GE(a._internal, 1u);
    EXPECT_EQ(b._internal, a._internal + 1);
    EXPECT_EQ(static_cast<std::uint64_t>(b._internal >> 64), 0u);
    EXPECT_LT(a, b);
}

TEST(UniqueId, DebugText) {
    UniqueId id;
    id._internal = 7;
    EXPECT_EQ(id.debug_string(), "UniqueId { _internal: 7 }");
    id._internal = 18446744073709551615u;
    EXPECT_EQ(id.debug_string(), "UniqueId { _internal: 18446744073709551615 }");
}

TEST(UniqueId, DrawsOnManyThreadsNeverRepeat) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<UniqueId>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The outer vector already has its full size and each thread appends only to its own inner
        // vector, so no lock is needed.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(UniqueId::next());
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<UniqueId> all;
    for (const auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 4 * 5000 draws without a gap put the last id 19999 above the first.
    EXPECT_EQ(all.back()._internal - all.front()._internal, static_cast<unsigned>(kThreads * kPerThread - 1));
}

}  // namespace
}  // namespace dl
