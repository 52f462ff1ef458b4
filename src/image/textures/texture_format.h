#pragma once
// The pixel formats of the image engine's GPU outputs, and the one-channel format of the
// coverage masks crops paint.

#include <cstdint>
#include <string_view>

#include <webgpu/webgpu.h>

#include "kit/error.h"
#include "kit/result.h"

namespace dl {

// In this order. R16Float holds only a coverage mask (read by a crop's stencil as its
// foreground's alpha), never an image.
enum class TextureFormat : std::uint8_t { RGBA8Unorm = 0, RGBA32Float = 1, RGBA16Float = 2, R16Float = 3 };

// "rgba8unorm", "rgba32float", "rgba16float", "r16float": the text in shader templates and
// pipeline keys.
constexpr std::string_view texture_format_string(TextureFormat format) noexcept {
    switch (format) {
        case TextureFormat::RGBA8Unorm: return "rgba8unorm";
        case TextureFormat::RGBA32Float: return "rgba32float";
        case TextureFormat::RGBA16Float: return "rgba16float";
        case TextureFormat::R16Float: return "r16float";
    }
    return "rgba16float";
}

// "RGBA8Unorm", "RGBA32Float", "RGBA16Float", "R16Float".
constexpr std::string_view texture_format_name(TextureFormat format) noexcept {
    switch (format) {
        case TextureFormat::RGBA8Unorm: return "RGBA8Unorm";
        case TextureFormat::RGBA32Float: return "RGBA32Float";
        case TextureFormat::RGBA16Float: return "RGBA16Float";
        case TextureFormat::R16Float: return "R16Float";
    }
    return "RGBA16Float";
}

constexpr WGPUTextureFormat to_wgpu_format(TextureFormat format) noexcept {
    switch (format) {
        case TextureFormat::RGBA8Unorm: return WGPUTextureFormat_RGBA8Unorm;
        case TextureFormat::RGBA32Float: return WGPUTextureFormat_RGBA32Float;
        case TextureFormat::RGBA16Float: return WGPUTextureFormat_RGBA16Float;
        case TextureFormat::R16Float: return WGPUTextureFormat_R16Float;
    }
    return WGPUTextureFormat_RGBA16Float;
}

// The engine format of a GPU image format; UnsupportedTextureFormat for any but the three
// image formats (a mask is no image to filter).
inline Result<TextureFormat> texture_format_from_wgpu(WGPUTextureFormat format) {
    switch (format) {
        case WGPUTextureFormat_RGBA8Unorm: return TextureFormat::RGBA8Unorm;
        case WGPUTextureFormat_RGBA32Float: return TextureFormat::RGBA32Float;
        case WGPUTextureFormat_RGBA16Float: return TextureFormat::RGBA16Float;
        default: return Error::UnsupportedTextureFormat();
    }
}

}  // namespace dl
