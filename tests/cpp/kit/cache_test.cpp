// Labels: tsan

#include "kit/cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dl {
namespace {

// Counts its live instances through a counter the test owns, so a test can see when the cache lets
// a value go. The implicit copy constructor does not add to the counter though the destructor
// subtracts, so instances are built in place with make_shared. The counter must outlive them,
// which is why the tests declare it before the cache.
struct Tracked {
    explicit Tracked(int* live) : live(live) { ++*live; }
    ~Tracked() { --*live; }
    int* live;
};

// An ASSERT inside a helper returns only from the helper: after a failed tick the calling test
// records the failure and goes on.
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
        // Starting at tick 5 shows that the lifetime runs from the insertion and not from tick 0:
        // a Short entry is there at tick 15 and gone at 16.
        ticks(c, 5);
        ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(7), lifetime).ok());
        ticks(c, l);  // tick 5 + l: still there
        // The check goes through size() because get() would stamp the entry as read and push its
        // expiry back.
        ASSERT_EQ(c.size(), 1u) << l;
        ticks(c, 1);  // tick 5 + l + 1: gone
        EXPECT_EQ(c.size(), 0u) << l;
    }
}

// Follows one Short entry, which would be gone at tick 11 if nobody read it. The read at tick 4
// keeps it through 14, and the read at 14 keeps it through 24.
TEST(Cache, ReadingExtendsLifeAndQueuesOncePerTick) {
    Cache c;
    ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(1), CacheLifetime::Short).ok());
    ticks(c, 4);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(*c.get<int>(1));  // read at tick 4
    ticks(c, 10);                                             // tick 14
    // A lookup with the wrong type succeeds with a null pointer, yet still renews the entry;
    // without that it would be gone at tick 15.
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
    // 2000 ticks pass the longest timed lifetime, 1000, and also the expiry of the Short entry
    // that used to be under this key, which must not take the new value with it.
    ticks(c, 2000);
    EXPECT_EQ(live, 1);
    // Permanent protects an entry from ticks, not from an insert under the same key.
    ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(3), CacheLifetime::Medium).ok());
    EXPECT_EQ(live, 0);
    EXPECT_EQ(**c.get<int>(1), 3);
    // A missing key is no error either: the Result is ok and holds a null pointer.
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
    // Inserted at tick 0, so the eleventh tick evicts it and the destructor calls get() from
    // within execution_tick.
    ASSERT_TRUE(c.insert(1, std::make_shared<Reentrant>(Reentrant{c}), CacheLifetime::Short).ok());
    ticks(c, 11);
    EXPECT_EQ(c.size(), 0u);
    // The second way out: here the destructor runs because the next insert replaces the value.
    ASSERT_TRUE(c.insert(2, std::make_shared<Reentrant>(Reentrant{c}), CacheLifetime::Short).ok());
    ASSERT_TRUE(c.insert<int>(2, std::make_shared<int>(0), CacheLifetime::Short).ok());
}

// Looks the key up with get(), so a hit also makes the entry the most recently used; the order of
// these calls decides what is evicted next. An entry of another type counts as not held.
bool holds(const Cache& c, u128 key) { return *c.get<int>(key) != nullptr; }

TEST(CacheByteBudget, EvictsLeastRecentlyUsedBeyondTheBudget) {
    Cache c;
    c.set_byte_budget(100);
    for (u128 key : {1, 2, 3})
        ASSERT_TRUE(c.insert<int>(key, std::make_shared<int>(0), CacheLifetime::Medium, 40).ok());
    // 120 bytes: the oldest went.
    EXPECT_EQ(c.held_bytes(), 80u);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(*c.get<int>(1), nullptr);
    // Reading 2 makes 3 the least recently used (a read within the same tick counts too).
    ASSERT_TRUE(*c.get<int>(2));
    // 80 + 40 = 120 bytes is over 100, so entry 3 goes and 2 and 4 stay with 80.
    ASSERT_TRUE(c.insert<int>(4, std::make_shared<int>(0), CacheLifetime::Short, 40).ok());
    EXPECT_FALSE(holds(c, 3));
    EXPECT_TRUE(holds(c, 2));
    EXPECT_TRUE(holds(c, 4));
    // Entries that state no bytes are neither counted nor evicted for the budget.
    ASSERT_TRUE(c.insert<int>(5, std::make_shared<int>(0), CacheLifetime::Long).ok());
    // 80 + 90 = 170: dropping 2 leaves 130, still over, so 4 goes too and 90 remain.
    ASSERT_TRUE(c.insert<int>(6, std::make_shared<int>(0), CacheLifetime::Long, 90).ok());
    EXPECT_EQ(c.held_bytes(), 90u);
    EXPECT_TRUE(holds(c, 5));
    EXPECT_TRUE(holds(c, 6));
    EXPECT_FALSE(holds(c, 2));
    EXPECT_FALSE(holds(c, 4));
}

