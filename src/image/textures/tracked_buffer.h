#pragma once
// GPU buffers of the image engine, counted in one process-wide tracker, and the
// routine that makes uniform buffers.
//
// Every buffer the engine, the colour passes and the painter create is wrapped in a
// TrackedBuffer. The tracker counts distinct live buffers (and their bytes) and every
// buffer ever registered; the painter's buffer store reads the created totals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "gpu/gpu.h"
#include "kit/result.h"
#include "linalg/transform.h"

namespace dl {

// A count of buffers and the bytes they hold.
struct BufferTotals {
    std::uint64_t buffers = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const BufferTotals&, const BufferTotals&) = default;
};

// One share of a GPU buffer. Copies share the buffer (and count one more holder);
// equality is by the identity of the GPU buffer.
class TrackedBuffer {
public:
    TrackedBuffer() noexcept = default;
    // Takes over `buffer` and registers it. `label`, `file` and `line` name the
    // creator; the tracker does not keep them.
    TrackedBuffer(gpu::Buffer buffer, std::string_view label, std::string_view file, int line);
    TrackedBuffer(const TrackedBuffer& other);
    TrackedBuffer& operator=(const TrackedBuffer& other);
    TrackedBuffer(TrackedBuffer&& other) noexcept = default;
    TrackedBuffer& operator=(TrackedBuffer&& other) noexcept;
    ~TrackedBuffer();

    WGPUBuffer get() const noexcept { return buffer_.get(); }
    const gpu::Buffer& buffer() const noexcept { return buffer_; }
    // The buffer's size in bytes (0 without a buffer).
    std::uint64_t size() const noexcept;
    explicit operator bool() const noexcept { return static_cast<bool>(buffer_); }

    friend bool operator==(const TrackedBuffer& a, const TrackedBuffer& b) noexcept { return a.get() == b.get(); }

private:
    void release_share() noexcept;

    gpu::Buffer buffer_;
};

// Buffers ever registered and their bytes; never decreases.
BufferTotals buffers_created_totals();
// Distinct buffers with at least one live TrackedBuffer, and their bytes.
BufferTotals buffers_live_totals();

// A uniform buffer (usage uniform and copy destination) holding `bytes` padded with
// zeros to a multiple of 16, at least 16 bytes. A GPU failure is an Error.
Result<TrackedBuffer> create_uniform_buffer(const gpu::Device& device, std::string_view label,
                                            std::span<const std::byte> bytes);

// The bytes of plain values laid out as the shaders read them.
template <class T>
std::span<const std::byte> uniform_bytes(const T& value) {
    return std::as_bytes(std::span<const T>(&value, 1));
}

// The forward matrix [[a, b, c], [d, e, f], [g, h, i]] as a 4x4 matrix with z passed
// through, column by column: a, d, 0, g, b, e, 0, h, 0, 0, 1, 0, c, f, 0, i.
std::array<float, 16> transform2_as_homogeneous_column_major(const Transform2& transform);

}  // namespace dl
