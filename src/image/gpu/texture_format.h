#pragma once
// The pixel formats of the image engine's GPU outputs.

#include <cstdint>
#include <optional>
#include <string_view>

#include <webgpu/webgpu.h>

namespace dl {

// In this order; written "rgba8unorm", "rgba32float", "rgba16float" in shader
// templates and pipeline keys.
enum class TextureFormat : std::uint8_t { RGBA8Unorm = 0, RGBA32Float = 1, RGBA16Float = 2 };

constexpr std::string_view texture_format_name(TextureFormat format) noexcept {
    switch (format) {
        case TextureFormat::RGBA8Unorm: return "rgba8unorm";
        case TextureFormat::RGBA32Float: return "rgba32float";
        case TextureFormat::RGBA16Float: return "rgba16float";
    }
    return "rgba16float";
}

constexpr WGPUTextureFormat to_gpu_format(TextureFormat format) noexcept {
    switch (format) {
        case TextureFormat::RGBA8Unorm: return WGPUTextureFormat_RGBA8Unorm;
        case TextureFormat::RGBA32Float: return WGPUTextureFormat_RGBA32Float;
        case TextureFormat::RGBA16Float: return WGPUTextureFormat_RGBA16Float;
    }
    return WGPUTextureFormat_RGBA16Float;
}

// The engine format of a GPU format; none for formats the engine does not render.
constexpr std::optional<TextureFormat> texture_format_of(WGPUTextureFormat format) noexcept {
    switch (format) {
        case WGPUTextureFormat_RGBA8Unorm: return TextureFormat::RGBA8Unorm;
        case WGPUTextureFormat_RGBA32Float: return TextureFormat::RGBA32Float;
        case WGPUTextureFormat_RGBA16Float: return TextureFormat::RGBA16Float;
        default: return std::nullopt;
    }
}

}  // namespace dl
