#include "kit/cache.h"

#include <algorithm>
#include <atomic>
#include <list>

#include "kit/collections/flat_map.h"

namespace dl {

namespace {
constexpr std::uint64_t kLifetimes[3] = {10, 100, 1000};

// A timed entry that holds accounted bytes, in the recency list.
struct LruNode {
    u128 key;
    std::uint64_t serial;
    std::uint64_t bytes;
};
using LruList = std::list<LruNode>;

struct CachedItem {
    AnyShared value;
    std::uint64_t last_used_tick = 0;
    CacheLifetime lifetime = CacheLifetime::Medium;
    std::uint64_t serial = 0;  // which insert stored it
    bool in_lru = false;
    LruList::iterator lru_position{};
};

// The accounted entries from least to most recently used, and their bytes. Taken under
// a shard's mutex when needed, never the other way round.
struct Lru {
    std::mutex mutex;
    LruList nodes;
    std::uint64_t held = 0;

    void link(CachedItem& item, u128 key, std::uint64_t bytes) {
        std::lock_guard lock(mutex);
        item.lru_position = nodes.insert(nodes.end(), LruNode{key, item.serial, bytes});
        item.in_lru = true;
        held += bytes;
    }
    void unlink(CachedItem& item) {
        if (!item.in_lru) return;
        std::lock_guard lock(mutex);
        held -= item.lru_position->bytes;
        nodes.erase(item.lru_position);
        item.in_lru = false;
    }
    void touch(CachedItem& item) {
        if (!item.in_lru) return;
        std::lock_guard lock(mutex);
        nodes.splice(nodes.end(), nodes, item.lru_position);
    }
};
struct EvictionQueueItem {
    u128 key;
    std::uint64_t tick;
};
}  // namespace

// The entries are spread over shards by key, each behind its own mutex, so that node
// tasks on many workers storing and reading results rarely wait for one another. The
// tick is shared: an advance raises it, then lets each shard evict in turn.
struct Cache::Internal {
    static constexpr std::size_t kShards = 16;

    struct Shard {
        std::mutex mutex;
        std::deque<EvictionQueueItem> queues[3];
        collections::FlatMap<u128, CachedItem, U128Hash> items;
        // The first tick at which an item of this shard may expire (no earlier than the
        // first in any queue): an advance skips the shard, unlocked, before then.
        std::atomic<std::uint64_t> next_expiry{kNever};

        static constexpr std::uint64_t kNever = ~std::uint64_t{0};

        void enqueue_for_eviction(u128 key, CacheLifetime lifetime, std::uint64_t tick) {
            if (lifetime == CacheLifetime::Permanent) return;
            const int cls = static_cast<int>(lifetime);
            queues[cls].push_back({key, tick});
            const std::uint64_t expiry = tick + kLifetimes[cls] + 1;
            if (expiry < next_expiry.load(std::memory_order_relaxed))
                next_expiry.store(expiry, std::memory_order_release);
        }

        // Expired values are moved to `released`, to be dropped after the lock is let go.
        void run_eviction(int cls, std::uint64_t tick, Lru& lru, std::vector<AnyShared>& released) {
            auto& q = queues[cls];
            while (!q.empty()) {
                auto front = q.front();
                if (front.tick + kLifetimes[cls] >= tick) break;
                q.pop_front();
                CachedItem* item = items.find(front.key);
                if (item && item->last_used_tick == front.tick && item->lifetime == static_cast<CacheLifetime>(cls)) {
                    lru.unlink(*item);
                    released.push_back(std::move(item->value));
                    items.erase(front.key);
                }
            }
        }

        // Recomputes `next_expiry` from the queues' fronts (under the lock).
        void update_next_expiry() {
            std::uint64_t next = kNever;
            for (int cls = 0; cls < 3; ++cls) {
                if (!queues[cls].empty()) next = std::min(next, queues[cls].front().tick + kLifetimes[cls] + 1);
            }
            next_expiry.store(next, std::memory_order_release);
        }
    };

    Shard& shard_of(u128 key) { return shards[U128Hash{}(key) % kShards]; }

