/*
 * Gathers bytes in fixed-size blocks, then empties them in order into the caller's memory or a new
 * vector.
 */
#include "kit/byte_blocks.h"

#include <algorithm>
#include <cstring>

namespace dl {

void ByteBlocks::append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
            // Room is made first, so that push_back below need not reallocate.
            blocks_.reserve(blocks_.size() + 1);
            MappedBytes block;
            block.reserve(kBlockSize);
            blocks_.push_back(std::move(block));
        }
        MappedBytes& last = blocks_.back();
        // With 8 MiB blocks, 20 MiB fills two and half of a third; a further 5 MiB puts 4 there
        // and 1 in a fourth.
        const std::size_t n = std::min(size, kBlockSize - last.size());
        last.append(data, n);
        data += n;
        size -= n;
        size_ += n;
    }
}

void ByteBlocks::move_into(std::uint8_t* out) noexcept {
    for (MappedBytes& block : blocks_) {
        std::memcpy(out, block.data(), block.size());
        out += block.size();
        block.release();
    }
    blocks_.clear();
    size_ = 0;
}

std::vector<std::uint8_t> ByteBlocks::take() && {
    std::vector<std::uint8_t> out;
    // Reserved in full, so the inserts never reallocate.
    out.reserve(size_);
    for (MappedBytes& block : blocks_) {
        out.insert(out.end(), block.begin(), block.end());
        block.release();
    }
    blocks_.clear();
    size_ = 0;
    return out;
}

}  // namespace dl
