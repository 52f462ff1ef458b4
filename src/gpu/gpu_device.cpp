/*
 * Opens a WebGPU device on an adapter and runs work on it so that the library's asynchronous
 * errors come back as results. The device, its queue, limits and recorded errors sit in one
 * heap-allocated state, whose address the device callbacks hold. Commands pass through submit,
 * which finishes and submits the encoder inside error scopes and then collects errors that no
 * scope caught. Polling advances the GPU work and delivers pending callbacks. A Device without
 * state answers with nulls, defaults or an error.
 */
#include "gpu/gpu.h"

#include <atomic>
#include <utility>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Device

const WGPULimits& default_limits() {
    static const WGPULimits limits = WGPU_LIMITS_INIT;
    return limits;
}

Error no_device() { return Error::InternalUnexpected("WebGPU device is not open"); }

// Moving a Device hands over the pointer to its state and not the state itself, so the address
// given to the callbacks stays valid. The source is left without state and behaves as closed.
Device::Device() noexcept = default;
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

WGPUDevice Device::get() const noexcept { return state_ ? state_->device.get() : nullptr; }
WGPUQueue Device::queue() const noexcept { return state_ ? state_->queue.get() : nullptr; }
// 0 marks a closed device; the counter in request starts at 1, so an open one does not start out
// with that value.
std::uint64_t Device::identity() const noexcept { return state_ ? state_->identity : 0; }
const WGPULimits& Device::limits() const noexcept { return state_ ? state_->limits : default_limits(); }

Result<Device> Device::request(const Instance& instance, const Adapter& adapter) {
    if (!instance || !adapter.get()) return Error::GpuNoDeviceFound();
    auto state = std::make_unique<DeviceState>();
    // The state holds its own instance handle because run_in_scopes and poll must pump events long
    // after the caller's reference is gone.
    state->instance = instance.clone();

    // Everything the adapter offers is required of the device, rather than WebGPU's lower default
    // limits.
    WGPULimits required = adapter.limits();
    required.nextInChain = nullptr;

    WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
    desc.label = null_string_view();
    desc.requiredFeatureCount = 0;
    desc.requiredFeatures = nullptr;
    desc.requiredLimits = &required;
    // A loss may be reported at any moment, not just while events are processed, so readers of the
    // lost reason take errors_mutex.
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    desc.deviceLostCallbackInfo.callback = [](WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message,
                                              void* u1, void*) {
        static_cast<DeviceState*>(u1)->record_lost(reason, to_string_view(message));
    };
    desc.deviceLostCallbackInfo.userdata1 = state.get();
    desc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType type, WGPUStringView message,
                                                   void* u1, void*) {
        static_cast<DeviceState*>(u1)->record_uncaptured(type, to_string_view(message));
    };
    desc.uncapturedErrorCallbackInfo.userdata1 = state.get();

    struct DeviceRequest {
        bool done = false;
        WGPUDevice device = nullptr;
    };
    auto* request = new DeviceRequest();
    WGPURequestDeviceCallbackInfo cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* u1, void*) {
        auto* r = static_cast<DeviceRequest*>(u1);
        r->device = status == WGPURequestDeviceStatus_Success ? device : nullptr;
        r->done = true;
    };
    cb.userdata1 = request;
    wgpuAdapterRequestDevice(adapter.get(), &desc, cb);
    for (int i = 0; i < 1000 && !request->done; ++i) process_events(instance.get());
    if (!request->done) {
        // Leave the request (and the state its callbacks point at) to the GPU layer.
        (void)state.release();
        return Error::GpuNoDeviceFound();
    }
    state->device = RawDevice(request->device);
    // The state owns the device by now, so dropping the request leaks nothing; on a refusal the
    // null device ends the call below.
    delete request;
    if (!state->device) return Error::GpuNoDeviceFound();

    state->queue = Queue(wgpuDeviceGetQueue(state->device.get()));
    WGPULimits limits = WGPU_LIMITS_INIT;
    // A failed query, or one that leaves the texture limit undefined, falls back to the limits
    // that were required.
    if (wgpuDeviceGetLimits(state->device.get(), &limits) == WGPUStatus_Success &&
        limits.maxTextureDimension2D != WGPU_LIMIT_U32_UNDEFINED) {
        limits.nextInChain = nullptr;
        state->limits = limits;
    } else {
        state->limits = required;
    }
    static std::atomic<std::uint64_t> next_identity{1};
    // Relaxed order is enough: the number only has to be unique and orders no other memory.
    state->identity = next_identity.fetch_add(1, std::memory_order_relaxed);
    Device device;
    device.state_ = std::move(state);
    return device;
}

