#include "foundation/bytes.h"

#include <utility>

namespace dl {

Bytes::Bytes() : buffer_(std::make_shared<const std::vector<std::uint8_t>>()) {}

Bytes::Bytes(std::vector<std::uint8_t>&& bytes)
    : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

}  // namespace dl
