/*
 * Draws ids from one atomic counter; relaxed order suffices, since the atomic addition alone keeps
 * concurrent draws distinct.
 */
#include "kit/unique_id.h"

namespace dl {

std::atomic<std::uint64_t> NEXT_ID{1};

UniqueId UniqueId::next() {
    UniqueId id;
    id._internal = NEXT_ID.fetch_add(1, std::memory_order_relaxed);
    return id;
}

std::string UniqueId::debug_string() const { return "UniqueId { _internal: " + u128_to_string(_internal) + " }"; }

}  // namespace dl