std::optional<std::string> Device::lost_reason() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->errors_mutex);
    return state_->lost;
}

// Hands over the recorded errors and leaves an empty list, so each error is reported once.
std::vector<std::string> Device::take_uncaptured_errors() const {
    if (!state_) return {};
    std::lock_guard lock(state_->errors_mutex);
    return std::exchange(state_->uncaptured, {});
}

// Runs body between two error scopes and returns the first error found, or an empty optional if
// there was none. A failed result means that body did not run; a ScopeError means that it did.
Result<std::optional<ScopeError>> run_in_scopes(const DeviceState* state, const std::function<void()>& body) {
    if (state == nullptr || !state->device) return no_device();
    {
        std::lock_guard lock(state->errors_mutex);
        if (state->lost) return Error::InternalUnexpected("WebGPU device lost: " + *state->lost);
    }
    WGPUDevice device = state->device.get();
    // Scopes form a stack on the device, so two callers interleaving their pushes and pops would
    // receive each other's errors.
    std::lock_guard lock(state->scope_mutex);
    // This GPU layer knows no internal-error filter: internal errors reach the
    // uncaptured-error callback and surface at the next submission.
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_OutOfMemory);
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
    body();

    struct PopState {
        bool done = false;
        ScopeError error;
    };
    std::optional<ScopeError> first;
    // Scopes pop in reverse order: validation answers first, then out-of-memory. Both are popped
    // even after an error, to keep the stack balanced.
    for (int i = 0; i < 2; ++i) {
        // Popping answers at once in this GPU layer; the state is kept on the heap
        // in case an answer were to come later.
        auto* pop = new PopState();
        WGPUPopErrorScopeCallbackInfo cb = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
        cb.mode = WGPUCallbackMode_AllowProcessEvents;
        cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
            auto* p = static_cast<PopState*>(u1);
            if (status == WGPUPopErrorScopeStatus_Success) {
                p->error.type = type;
                p->error.message = to_string(message);
            }
            p->done = true;
        };
        cb.userdata1 = pop;
        wgpuDevicePopErrorScope(device, cb);
        for (int k = 0; k < 100 && !pop->done; ++k) process_events(state->instance.get());
        if (!pop->done) {
            // A missing answer counts as an error, since success cannot be confirmed.
            if (!first) first = ScopeError{WGPUErrorType_Unknown, "the error scope was never answered"};
            continue;  // left to the callback, which may still come
        }
        if (!first && pop->error.type != WGPUErrorType_NoError) first = std::move(pop->error);
        delete pop;
    }
    return first;
}

Result<void> Device::scoped(ScopeLabel what, const std::function<void()>& body) const {
    DL_TRY_ASSIGN(std::optional<ScopeError> error, run_in_scopes(state_.get(), body));
    if (error) return scope_error_to_error(what, *error);
    return {};
}

// Takes the encoder by value because finishing consumes it. The returned index can be passed to
// poll to wait for this submission.
Result<SubmissionIndex> Device::submit(CommandEncoder encoder) const {
    if (!state_) return no_device();
    if (!encoder) return Error::NullPointer();
    CommandBuffer commands;
    // Commands recorded wrongly surface when the encoder is finished; such a command
    // buffer must never reach the queue (the GPU layer would stop the process).
    DL_TRY(scoped("submit", [&] { commands = CommandBuffer(wgpuCommandEncoderFinish(encoder.get(), nullptr)); }));
    encoder.reset();
    if (!commands) return Error::InternalUnexpected("WebGPU could not finish the command encoder");
    SubmissionIndex index = 0;
    DL_TRY(scoped("submit", [&] {
        WGPUCommandBuffer raw = commands.get();
        index = wgpuQueueSubmitForIndex(queue(), 1, &raw);
    }));
    // These errors may stem from earlier calls, and the commands have already been submitted when
    // they are reported. The whole list is taken, but only its first entry is returned.
    auto stray = take_uncaptured_errors();
    if (!stray.empty()) return Error::InternalUnexpected(stray.front());
    return index;
}

Result<bool> Device::poll(bool wait, std::optional<SubmissionIndex> submission) const {
    if (!state_) return no_device();
    if (auto lost = lost_reason()) return Error::InternalUnexpected("WebGPU device lost: " + *lost);
    // Null means no particular submission; otherwise the pointer refers to the parameter, which
    // lives through the call.
    const SubmissionIndex* index = submission ? &*submission : nullptr;
    const bool empty = wgpuDevicePoll(get(), wait ? 1 : 0, index) != 0;
    // Polling the device comes first, so that callbacks of work it has completed can be delivered
    // here.
    process_events(state_->instance.get());
    return empty;
}

}  // namespace dl::gpu
