#include "graph/handle.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kit/cache.h"

namespace dl {

struct Handle::Internal {
  std::shared_mutex lock;
  bool poisoned = false;
  std::unordered_map<u128, Status, U128Hash> statuses;

  // Runs `change` on the node's status under the write lock; a writer that fails while
  // holding the lock leaves it poisoned.
  template <class F>
  Result<void> update(u128 id, F&& change) {
    std::unique_lock guard(lock);
    if (poisoned) return Error::LockFailed();
    try {
      Status s = statuses.contains(id) ? statuses.at(id) : Status{};
      change(s);
      statuses.insert_or_assign(id, s);
    } catch (...) {
      poisoned = true;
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
  std::unique_lock guard(internal_->lock);
  auto& statuses = internal_->statuses;
  const std::size_t wanted = statuses.size() + more;
  if (wanted > statuses.bucket_count() * statuses.max_load_factor()) statuses.reserve(wanted);
}

Result<std::optional<Status>> Handle::status(u128 persistent_id) const {
  std::shared_lock guard(internal_->lock);
  if (internal_->poisoned) return Error::LockFailed();
  auto found = internal_->statuses.find(persistent_id);
  if (found == internal_->statuses.end()) return std::optional<Status>();
  return std::optional<Status>(found->second);
}

void Handle::poison_for_testing() const {
  std::unique_lock guard(internal_->lock);
  internal_->poisoned = true;
}

}  // namespace dl
