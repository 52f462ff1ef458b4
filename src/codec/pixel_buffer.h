// A zero-filled byte buffer for decoded pixels. Its pages are taken from the system
// lazily (calloc), so that a file claiming a large image but ending early costs only the
// memory its data actually filled.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace dl::codec {

class PixelBuffer {
public:
    PixelBuffer() = default;
    // A zeroed buffer of `size` bytes; none when the memory cannot be had.
    static std::optional<PixelBuffer> zeroed(uint64_t size) {
        if (size > SIZE_MAX) return std::nullopt;
        void* p = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
        if (!p) return std::nullopt;
        PixelBuffer b;
        b.data_.reset(static_cast<uint8_t*>(p));
        b.size_ = static_cast<size_t>(size);
        return b;
    }

    // Ends the buffer at `size` bytes (no more than it holds); the memory stays.
    void shrink_to(size_t size) { size_ = std::min(size_, size); }

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    const uint8_t* begin() const { return data_.get(); }
    const uint8_t* end() const { return data_.get() + size_; }
    uint8_t& operator[](size_t i) { return data_.get()[i]; }
    uint8_t operator[](size_t i) const { return data_.get()[i]; }
    operator std::span<const uint8_t>() const { return {data_.get(), size_}; }
    std::span<const uint8_t> span() const { return {data_.get(), size_}; }
    std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t size_ = 0;
};

}  // namespace dl::codec
