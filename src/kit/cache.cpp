#include "kit/cache.h"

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

struct Cache::Internal {
    mutable std::mutex mutex;
    bool poisoned = false;
    std::deque<EvictionQueueItem> queues[3];
    std::unordered_map<u128, CachedItem, U128Hash> items;
    std::uint64_t tick = 0;

    void enqueue_for_eviction(u128 key, CacheLifetime lifetime) {
        if (lifetime == CacheLifetime::Permanent) return;
        queues[static_cast<int>(lifetime)].push_back({key, tick});
    }

    // Expired values are moved to `released`, to be dropped after the lock is let go.
    void run_eviction(int cls, std::vector<AnyShared>& released) {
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

Cache::Cache() : internal_(std::make_shared<Internal>()) {}

Result<AnyShared> Cache::get_any(u128 key) const {
    std::lock_guard lock(internal_->mutex);
    auto& in = *internal_;
    if (in.poisoned) return Error::LockFailed();
    auto it = in.items.find(key);
    if (it == in.items.end()) return AnyShared{};
    auto& item = it->second;
    auto old = item.last_used_tick;
    item.last_used_tick = in.tick;
    AnyShared found = item.value;
    if (old != in.tick && item.lifetime != CacheLifetime::Permanent) {
        try {
            in.enqueue_for_eviction(key, item.lifetime);
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    return found;
}

Result<void> Cache::insert_any(u128 key, AnyShared value, CacheLifetime lifetime) const {
    AnyShared replaced;  // released after the lock
    {
        std::lock_guard lock(internal_->mutex);
        auto& in = *internal_;
        if (in.poisoned) return Error::LockFailed();
        try {
            auto [it, inserted] = in.items.try_emplace(key, CachedItem{{}, in.tick, lifetime});
            if (!inserted) replaced = std::move(it->second.value);
            it->second = CachedItem{std::move(value), in.tick, lifetime};
            in.enqueue_for_eviction(key, lifetime);
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    return {};
}

Result<void> Cache::execution_tick() const {
    std::vector<AnyShared> released;  // dropped after the lock
    {
        std::lock_guard lock(internal_->mutex);
        auto& in = *internal_;
        if (in.poisoned) return Error::LockFailed();
        try {
            ++in.tick;
            for (int cls = 0; cls < 3; ++cls) in.run_eviction(cls, released);
        } catch (...) {
            in.poisoned = true;
            return Error::LockFailed();
        }
    }
    return {};
}

std::uint64_t Cache::tick() const {
    std::lock_guard lock(internal_->mutex);
    return internal_->tick;
}

std::size_t Cache::size() const {
    std::lock_guard lock(internal_->mutex);
    return internal_->items.size();
}

void Cache::poison_for_testing() const {
    std::lock_guard lock(internal_->mutex);
    internal_->poisoned = true;
}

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
