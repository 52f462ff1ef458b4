// The GPU instance and the request of an adapter with its information and limits.
#include "gpu/gpu.h"

#include <utility>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

// The backend choice travels in wgpu-native's extras struct, chained to the descriptor by pointer,
// so both locals must live until wgpuCreateInstance returns. A null instance gives the same error
// as a failed adapter request.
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

// Shared by request_adapter and its callback. done is separate from adapter because a refused
// request also ends with a null adapter.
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
        // The library owns the strings in raw, so they are freed only after a successful query and
        // once the fields have been read.
        wgpuAdapterInfoFreeMembers(raw);
    }
    // With no vendor text, the version text stands in as the driver's name.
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
    // This mode lets the callback run inside process_events, so the loop below has to pump the
    // instance. It gives up after 1000 passes, which is a count and not a time.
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
    // The owner takes the adapter before the request is deleted, so the early returns below
    // release it.
    Object<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease> adapter(request->adapter);
    delete request;
    if (!adapter) return Error::GpuNoAdapterFound();

    AdapterInfo info = read_adapter_info(adapter.get());
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (wgpuAdapterGetLimits(adapter.get(), &limits) != WGPUStatus_Success) return Error::GpuNoAdapterFound();
    // The limits outlive this call inside the Adapter and become a device's required limits, so
    // they carry no chain pointer.
    limits.nextInChain = nullptr;
    return Adapter(std::move(adapter), std::move(info), limits);
}

}  // namespace dl::gpu
