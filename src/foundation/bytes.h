#pragma once
// A shared, immutable byte buffer. Copies share the buffer; it is freed with
// the last copy. Safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/mapped_bytes.h"

namespace dl {

class Bytes {
public:
    // An empty buffer.
    Bytes();
    // Takes ownership of the vector without copying its bytes.
    explicit Bytes(std::vector<std::uint8_t>&& bytes);
    // Takes ownership of mapped bytes (a file read whole) without copying them.
    explicit Bytes(MappedBytes&& bytes);

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> span() const { return bytes_; }
    // A copy of the bytes.
    std::vector<std::uint8_t> to_vector() const { return {bytes_.begin(), bytes_.end()}; }

    // Whether both hold the very same buffer.
    bool shares_buffer_with(const Bytes& other) const { return owner_ == other.owner_; }

    // Equal contents.
    bool operator==(const Bytes& other) const;

private:
    std::shared_ptr<const void> owner_;  // what holds the bytes
    std::span<const std::uint8_t> bytes_;
};

}  // namespace dl
