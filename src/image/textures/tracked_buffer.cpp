/*
 * Counts distinct GPU buffers, not wrappers, under one mutex. Wrapping a gpu::Buffer or copying a
 * wrapper adds a share to the entry for that handle, and release_share takes one away on
 * destruction or when move assignment replaces the buffer. The live totals change only when an
 * entry appears or goes, while the created totals only grow. Moves hand a share over without
 * touching the count.
 */
#include "image/textures/tracked_buffer.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dl {

namespace {

struct TrackerState {
    std::unordered_map<WGPUBuffer, std::uint64_t> entries;  // live TrackedBuffer count per buffer
    BufferTotals live;
    BufferTotals created;
};

struct Tracker {
    std::mutex mutex;
    TrackerState state;
};

// Built on first use and never freed, so buffers dropped during process exit still
// find it.
Tracker& tracker() {
    static Tracker* t = new Tracker();
    return *t;
}

std::uint64_t buffer_size(WGPUBuffer buffer) { return buffer ? wgpuBufferGetSize(buffer) : 0; }

}  // namespace

TrackedBuffer::TrackedBuffer(gpu::Buffer buffer, std::string_view, std::string_view, int) : buffer_(std::move(buffer)) {
    if (!buffer_) return;
    const std::uint64_t size = buffer_size(buffer_.get());
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    std::uint64_t& count = t.state.entries[buffer_.get()];
    // Only the first share of a handle adds to the totals: wrapping the same handle again makes
    // the count 2 and leaves the bytes alone.
    if (count++ == 0) {
        t.state.live.buffers += 1;
        t.state.live.bytes += size;
        t.state.created.buffers += 1;
        t.state.created.bytes += size;
    }
}

TrackedBuffer::TrackedBuffer(const TrackedBuffer& other) : buffer_(other.buffer_.clone()) {
    if (!buffer_) return;
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    auto it = t.state.entries.find(buffer_.get());
    if (it != t.state.entries.end()) it->second += 1;
}

TrackedBuffer& TrackedBuffer::operator=(const TrackedBuffer& other) {
    if (this != &other) {
        // The new share is taken before the old one is released. If both sides hold the same
        // buffer, its count goes 2, 3, 2 and the entry stays.
        TrackedBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TrackedBuffer& TrackedBuffer::operator=(TrackedBuffer&& other) noexcept {
    if (this != &other) {
        // Must come before the assignment, because the entry is looked up by the handle still
        // held.
        release_share();
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

TrackedBuffer::~TrackedBuffer() { release_share(); }

void TrackedBuffer::release_share() noexcept {
    if (!buffer_) return;
    {
        Tracker& t = tracker();
        std::lock_guard lock(t.mutex);
        auto it = t.state.entries.find(buffer_.get());
        if (it != t.state.entries.end()) {
            // An old value of 1 means this was the last share. The entry goes while buffer_ still
            // holds the handle: after the reset a new buffer could get the same address and find a
            // stale count.
            if (it->second-- == 1) {
                t.state.entries.erase(it);
                t.state.live.buffers -= 1;
                t.state.live.bytes -= buffer_size(buffer_.get());
            }
        }
    }
    buffer_.reset();  // the GPU buffer goes with its last handle, after the lock
}

std::uint64_t TrackedBuffer::size() const noexcept { return buffer_size(buffer_.get()); }

BufferTotals buffers_created_totals() {
    Tracker& t = tracker();
    // Copied under the lock, so the buffer and byte counts belong to the same moment.
    std::lock_guard lock(t.mutex);
    return t.state.created;
}

BufferTotals buffers_live_totals() {
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    return t.state.live;
}

Result<TrackedBuffer> create_uniform_buffer(const gpu::Device& device, std::string_view label,
                                            std::span<const std::byte> bytes) {
    // Rounds up to a multiple of 16: 20 bytes give 35 / 16 * 16 = 32, and 16 stay 16. Empty input
    // gives 0, which the next line raises to 16.
    std::size_t padded = (bytes.size() + 15) / 16 * 16;
    if (padded < 16) padded = 16;
    std::vector<std::byte> data(padded, std::byte{0});
    std::copy(bytes.begin(), bytes.end(), data.begin());
    DL_TRY_ASSIGN(gpu::Buffer buffer,
                  device.create_buffer_with_data(label, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, data));
    return TrackedBuffer(std::move(buffer), label, __FILE__, __LINE__);
}

// Index 2 of the 3x3 matrix moves to index 3 in both directions, so m(2, 0) lands at element 3 and
// m(0, 2) at element 12.
std::array<float, 16> transform2_as_homogeneous_column_major(const Transform2& transform) {
    const SquareMatrix<3>& m = transform.forward;
    return {m(0, 0), m(1, 0), 0.0f, m(2, 0),  //
            m(0, 1), m(1, 1), 0.0f, m(2, 1),  //
            0.0f,    0.0f,    1.0f, 0.0f,     //
            m(0, 2), m(1, 2), 0.0f, m(2, 2)};
}

}  // namespace dl
