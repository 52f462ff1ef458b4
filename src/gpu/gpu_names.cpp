// The names the GPU layer gives backends and adapter types, as the adapter line writes them.
#include "gpu/gpu.h"

namespace dl::gpu {

// The views returned point at string literals, so a caller may keep them for the life of the
// process.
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
        // Takes in values that a newer library may add, so the switch need not change for them.
        default: return "Unknown";
    }
}

std::string_view adapter_type_name(WGPUAdapterType type) noexcept {
    switch (type) {
        case WGPUAdapterType_DiscreteGPU: return "DiscreteGPU";
        case WGPUAdapterType_IntegratedGPU: return "IntegratedGPU";
        case WGPUAdapterType_CPU: return "CPU";
        // Covers the enum's own unknown type as well as values not listed, so callers need not
        // tell the two apart.
        default: return "Unknown";
    }
}

}  // namespace dl::gpu
