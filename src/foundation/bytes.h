#pragma once
// A shared, immutable byte buffer. Copies share the buffer; it is freed with
// the last copy. Safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dl {

class Bytes {
public:
    // An empty buffer.
    Bytes();
    // Takes ownership of the vector without copying its bytes.
    explicit Bytes(std::vector<std::uint8_t>&& bytes);

    const std::uint8_t* data() const { return buffer_->data(); }
    std::size_t size() const { return buffer_->size(); }
    bool empty() const { return buffer_->empty(); }
    std::span<const std::uint8_t> span() const { return {buffer_->data(), buffer_->size()}; }
    const std::vector<std::uint8_t>& vector() const { return *buffer_; }

    // Whether both hold the very same buffer.
    bool shares_buffer_with(const Bytes& other) const { return buffer_ == other.buffer_; }

    // Equal contents.
    bool operator==(const Bytes& other) const { return buffer_ == other.buffer_ || *buffer_ == *other.buffer_; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
};

}  // namespace dl
