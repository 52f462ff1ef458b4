#pragma once

// What the files of the GPU layer share and its callers never see: the device's state,
// the error scopes' plumbing and the clean-up of the GPU layer's messages.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.h"

namespace dl::gpu {

// A label for a descriptor: the null string view when there is none.
WGPUStringView optional_label(const std::optional<std::string_view>& label);

// The GPU layer's messages read "Validation Error\n\nCaused by:\n  In wgpuX\n    <text>":
// keep the text after the line naming the entry point.
std::string clean_message(std::string_view message);

std::string_view error_type_name(WGPUErrorType type);

struct ScopeError {
    WGPUErrorType type = WGPUErrorType_NoError;
    std::string message;
};

// The error a scope caught during `what`: out of memory for the driver's own allocation
// failures, unexpected otherwise.
Error scope_error_to_error(ScopeLabel what, const ScopeError& e);

void process_events(WGPUInstance instance);

// Whether the instance and adapter that open_gpu shares are open in this process now
// (gpu_shared_adapter.cpp).
bool shared_adapter_open();
// The bytes of the driver's libraries that opening the shared instance again maps: those
// the last one loaded less those that stayed mapped once it closed; none until one has
// closed in this process.
std::optional<std::uint64_t> driver_libraries_to_map_again();

using RawDevice = Object<WGPUDevice, wgpuDeviceAddRef, wgpuDeviceRelease>;

struct DeviceState {
    Instance instance;
    RawDevice device;
    Queue queue;
    WGPULimits limits = WGPU_LIMITS_INIT;
    std::uint64_t identity = 0;

    // Error scopes are one stack per device shared by every thread: a scoped call
    // holds this for its whole run so that its scopes catch its own errors only.
    mutable std::recursive_mutex scope_mutex;

    mutable std::mutex errors_mutex;
    std::vector<std::string> uncaptured;  // texts of errors raised outside a scope
    std::optional<std::string> lost;

    // Read-back staging buffers of finished read-backs, kept for the next ones so that
    // each does not map fresh memory: at most two.
    mutable std::mutex readback_mutex;
    mutable std::vector<Buffer> readback_spare;

    // Upload staging buffers of kUploadStagingBytes (MAP_WRITE | COPY_SRC) kept for the
    // next upload, so that uploads reuse memory the driver has already touched.
    mutable std::mutex staging_mutex;
    mutable std::vector<Buffer> upload_staging;

    // Buffers whose mapping request was never answered (the device was lost while it was
    // pending): held here until the device goes, so that none is released, reused or
    // submitted while the request is pending.
    mutable std::mutex unanswered_mutex;
    mutable std::vector<Buffer> unanswered_maps;

    ~DeviceState() {
        readback_spare.clear();
        upload_staging.clear();
        unanswered_maps.clear();
        // The callbacks point at this state: let the device go first.
        queue.reset();
        device.reset();
    }

    void record_uncaptured(WGPUErrorType type, std::string_view message) {
        std::lock_guard lock(errors_mutex);
        if (uncaptured.size() < 64) {
            uncaptured.push_back("WebGPU " + std::string(error_type_name(type)) + " error: " + clean_message(message));
        }
    }
    void record_lost(WGPUDeviceLostReason reason, std::string_view message) {
        if (reason == WGPUDeviceLostReason_CallbackCancelled || reason == WGPUDeviceLostReason_Destroyed) return;
        std::lock_guard lock(errors_mutex);
        if (!lost) lost = message.empty() ? std::string("unknown reason") : std::string(message);
    }
};

const WGPULimits& default_limits();

Error no_device();

// Runs `body` inside validation and out-of-memory scopes; gives the first
// error they caught, if any.
Result<std::optional<ScopeError>> run_in_scopes(const DeviceState* state, const std::function<void()>& body);

// A callback's userdata goes from the thread that asked to the thread whose poll delivers
// the answer through the GPU layer's own locks, which ThreadSanitizer does not see (the
// library is not instrumented): the hand-over is declared to it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void handed_to_callback(void* userdata) { __tsan_release(userdata); }
inline void taken_by_callback(void* userdata) { __tsan_acquire(userdata); }
#else
inline void handed_to_callback(void*) {}
inline void taken_by_callback(void*) {}
#endif

// A buffer mapping's answer, shared between the waiting thread and the callback, which
// runs on whichever thread's poll delivers it.
struct MapState {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;

    void answer(WGPUMapAsyncStatus s, std::string text) {
        std::lock_guard lock(mutex);
        status = s;
        message = std::move(text);
        answered = true;
        answered_cv.notify_all();
    }
    // Whether the answer came within `timeout`.
    bool wait_for(std::chrono::microseconds timeout) {
        std::unique_lock lock(mutex);
        return answered_cv.wait_for(lock, timeout, [&] { return answered; });
    }
};

}  // namespace dl::gpu
