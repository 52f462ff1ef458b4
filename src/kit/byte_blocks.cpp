#include "kit/byte_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace dl {

void ByteBlocks::Unmap::operator()(std::uint8_t* block) const noexcept { ::munmap(block, kBlockSize); }

void ByteBlocks::append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (blocks_.empty() || used_in_last_ == kBlockSize) {
            blocks_.reserve(blocks_.size() + 1);
            void* block = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) throw std::bad_alloc();
            blocks_.emplace_back(static_cast<std::uint8_t*>(block));
            used_in_last_ = 0;
        }
        const std::size_t n = std::min(size, kBlockSize - used_in_last_);
        std::memcpy(blocks_.back().get() + used_in_last_, data, n);
        used_in_last_ += n;
        data += n;
        size -= n;
        size_ += n;
    }
}

void ByteBlocks::move_into(std::uint8_t* out) noexcept {
    std::size_t left = size_;
    for (auto& block : blocks_) {
        const std::size_t n = std::min(left, kBlockSize);
        std::memcpy(out, block.get(), n);
        out += n;
        left -= n;
        block.reset();
    }
    blocks_.clear();
    used_in_last_ = 0;
    size_ = 0;
}

std::vector<std::uint8_t> ByteBlocks::take() && {
    std::vector<std::uint8_t> out;
    out.reserve(size_);
    std::size_t left = size_;
    for (auto& block : blocks_) {
        const std::size_t n = std::min(left, kBlockSize);
        out.insert(out.end(), block.get(), block.get() + n);
        left -= n;
        block.reset();
    }
    blocks_.clear();
    used_in_last_ = 0;
    size_ = 0;
    return out;
}

}  // namespace dl
