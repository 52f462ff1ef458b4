/*
 * Backs a byte buffer with one private anonymous mapping, tracked by its address, size, mapped
 * length and a high-water mark of bytes that may be non-zero. Growth from resize and append goes
 * through reserve, which rounds up to whole pages and throws std::bad_alloc before it changes a
 * member. Fresh anonymous pages read as zero, so only bytes below the high-water mark ever need
 * clearing. A growth may move the mapping, which invalidates pointers and spans taken earlier.
 */
#include "kit/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace dl {

namespace {

std::size_t page_size() {
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    // Without this check the sum below could wrap and give a mapping far shorter than asked. With
    // 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, 8192 bytes.
    if (bytes > SIZE_MAX - (page - 1)) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

std::uint8_t* map_pages(std::size_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}

}  // namespace

MappedBytes::MappedBytes(std::size_t size) { resize(size); }

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      written_(std::exchange(other.written_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        written_ = std::exchange(other.written_, 0);
    }
    return *this;
}

MappedBytes::~MappedBytes() { release(); }

void MappedBytes::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = written_ = 0;
}

void MappedBytes::reserve(std::size_t capacity) {
    // Never shrinks, and a request for 0 ends here, so mmap is not called with length 0.
    if (capacity <= capacity_) return;
    const std::size_t length = whole_pages(capacity);
    if (data_ == nullptr) {
        data_ = map_pages(length);
    } else {
#if defined(__linux__)
        // The pages move without being copied.
        void* p = ::mremap(data_, capacity_, length, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
#else
        std::uint8_t* p = map_pages(length);
        std::memcpy(p, data_, written_);
        ::munmap(data_, capacity_);
        data_ = p;
#endif
    }
    capacity_ = length;
}

void MappedBytes::resize(std::size_t size) {
    if (size > capacity_) reserve(size);
    // Bytes once written and then cut off are zeroed again; the rest of the mapping is zero.
    if (size > size_ && written_ > size_) std::memset(data_ + size_, 0, std::min(size, written_) - size_);
    size_ = size;
    // Shrinking leaves the mark alone: append 10, resize to 4, then to 8 clears bytes 4 to 7 and
    // the mark stays 10.
    written_ = std::max(written_, size_);
}

void MappedBytes::append(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    if (count > SIZE_MAX - size_) throw std::bad_alloc();
    // With 4096 bytes full, one more asks for max(4097, 6144), which reserve rounds to 8192.
    // `bytes` must not point into this buffer, since its pages may move here.
    if (size_ + count > capacity_) reserve(std::max(size_ + count, capacity_ + capacity_ / 2));
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    written_ = std::max(written_, size_);
}

}  // namespace dl
