#pragma once
// Bytes gathered in blocks of a fixed size and handed over once, block by block, into one
// contiguous place, each block going back to the system as soon as it is copied: a large
// result (a written file) is never held twice over.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kit/mapped_bytes.h"

namespace dl {

// Where bytes go as they are made, piece after piece in order (a file being written):
// false when a piece could not be taken, which fails what was writing.
using ByteSink = std::function<bool(std::span<const std::uint8_t>)>;

class ByteBlocks {
public:
    // Each block is mapped on its own, so that a freed block goes back to the system at
    // once and the part of the last block never written costs nothing.
    static constexpr std::size_t kBlockSize = 8u << 20;

    ByteBlocks() = default;
    ByteBlocks(ByteBlocks&&) noexcept = default;
    ByteBlocks& operator=(ByteBlocks&&) noexcept = default;

    // Appends `size` bytes (std::bad_alloc when memory runs out).
    void append(const std::uint8_t* data, std::size_t size);
    std::size_t size() const noexcept { return size_; }

    // Copies every byte to `out` (room for size()), letting each block go once copied;
    // this is left empty.
    void move_into(std::uint8_t* out) noexcept;
    // The same into a vector of exactly size() bytes.
    std::vector<std::uint8_t> take() &&;

private:
    std::vector<MappedBytes> blocks_;  // each of kBlockSize bytes' room
    std::size_t size_ = 0;
};

}  // namespace dl
