// What opening a device takes of the process's address space on the software driver, as
// measured: the Context's room check relies on it.
#include "gpu/gpu.h"

#include "kit/async/thread_pool.h"
#include "gpu/gpu_internal.h"

namespace dl::gpu {

DeviceFootprint device_footprint() {
    const bool adapter_open = shared_adapter_open();
    // Measured on lavapipe with 8 processors (VmSize and /proc/self/maps before and after):
    // a device on the open adapter maps the GPU layer's first memory block (64 MiB, which
    // the staging buffers share) and starts one thread. Its renders map more (the
    // pipelines' compiled code, memory for textures and buffers): not counted here.
    DeviceFootprint footprint;
    footprint.bytes = std::uint64_t{64} << 20;
    footprint.threads = 1;
    if (!adapter_open) {
        // A new instance and adapter load the driver's libraries (236 MiB of mappings:
        // LLVM and every Vulkan driver the loader probes; once an instance has closed, only
        // those that did not stay mapped, as measured then) and start a rasterizer and a
        // compute thread per processor and the shader cache's thread.
        footprint.bytes += driver_libraries_to_map_again().value_or(std::uint64_t{256} << 20);
        footprint.threads += 2 * logical_processor_count() + 1;
    }
    return footprint;
}

}  // namespace dl::gpu
