// The process-wide instance and adapter that every device open in the process shares, and
// the opening of a device on them (open_gpu).
#include "gpu/gpu.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/address_space.h"
#include "kit/async/thread_pool.h"
#include "gpu/gpu_internal.h"

namespace dl::gpu {

namespace {

// The bytes of the driver's libraries that opening an instance maps again, as measured
// when the last one closed: -1 until one has.
std::atomic<std::int64_t> g_libraries_to_map_again{-1};

// The driver's libraries that an instance maps (the growth of the process's mappings of
// files over its opening) and, once it has closed, which of them stayed mapped (the loader
// unloads the Vulkan drivers it probed; the software driver and LLVM stay): what the next
// opening maps again is recorded then.
struct DriverLibraries {
    std::optional<std::uint64_t> before_opening = address_space::mapped_from_files();
    std::optional<std::uint64_t> opened;

    DriverLibraries() = default;
    DriverLibraries(const DriverLibraries&) = delete;
    DriverLibraries& operator=(const DriverLibraries&) = delete;
    ~DriverLibraries() {
        const std::optional<std::uint64_t> closed = address_space::mapped_from_files();
        if (!before_opening || !opened || !closed) return;
        const std::uint64_t loaded = *opened > *before_opening ? *opened - *before_opening : 0;
        const std::uint64_t kept = *closed > *before_opening ? std::min(*closed - *before_opening, loaded) : 0;
        g_libraries_to_map_again.store(static_cast<std::int64_t>(loaded - kept), std::memory_order_relaxed);
    }
};

// The instance and adapter that the devices open in the process share. The libraries are
// measured once the instance has gone (members go in the reverse order).
struct SharedAdapter {
    DriverLibraries libraries;
    Instance instance;
    Adapter adapter;
    std::uint64_t process_generation = 0;
};

std::mutex g_shared_adapter_mutex;
std::weak_ptr<const SharedAdapter> g_shared_adapter;  // guarded by the mutex

// The shared instance and adapter while a setup holds them in this process. Lock held.
std::shared_ptr<const SharedAdapter> live_shared_adapter() {
    std::shared_ptr<const SharedAdapter> shared = g_shared_adapter.lock();
    if (shared && shared->process_generation != process_generation()) return nullptr;
    return shared;
}

Result<std::shared_ptr<const SharedAdapter>> open_shared_adapter() {
    auto shared = std::make_shared<SharedAdapter>();
    // The primary backends first: starting OpenGL as well costs a fresh process tens of
    // milliseconds, and it serves only where none of them has an adapter.
    DL_TRY_ASSIGN(Instance instance, create_instance(WGPUInstanceBackend_Primary));
    Result<Adapter> found = request_adapter(instance);
    if (!found.ok()) {
        DL_TRY_ASSIGN(instance, create_instance(WGPUInstanceBackend_All));
        found = request_adapter(instance);
    }
    DL_TRY_ASSIGN(shared->adapter, std::move(found));
    shared->instance = std::move(instance);
    shared->libraries.opened = address_space::mapped_from_files();
    shared->process_generation = process_generation();
    return std::shared_ptr<const SharedAdapter>(std::move(shared));
}

}  // namespace

bool shared_adapter_open() {
    std::lock_guard lock(g_shared_adapter_mutex);
    return live_shared_adapter() != nullptr;
}

std::optional<std::uint64_t> driver_libraries_to_map_again() {
    const std::int64_t bytes = g_libraries_to_map_again.load(std::memory_order_relaxed);
    if (bytes < 0) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

Result<GpuSetup> open_gpu() {
    std::shared_ptr<const SharedAdapter> shared;
    {
        std::lock_guard lock(g_shared_adapter_mutex);
        shared = live_shared_adapter();
    }
    if (!shared) {
        // Opened without the lock (it takes a while); when another setup opened one
        // meanwhile, that one is shared and this one let go.
        DL_TRY_ASSIGN(std::shared_ptr<const SharedAdapter> opened, open_shared_adapter());
        std::lock_guard lock(g_shared_adapter_mutex);
        shared = live_shared_adapter();
        if (!shared) {
            shared = std::move(opened);
            g_shared_adapter = shared;
        }
    }
    log_adapter_info(shared->adapter.info());
    DL_TRY_ASSIGN(Device device, Device::request(shared->instance, shared->adapter));
    return GpuSetup{shared->instance.clone(), shared->adapter.clone(), std::move(device), shared};
}

}  // namespace dl::gpu
