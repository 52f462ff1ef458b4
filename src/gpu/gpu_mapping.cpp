#include "gpu/gpu.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Buffer mapping

namespace {

// The longest wait for an answer between two polls of the waiting thread: an answer that
// another thread's poll delivers ends the wait at once; otherwise the thread's own next
// poll delivers it.
constexpr std::chrono::microseconds kLongestAnswerWait{5000};

}  // namespace

Result<Device::MapAnswer> Device::request_map(const Buffer& buffer, WGPUMapMode mode, std::uint64_t offset,
                                              std::uint64_t size, std::optional<SubmissionIndex> after) const {
    if (!state_) return no_device();
    if (!buffer) return Error::NullPointer();
    auto state = std::make_shared<MapState>();
    auto* held = new std::shared_ptr<MapState>(state);  // owned by the callback
    WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
        taken_by_callback(u1);
        auto* holder = static_cast<std::shared_ptr<MapState>*>(u1);
        (*holder)->answer(status, to_string(message));
        delete holder;
    };
    cb.userdata1 = held;
    handed_to_callback(held);
    wgpuBufferMapAsync(buffer.get(), mode, static_cast<size_t>(offset), static_cast<size_t>(size), cb);
    // A buffer that no submission still uses maps at the next poll: a look without waiting
    // finds it so, where a wait would last until every submission so far has run (an
    // upload's second buffer, say, until the copy out of its first). Waiting for the
    // submission that last used the buffer leaves later ones running.
    Result<bool> polled = after ? poll(true, after) : poll(false);
    // Every thread's poll delivers the answers that are ready, whoever asked for them: an
    // answer not there after the own poll may be on its way from another thread's, so it is
    // waited for (briefly, then for longer) before the next poll.
    std::chrono::microseconds wait{50};
    while (polled.ok() && !state->wait_for(wait)) {
        wait = std::min(wait * 2, kLongestAnswerWait);
        polled = poll(true, after);
    }
    if (!polled.ok()) {
        std::lock_guard lock(state->mutex);
        if (!state->answered) {
            std::lock_guard held_lock(state_->unanswered_mutex);
            state_->unanswered_maps.push_back(buffer.clone());
        }
        return polled.error();
    }
    std::lock_guard lock(state->mutex);
    return MapAnswer{state->status == WGPUMapAsyncStatus_Success, clean_message(state->message)};
}

bool Device::map_pending(const Buffer& buffer) const {
    if (!state_ || !buffer) return false;
    std::lock_guard lock(state_->unanswered_mutex);
    return std::any_of(state_->unanswered_maps.begin(), state_->unanswered_maps.end(),
                       [&](const Buffer& b) { return b.get() == buffer.get(); });
}

Result<void> Device::map_and_wait(const Buffer& buffer, WGPUMapMode mode, std::uint64_t offset, std::uint64_t size,
                                  std::optional<SubmissionIndex> after) const {
    DL_TRY_ASSIGN(MapAnswer answer, request_map(buffer, mode, offset, size, after));
    if (!answer.mapped) return Error::InternalUnexpected("WebGPU could not map the buffer: " + answer.message);
    return {};
}

}  // namespace dl::gpu