TEST(CacheByteBudget, TheEntryJustInsertedStaysAboveTheBudget) {
    Cache c;
    c.set_byte_budget(100);
    ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(1), CacheLifetime::Medium, 10).ok());
    ASSERT_TRUE(c.insert<int>(2, std::make_shared<int>(2), CacheLifetime::Medium, 500).ok());
    // 10 + 500 is over the budget and evicting entry 1 does not cure it, but the newest entry is
    // spared, so 500 stays.
    EXPECT_EQ(c.held_bytes(), 500u);
    EXPECT_FALSE(holds(c, 1));
    EXPECT_EQ(**c.get<int>(2), 2);
    // The next insert evicts it.
    ASSERT_TRUE(c.insert<int>(3, std::make_shared<int>(3), CacheLifetime::Medium, 10).ok());
    EXPECT_EQ(c.held_bytes(), 10u);
    EXPECT_FALSE(holds(c, 2));
    // Replacing an entry accounts its new bytes only.
    ASSERT_TRUE(c.insert<int>(3, std::make_shared<int>(4), CacheLifetime::Medium, 30).ok());
    EXPECT_EQ(c.held_bytes(), 30u);
    // Turning a timed entry into a permanent one gives back its 30 bytes and counts none for the
    // new value.
    ASSERT_TRUE(c.insert<int>(3, std::make_shared<int>(5), CacheLifetime::Permanent, 30).ok());
    EXPECT_EQ(c.held_bytes(), 0u);
}

// Figures beyond any budget (a saturated sum) neither wrap the total nor keep others.
TEST(CacheByteBudget, HugeFiguresDoNotWrapTheTotal) {
    Cache c;
    ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(1), CacheLifetime::Medium, 10).ok());
    // The largest 64-bit figure: added to the 10 bytes held, a plain sum would wrap to 9 and look
    // as if it were within the budget.
    ASSERT_TRUE(c.insert<int>(2, std::make_shared<int>(2), CacheLifetime::Medium, ~std::uint64_t{0}).ok());
    ASSERT_TRUE(c.insert<int>(3, std::make_shared<int>(3), CacheLifetime::Medium, ~std::uint64_t{0}).ok());
    EXPECT_EQ(c.size(), 1u);
    EXPECT_TRUE(holds(c, 3));
    EXPECT_GT(c.held_bytes(), c.byte_budget());
    ASSERT_TRUE(c.insert<int>(4, std::make_shared<int>(4), CacheLifetime::Medium, 10).ok());
    EXPECT_EQ(c.held_bytes(), 10u);
}

TEST(CacheByteBudget, PermanentEntriesAreNeverEvictedNorCounted) {
    int live = 0;
    Cache c;
    c.set_byte_budget(10);
    ASSERT_TRUE(c.insert(1, std::make_shared<Tracked>(&live), CacheLifetime::Permanent, 1000).ok());
    ASSERT_TRUE(c.insert(2, std::make_shared<Tracked>(&live), CacheLifetime::Permanent, 1000).ok());
    EXPECT_EQ(c.held_bytes(), 0u);
    // Two entries of 8 bytes exceed the budget of 10, so each insert evicts the timed entry before
    // it and only key 19 is left.
    for (u128 key = 10; key < 20; ++key) {
        ASSERT_TRUE(c.insert<int>(key, std::make_shared<int>(0), CacheLifetime::Short, 8).ok());
    }
    EXPECT_EQ(live, 2);
    EXPECT_EQ(c.size(), 3u);  // both permanent ones and the last timed one
    EXPECT_EQ(c.held_bytes(), 8u);
}

