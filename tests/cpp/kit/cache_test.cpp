// Labels: tsan

#include "kit/cache.h"

#include <gtest/gtest.h>

namespace dl {
namespace {

struct Tracked {
    explicit Tracked(int* live) : live(live) { ++*live; }
    ~Tracked() { --*live; }
    int* live;
};

void ticks(Cache& c, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(c.execution_tick().ok());
}

TEST(Cache, TimedEntriesLiveExactlyTheirLifetime) {
    struct Row {
        CacheLifetime lifetime;
        int l;
    };
    for (auto [lifetime, l] :
         {Row{CacheLifetime::Short, 10}, Row{CacheLifetime::Medium, 100}, Row{CacheLifetime::Long, 1000}}) {
        Cache c;
        ticks(c, 5);
        ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(7), lifetime).ok());
        ticks(c, l);  // tick 5 + l: still there
        ASSERT_EQ(c.size(), 1u) << l;
        ticks(c, 1);  // tick 5 + l + 1: gone
        EXPECT_EQ(c.size(), 0u) << l;
    }
}

TEST(Cache, ReadingExtendsLifeAndQueuesOncePerTick) {
    Cache c;
    ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(1), CacheLifetime::Short).ok());
    ticks(c, 4);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(*c.get<int>(1));  // read at tick 4
    ticks(c, 10);                                             // tick 14
    EXPECT_TRUE(*c.get<double>(1) == nullptr);                // other type: none, but stamped at 14
    ticks(c, 10);                                             // tick 24
    EXPECT_EQ(c.size(), 1u);
    ticks(c, 1);
    EXPECT_EQ(c.size(), 0u);
}

TEST(Cache, ReplacementReleasesOldValueAndPermanentIsNeverEvicted) {
    int live = 0;
    Cache c;
    ASSERT_TRUE(c.insert(1, std::make_shared<Tracked>(&live), CacheLifetime::Short).ok());
    ASSERT_TRUE(c.insert(1, std::make_shared<Tracked>(&live), CacheLifetime::Permanent).ok());
    EXPECT_EQ(live, 1);
    ticks(c, 2000);
    EXPECT_EQ(live, 1);
    ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(3), CacheLifetime::Medium).ok());
    EXPECT_EQ(live, 0);
    EXPECT_EQ(**c.get<int>(1), 3);
    EXPECT_EQ(*c.get<int>(2), nullptr);
}

// A value whose release touches the cache again must not deadlock: released values are
// dropped after the lock is let go.
TEST(Cache, EvictedValuesAreReleasedOutsideTheLock) {
    Cache c;
    struct Reentrant {
        Cache cache;
        ~Reentrant() { (void)cache.get<int>(99); }
    };
    ASSERT_TRUE(c.insert(1, std::make_shared<Reentrant>(Reentrant{c}), CacheLifetime::Short).ok());
    ticks(c, 11);
    EXPECT_EQ(c.size(), 0u);
    ASSERT_TRUE(c.insert(2, std::make_shared<Reentrant>(Reentrant{c}), CacheLifetime::Short).ok());
    ASSERT_TRUE(c.insert<int>(2, std::make_shared<int>(0), CacheLifetime::Short).ok());
}

TEST(Cache, PoisonedLockFailsEveryOperation) {
    Cache c;
    c.poison_for_testing();
    EXPECT_EQ(c.get<int>(1).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(c.insert<int>(1, std::make_shared<int>(1), CacheLifetime::Short).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(c.execution_tick().error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(c.tick(), 0u);
    InputMap m;
    m.poison_for_testing();
    EXPECT_EQ(m.get<int>(1).error().code(), ErrorCode::LockFailed);
}

TEST(InputMap, TypedLookup) {
    InputMap::Bindings b;
    b.emplace(u128(1) << 100, AnyShared::of(std::make_shared<int>(5)));
    InputMap m(std::move(b));
    EXPECT_EQ(**m.get<int>(u128(1) << 100), 5);
    EXPECT_EQ(*m.get<float>(u128(1) << 100), nullptr);
    EXPECT_EQ(*m.get<int>(1), nullptr);
}

}  // namespace
}  // namespace dl
