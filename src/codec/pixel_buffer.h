// A zero-filled byte buffer for decoded pixels, mapped from the system (MappedBytes): its
// pages are taken lazily, so that a file claiming a large image but ending early costs
// only the memory its data actually filled, and they go back to the system with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "kit/mapped_bytes.h"

namespace dl::codec {

class PixelBuffer {
public:
    PixelBuffer() = default;
    // A zeroed buffer of `size` bytes; none when the memory cannot be had.
    static std::optional<PixelBuffer> zeroed(uint64_t size) {
        if (size > SIZE_MAX) return std::nullopt;
        PixelBuffer b;
        try {
            b.data_ = MappedBytes(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        b.size_ = static_cast<size_t>(size);
        return b;
    }

    // Ends the buffer at `size` bytes (no more than it holds); the memory stays.
    void shrink_to(size_t size) { size_ = std::min(size_, size); }

    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    size_t size() const { return size_; }
    const uint8_t* begin() const { return data_.data(); }
    const uint8_t* end() const { return data_.data() + size_; }
    uint8_t& operator[](size_t i) { return data_[i]; }
    uint8_t operator[](size_t i) const { return data_[i]; }
    operator std::span<const uint8_t>() const { return {data_.data(), size_}; }
    std::span<const uint8_t> span() const { return {data_.data(), size_}; }
    std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

private:
    MappedBytes data_;
    size_t size_ = 0;
};

}  // namespace dl::codec