// Below the budget the ticks alone decide, as without one; expiring entries give their
// bytes back.
TEST(CacheByteBudget, TimedRulesUnchangedBelowTheBudget) {
    struct Row {
        CacheLifetime lifetime;
        int l;
    };
    for (auto [lifetime, l] :
         {Row{CacheLifetime::Short, 10}, Row{CacheLifetime::Medium, 100}, Row{CacheLifetime::Long, 1000}}) {
        Cache c;
        c.set_byte_budget(1000);
        ASSERT_TRUE(c.insert<int>(1, std::make_shared<int>(7), lifetime, 400).ok());
        ticks(c, 3);
        ASSERT_TRUE(c.insert<int>(2, std::make_shared<int>(8), lifetime, 400).ok());
        EXPECT_EQ(c.held_bytes(), 800u);
        // For Short this reaches tick 10. The entry from tick 0 goes at 11, the one from tick 3 at
        // 14.
        ticks(c, l - 3);  // tick l: the first still there
        ASSERT_EQ(c.size(), 2u) << l;
        ticks(c, 1);  // tick l + 1: the first gone, the second stays 3 more ticks
        EXPECT_EQ(c.size(), 1u) << l;
        EXPECT_EQ(c.held_bytes(), 400u) << l;
        ticks(c, 3);
        EXPECT_EQ(c.size(), 0u) << l;
        EXPECT_EQ(c.held_bytes(), 0u) << l;
    }
}

TEST(CacheByteBudget, EvictionDropsOnlyTheCachesReference) {
    int live = 0;
    Cache c;
    c.set_byte_budget(100);
    auto kept = std::make_shared<Tracked>(&live);
    ASSERT_TRUE(c.insert(1, kept, CacheLifetime::Medium, 60).ok());
    ASSERT_TRUE(c.insert(2, std::make_shared<Tracked>(&live), CacheLifetime::Medium, 60).ok());
    // 120 bytes against 100 evicted entry 1, but `kept` still owns the value, so both instances
    // stay alive.
    EXPECT_EQ(*c.get<Tracked>(1), nullptr);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(kept->live, &live);
    // Lowering the budget evicts at once, the last insert included.
    c.set_byte_budget(0);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(c.held_bytes(), 0u);
}

TEST(CacheByteBudget, ConcurrentInsertsReadsAndTicksKeepTheAccounting) {
    Cache c;
    c.set_byte_budget(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 2000; ++i) {
                // Since 7 leaves 1 when divided by 3 and 300 is a multiple of 3, a thread reads
                // only keys it never inserts itself; any hit is a value from another thread.
                const u128 key = static_cast<u128>((i * 7 + t) % 300);
                if (i % 3 == 0) {
                    (void)c.get<int>(key);
                } else {
                    (void)c.insert<int>(key, std::make_shared<int>(i), CacheLifetime::Short, 50);
                }
                if (i % 50 == 0 && t == 0) (void)c.execution_tick();
            }
        });
    }
    for (auto& th : threads) th.join();
    // Leaves room for one 50-byte insert per thread above the budget.
    EXPECT_LE(c.held_bytes(), 1000u + 4 * 50);
    // With everything evicted the total must be exactly zero; bytes lost or counted twice in the
    // concurrent phase would show here.
    c.set_byte_budget(0);
    EXPECT_EQ(c.held_bytes(), 0u);
    EXPECT_EQ(c.size(), 0u);
    ticks(c, 20);
    EXPECT_EQ(c.size(), 0u);
}

TEST(Cache, PoisonedLockFailsEveryOperation) {
    Cache c;
    c.poison_for_testing();
    EXPECT_EQ(c.get<int>(1).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(c.insert<int>(1, std::make_shared<int>(1), CacheLifetime::Short).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(c.execution_tick().error().code(), ErrorCode::LockFailed);
    // tick() returns a plain number and has no way to report the failed lock, so it gives 0.
    EXPECT_EQ(c.tick(), 0u);
    InputMap m;
    m.poison_for_testing();
    EXPECT_EQ(m.get<int>(1).error().code(), ErrorCode::LockFailed);
}

TEST(InputMap, TypedLookup) {
    InputMap::Bindings b;
    // The key lies above the low 64 bits: cut to 64 bits it would become 0.
    b.emplace(u128(1) << 100, AnyShared::of(std::make_shared<int>(5)));
    InputMap m(std::move(b));
    EXPECT_EQ(**m.get<int>(u128(1) << 100), 5);
    EXPECT_EQ(*m.get<float>(u128(1) << 100), nullptr);
    EXPECT_EQ(*m.get<int>(1), nullptr);
}

}  // namespace
}  // namespace dl
