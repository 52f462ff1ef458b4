#pragma once
// A growable byte buffer whose pages come straight from the system (an anonymous mapping)
// and go back to it when the buffer is dropped: the library's large buffers (file bytes,
// decoded pixels, rows being read back or compressed) never rest in the process's heap,
// whatever the host's allocator keeps of its own free memory, and no allocator setting of
// the process has to change for it. Meant for buffers of tens of KiB and more: each one
// is at least a page.

#include <cstddef>
#include <cstdint>
#include <span>

namespace dl {

class MappedBytes {
public:
    MappedBytes() noexcept = default;
    // `size` zero bytes (std::bad_alloc when the system refuses the memory). The pages are
    // taken from the system only as they are first touched.
    explicit MappedBytes(std::size_t size);
    MappedBytes(MappedBytes&& other) noexcept;
    MappedBytes& operator=(MappedBytes&& other) noexcept;
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    ~MappedBytes();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::uint8_t* begin() noexcept { return data_; }
    std::uint8_t* end() noexcept { return data_ + size_; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }

    // Room for `capacity` bytes without moving them (std::bad_alloc when refused).
    void reserve(std::size_t capacity);
    // `size` bytes: the first ones kept, new ones zero (std::bad_alloc when refused). A
    // smaller size keeps the pages for the next growth.
    void resize(std::size_t size);
    // Appends bytes, growing the room geometrically (std::bad_alloc when refused).
    void append(const std::uint8_t* bytes, std::size_t count);
    void push_back(std::uint8_t byte) { append(&byte, 1); }
    // Size 0, the pages kept.
    void clear() noexcept { size_ = 0; }
    // Gives every page back: empty, no capacity.
    void release() noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // the mapping's length, whole pages
    std::size_t written_ = 0;   // bytes that may be non-zero: all after them are zero
};

}  // namespace dl