    Shard shards[kShards];
    Lru lru;
    std::atomic<std::uint64_t> byte_budget{kDefaultByteBudget};
    std::atomic<std::uint64_t> next_serial{1};
    std::mutex tick_mutex;  // one advance at a time
    std::atomic<std::uint64_t> tick{0};
    std::atomic<bool> poisoned{false};
};

Cache::Cache() : internal_(std::make_shared<Internal>()) {}

Result<AnyShared> Cache::get_any(u128 key) const {
    auto& in = *internal_;
    auto& shard = in.shard_of(key);
    std::lock_guard lock(shard.mutex);
    if (in.poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
    CachedItem* found_item = shard.items.find(key);
    if (!found_item) return AnyShared{};
    auto& item = *found_item;
    const std::uint64_t tick = in.tick.load(std::memory_order_relaxed);
    auto old = item.last_used_tick;
    item.last_used_tick = tick;
    AnyShared found = item.value;
    in.lru.touch(item);
    if (old != tick && item.lifetime != CacheLifetime::Permanent) {
        try {
            shard.enqueue_for_eviction(key, item.lifetime, tick);
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    return found;
}

Result<void> Cache::insert_any(u128 key, AnyShared value, CacheLifetime lifetime, std::uint64_t bytes) const {
    AnyShared replaced;  // released after the lock
    auto& in = *internal_;
    auto& shard = in.shard_of(key);
    const std::uint64_t serial = in.next_serial.fetch_add(1, std::memory_order_relaxed);
    // A figure this large only says "more than any budget"; capped, a sum of them cannot wrap.
    bytes = std::min(bytes, std::uint64_t{1} << 48);
    const bool accounted = bytes > 0 && lifetime != CacheLifetime::Permanent;
    {
        std::lock_guard lock(shard.mutex);
        if (in.poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
        const std::uint64_t tick = in.tick.load(std::memory_order_relaxed);
        try {
            auto [item, inserted] = shard.items.try_emplace(key);
            if (!inserted) {
                in.lru.unlink(*item);
                replaced = std::move(item->value);
            }
            *item = CachedItem{std::move(value), tick, lifetime, serial};
            if (accounted) in.lru.link(*item, key, bytes);
            shard.enqueue_for_eviction(key, lifetime, tick);
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    if (!accounted) return {};
    return evict_over_budget(serial);
}

Result<void> Cache::evict_over_budget(std::uint64_t keep_serial) const {
    auto& in = *internal_;
    std::vector<AnyShared> released;  // dropped after the locks
    for (;;) {
        u128 key = 0;
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(in.lru.mutex);
            if (in.lru.held <= in.byte_budget.load(std::memory_order_relaxed)) break;
            auto victim = std::find_if(in.lru.nodes.begin(), in.lru.nodes.end(),
                                       [&](const LruNode& node) { return node.serial != keep_serial; });
            if (victim == in.lru.nodes.end()) break;
            key = victim->key;
            serial = victim->serial;
        }
        // Meanwhile the entry may have gone or been replaced; then its node went with it.
        auto& shard = in.shard_of(key);
        std::lock_guard lock(shard.mutex);
        if (in.poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
        CachedItem* item = shard.items.find(key);
        if (!item || item->serial != serial) continue;
        try {
            in.lru.unlink(*item);
            released.push_back(std::move(item->value));
            shard.items.erase(key);
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    return {};
}

Result<void> Cache::execution_tick() const {
    auto& in = *internal_;
    std::vector<AnyShared> released;  // dropped after the locks
    std::lock_guard advancing(in.tick_mutex);
    if (in.poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
    const std::uint64_t tick = in.tick.fetch_add(1, std::memory_order_relaxed) + 1;
    for (auto& shard : in.shards) {
        if (shard.next_expiry.load(std::memory_order_acquire) > tick) continue;
        std::lock_guard lock(shard.mutex);
        try {
            for (int cls = 0; cls < 3; ++cls) shard.run_eviction(cls, tick, in.lru, released);
            shard.update_next_expiry();
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    return {};
}

std::uint64_t Cache::tick() const { return internal_->tick.load(std::memory_order_relaxed); }

std::size_t Cache::size() const {
    std::size_t n = 0;
    for (auto& shard : internal_->shards) {
        std::lock_guard lock(shard.mutex);
        n += shard.items.size();
    }
    return n;
}

std::uint64_t Cache::byte_budget() const { return internal_->byte_budget.load(std::memory_order_relaxed); }

void Cache::set_byte_budget(std::uint64_t bytes) const {
    internal_->byte_budget.store(bytes, std::memory_order_relaxed);
    (void)evict_over_budget(0);
}

std::uint64_t Cache::held_bytes() const {
    std::lock_guard lock(internal_->lru.mutex);
    return internal_->lru.held;
}

void Cache::poison_for_testing() const { internal_->poisoned = true; }

// The bindings never change once made, so readers need no lock; only the poisoned mark
// (tests) is shared state.
struct InputMap::Internal {
    std::atomic<bool> poisoned{false};
    Bindings bindings;
};

InputMap::InputMap() : internal_(std::make_shared<Internal>()) {}
InputMap::InputMap(Bindings bindings) : internal_(std::make_shared<Internal>()) {
    internal_->bindings = std::move(bindings);
}

Result<AnyShared> InputMap::get_any(u128 persistent_id) const {
    if (internal_->poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
    auto it = internal_->bindings.find(persistent_id);
    if (it == internal_->bindings.end()) return AnyShared{};
    return it->second;
}

std::size_t InputMap::size() const { return internal_->bindings.size(); }

void InputMap::poison_for_testing() const { internal_->poisoned.store(true, std::memory_order_relaxed); }

}  // namespace dl
