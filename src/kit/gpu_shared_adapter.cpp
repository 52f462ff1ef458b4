// The process-wide instance and adapter that every device open in the process shares, and
// the opening of a device on them (open_gpu).
#include "kit/gpu.h"

#include <memory>
#include <mutex>
#include <utility>

#include "kit/async/thread_pool.h"
#include "kit/gpu_internal.h"

namespace dl::gpu {

namespace {

// The instance and adapter that the devices open in the process share.
struct SharedAdapter {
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
    // The primary backends first: starting OpenGL as well costs a fresh process tens of
    // milliseconds, and it serves only where none of them has an adapter.
    DL_TRY_ASSIGN(Instance instance, create_instance(WGPUInstanceBackend_Primary));
    Result<Adapter> found = request_adapter(instance);
    if (!found.ok()) {
        DL_TRY_ASSIGN(instance, create_instance(WGPUInstanceBackend_All));
        found = request_adapter(instance);
    }
    DL_TRY_ASSIGN(Adapter adapter, std::move(found));
    auto shared = std::make_shared<SharedAdapter>(SharedAdapter{std::move(instance), std::move(adapter), 0});
    shared->process_generation = process_generation();
    return std::shared_ptr<const SharedAdapter>(std::move(shared));
}

}  // namespace

bool shared_adapter_open() {
    std::lock_guard lock(g_shared_adapter_mutex);
    return live_shared_adapter() != nullptr;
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
