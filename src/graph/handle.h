#pragma once
// Handle: the record of an execution's progress, node by node, keyed by persistent id.
// Copies share one map; statuses are only added or changed, never removed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/ints.h"
#include "kit/result.h"

namespace dl {

struct Status {
    std::uint8_t state = 0;  // 1 started, 2 finished (or served from the cache)
    std::optional<float> percent_done;
    bool operator==(const Status&) const = default;
};

class Handle {
public:
    // An empty map.
    Handle();

    // Sets the node's state; its percent_done stays.
    Result<void> update_status_state(u128 persistent_id, std::uint8_t state) const;
    // Sets the node's percent_done; its state is raised to at least 1.
    Result<void> update_status_percent_done(u128 persistent_id, float percent) const;

    // Makes room for `more` further statuses at once (an execution about to run that many
    // nodes), so that the map does not grow step by step while its nodes report.
    void reserve(std::size_t more) const;
    // The node's status, if it has one.
    Result<std::optional<Status>> status(u128 persistent_id) const;
    // Marks the lock as left by a failed writer: every later update gives LockFailed.
    void poison_for_testing() const;

private:
    struct Internal;
    std::shared_ptr<Internal> internal_;
};

}  // namespace dl
