#include "kit/cache.h"

#include <atomic>

namespace dl {

namespace {
constexpr std::uint64_t kLifetimes[3] = {10, 100, 1000};

struct CachedItem {
    AnyShared value;
    std::uint64_t last_used_tick;
    CacheLifetime lifetime;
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
        std::unordered_map<u128, CachedItem, U128Hash> items;

        void enqueue_for_eviction(u128 key, CacheLifetime lifetime, std::uint64_t tick) {
            if (lifetime == CacheLifetime::Permanent) return;
            queues[static_cast<int>(lifetime)].push_back({key, tick});
        }

        // Expired values are moved to `released`, to be dropped after the lock is let go.
        void run_eviction(int cls, std::uint64_t tick, std::vector<AnyShared>& released) {
            auto& q = queues[cls];
            while (!q.empty()) {
                auto front = q.front();
                if (front.tick + kLifetimes[cls] >= tick) break;
                q.pop_front();
                auto it = items.find(front.key);
                if (it != items.end() && it->second.last_used_tick == front.tick &&
                    it->second.lifetime == static_cast<CacheLifetime>(cls)) {
                    released.push_back(std::move(it->second.value));
                    items.erase(it);
                }
            }
        }
    };

    Shard& shard_of(u128 key) { return shards[U128Hash{}(key) % kShards]; }

    Shard shards[kShards];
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
    auto it = shard.items.find(key);
    if (it == shard.items.end()) return AnyShared{};
    auto& item = it->second;
    const std::uint64_t tick = in.tick.load(std::memory_order_relaxed);
    auto old = item.last_used_tick;
    item.last_used_tick = tick;
    AnyShared found = item.value;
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

Result<void> Cache::insert_any(u128 key, AnyShared value, CacheLifetime lifetime) const {
    AnyShared replaced;  // released after the lock
    auto& in = *internal_;
    auto& shard = in.shard_of(key);
    {
        std::lock_guard lock(shard.mutex);
        if (in.poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
        const std::uint64_t tick = in.tick.load(std::memory_order_relaxed);
        try {
            auto [it, inserted] = shard.items.try_emplace(key, CachedItem{{}, tick, lifetime});
            if (!inserted) replaced = std::move(it->second.value);
            it->second = CachedItem{std::move(value), tick, lifetime};
            shard.enqueue_for_eviction(key, lifetime, tick);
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
        std::lock_guard lock(shard.mutex);
        try {
            for (int cls = 0; cls < 3; ++cls) shard.run_eviction(cls, tick, released);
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

void Cache::poison_for_testing() const { internal_->poisoned = true; }

struct InputMap::Internal {
    mutable std::shared_mutex mutex;
    bool poisoned = false;
    Bindings bindings;
};

InputMap::InputMap() : internal_(std::make_shared<Internal>()) {}
InputMap::InputMap(Bindings bindings) : internal_(std::make_shared<Internal>()) {
    internal_->bindings = std::move(bindings);
}

Result<AnyShared> InputMap::get_any(u128 persistent_id) const {
    std::shared_lock lock(internal_->mutex);
    if (internal_->poisoned) return Error::LockFailed();
    auto it = internal_->bindings.find(persistent_id);
    if (it == internal_->bindings.end()) return AnyShared{};
    return it->second;
}

std::size_t InputMap::size() const {
    std::shared_lock lock(internal_->mutex);
    return internal_->bindings.size();
}

void InputMap::poison_for_testing() const {
    std::unique_lock lock(internal_->mutex);
    internal_->poisoned = true;
}

}  // namespace dl
