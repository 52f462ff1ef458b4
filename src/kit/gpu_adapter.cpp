#include "kit/gpu.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/async/thread_pool.h"
#include "kit/gpu_internal.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Adapter

std::string_view backend_name(WGPUBackendType backend) noexcept {
    switch (backend) {
        case WGPUBackendType_Undefined: return "Undefined";
        case WGPUBackendType_Null: return "Null";
        case WGPUBackendType_WebGPU: return "WebGPU";
        case WGPUBackendType_D3D11: return "D3D11";
        case WGPUBackendType_D3D12: return "D3D12";
        case WGPUBackendType_Metal: return "Metal";
        case WGPUBackendType_Vulkan: return "Vulkan";
        case WGPUBackendType_OpenGL: return "OpenGL";
        case WGPUBackendType_OpenGLES: return "OpenGLES";
        default: return "Unknown";
    }
}

std::string_view adapter_type_name(WGPUAdapterType type) noexcept {
    switch (type) {
        case WGPUAdapterType_DiscreteGPU: return "DiscreteGPU";
        case WGPUAdapterType_IntegratedGPU: return "IntegratedGPU";
        case WGPUAdapterType_CPU: return "CPU";
        default: return "Unknown";
    }
}

std::string adapter_line(const AdapterInfo& info) {
    std::string line = "[";
    line += kLayerName;
    line += "] using backend ";
    line += backend_name(info.backend);
    line += " \xE2\x80\x94 adapter '";  // em dash
    line += info.name;
    line += "' (";
    line += adapter_type_name(info.adapter_type);
    line += "), driver '";
    line += info.driver;
    line += "'";
    return line;
}

std::optional<std::string> software_renderer_warning(const AdapterInfo& info) {
    if (!info.is_software_renderer()) return std::nullopt;
    std::string line = "[";
    line += kLayerName;
    line += "] WARNING: selected adapter '";
    line += info.name;
    line += "' is a CPU/software renderer -- GPU-accelerated rendering is not available in this environment";
    return line;
}

void log_adapter_info(const AdapterInfo& info) {
    std::string out = adapter_line(info) + "\n";
    if (auto warning = software_renderer_warning(info)) out += *warning + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

Result<Instance> create_instance(WGPUInstanceBackend backends) {
    WGPUInstanceExtras extras = {};
    extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
    extras.backends = backends;
    WGPUInstanceDescriptor descriptor = WGPU_INSTANCE_DESCRIPTOR_INIT;
    descriptor.nextInChain = &extras.chain;
    Instance instance(wgpuCreateInstance(&descriptor));
    if (!instance) return Error::GpuNoAdapterFound();
    return instance;
}

namespace {

struct AdapterRequest {
    bool done = false;
    WGPUAdapter adapter = nullptr;
};

AdapterInfo read_adapter_info(WGPUAdapter adapter) {
    AdapterInfo info;
    WGPUAdapterInfo raw = WGPU_ADAPTER_INFO_INIT;
    if (wgpuAdapterGetInfo(adapter, &raw) == WGPUStatus_Success) {
        // wgpu-native reports the driver's name as the vendor and its version text
        // as the description.
        info.name = to_string(raw.device);
        info.driver = to_string(raw.vendor);
        info.driver_info = to_string(raw.description);
        info.architecture = to_string(raw.architecture);
        info.backend = raw.backendType;
        info.adapter_type = raw.adapterType;
        info.vendor_id = raw.vendorID;
        info.device_id = raw.deviceID;
        wgpuAdapterInfoFreeMembers(raw);
    }
    if (info.driver.empty()) info.driver = info.driver_info;
    return info;
}

}  // namespace

Result<Adapter> request_adapter(const Instance& instance) {
    if (!instance) return Error::GpuNoAdapterFound();
    WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = 0;
    options.compatibleSurface = nullptr;

    // The request's state outlives this call if the callback never comes.
    auto* request = new AdapterRequest();
    WGPURequestAdapterCallbackInfo cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
        auto* r = static_cast<AdapterRequest*>(u1);
        r->adapter = status == WGPURequestAdapterStatus_Success ? adapter : nullptr;
        r->done = true;
    };
    cb.userdata1 = request;
    wgpuInstanceRequestAdapter(instance.get(), &options, cb);
    for (int i = 0; i < 1000 && !request->done; ++i) process_events(instance.get());
    if (!request->done) return Error::GpuNoAdapterFound();  // the request is left to the GPU layer
    Object<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease> adapter(request->adapter);
    delete request;
    if (!adapter) return Error::GpuNoAdapterFound();

    AdapterInfo info = read_adapter_info(adapter.get());
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (wgpuAdapterGetLimits(adapter.get(), &limits) != WGPUStatus_Success) return Error::GpuNoAdapterFound();
    limits.nextInChain = nullptr;
    return Adapter(std::move(adapter), std::move(info), limits);
}

// ---------------------------------------------------------------------------
// Bring-up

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

DeviceFootprint device_footprint() {
    bool adapter_open = false;
    {
        std::lock_guard lock(g_shared_adapter_mutex);
        adapter_open = live_shared_adapter() != nullptr;
    }
    // Measured on lavapipe with 8 processors (VmSize and /proc/self/maps before and after):
    // a device on the open adapter maps the GPU layer's first memory block (64 MiB, which
    // the staging buffers share) and starts one thread; a first render then maps a few
    // MiB more, and each pipeline's compiled code a little. Counted with room for the first
    // pipelines and renders.
    DeviceFootprint footprint;
    footprint.bytes = (std::uint64_t{64} << 20) + (std::uint64_t{128} << 20);
    footprint.threads = 1;
    if (!adapter_open) {
        // A new instance and adapter load the driver's libraries (236 MiB of mappings:
        // LLVM and every Vulkan driver the loader probes; counted even when they stayed
        // loaded from an earlier instance) and start a rasterizer and a compute thread per
        // processor and the shader cache's thread.
        footprint.bytes += std::uint64_t{256} << 20;
        footprint.threads += 2 * logical_processor_count() + 1;
    }
    return footprint;
}

}  // namespace dl::gpu
