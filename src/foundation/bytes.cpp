/*
 * Moves a vector or mapped bytes into a shared owner and views them through a span.
 */
#include "foundation/bytes.h"

#include <algorithm>
#include <utility>

namespace dl {

Bytes::Bytes() : Bytes(std::vector<std::uint8_t>()) {}

Bytes::Bytes(std::vector<std::uint8_t>&& bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // The span is taken from the owner's final place, before the pointer is moved away.
    bytes_ = {owner->data(), owner->size()};
    owner_ = std::move(owner);
}

Bytes::Bytes(MappedBytes&& bytes) {
    auto owner = std::make_shared<const MappedBytes>(std::move(bytes));
    bytes_ = owner->span();
    owner_ = std::move(owner);
}

bool Bytes::operator==(const Bytes& other) const {
    // Copies of one buffer compare equal without reading bytes.
    return owner_ == other.owner_ || std::ranges::equal(bytes_, other.bytes_);
}

}  // namespace dl
