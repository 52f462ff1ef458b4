#include "graph/handle.h"

#include <atomic>
#include <mutex>

#include "kit/cache.h"
#include "kit/collections/flat_map.h"

namespace dl {

// The statuses are spread over shards by id, each behind its own mutex, so that node
// tasks on many workers reporting at once rarely wait for one another.
struct Handle::Internal {
    static constexpr std::size_t kShards = 32;

    struct alignas(64) Shard {
        std::mutex lock;
        collections::FlatMap<u128, Status, U128Hash> statuses;
    };

    Shard& shard_of(u128 id) { return shards[(U128Hash{}(id) >> 7) % kShards]; }

    Shard shards[kShards];
    std::atomic<bool> poisoned{false};

    // Runs `change` on the node's status under its shard's lock; a writer that fails while
    // holding the lock leaves the handle poisoned.
    template <class F>
    Result<void> update(u128 id, F&& change) {
        Shard& shard = shard_of(id);
        std::lock_guard guard(shard.lock);
        if (poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
        try {
            change(shard.statuses[id]);
        } catch (...) {
            poisoned.store(true, std::memory_order_relaxed);
            return Error::LockFailed();
        }
        return {};
    }
};

Handle::Handle() : internal_(std::make_shared<Internal>()) {}

Result<void> Handle::update_status_state(u128 persistent_id, std::uint8_t state) const {
    return internal_->update(persistent_id, [&](Status& s) { s.state = state; });
}

Result<void> Handle::update_status_percent_done(u128 persistent_id, float percent) const {
    return internal_->update(persistent_id, [&](Status& s) {
        s.percent_done = percent;
        if (s.state < 1) s.state = 1;
    });
}

void Handle::reserve(std::size_t more) const {
    // Small executions (nested ones, often) grow the shards they touch as they go.
    if (more < 64 * Internal::kShards) return;
    const std::size_t per_shard = more / Internal::kShards + 1;
    for (auto& shard : internal_->shards) {
        std::lock_guard guard(shard.lock);
        shard.statuses.reserve(shard.statuses.size() + per_shard);
    }
}

Result<std::optional<Status>> Handle::status(u128 persistent_id) const {
    auto& shard = internal_->shard_of(persistent_id);
    std::lock_guard guard(shard.lock);
    if (internal_->poisoned.load(std::memory_order_relaxed)) return Error::LockFailed();
    const Status* found = shard.statuses.find(persistent_id);
    if (!found) return std::optional<Status>();
    return std::optional<Status>(*found);
}

void Handle::poison_for_testing() const { internal_->poisoned.store(true, std::memory_order_relaxed); }

}  // namespace dl
