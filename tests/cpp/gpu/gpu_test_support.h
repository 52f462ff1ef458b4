#pragma once
// One GPU device for the whole test process (opening one on the software driver is
// slow), and small pixel helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "gpu/gpu.h"

namespace dl::test {

inline gpu::GpuSetup& shared_gpu() {
    static gpu::GpuSetup* setup = [] {
        auto r = gpu::open_gpu();
        if (!r.ok()) {
            ADD_FAILURE() << "no GPU: " << r.error().to_string();
            std::abort();
        }
        return new gpu::GpuSetup(std::move(r).value());
    }();
    return *setup;
}

inline const gpu::Device& shared_device() { return shared_gpu().device; }

inline float half_to_float(std::uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    float v;
    if (exponent == 0) {
        v = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        v = mantissa ? NAN : INFINITY;
    } else {
        v = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    }
    return sign ? -v : v;
}

// The RGBA channels of pixel i of tight rgba8unorm, rgba16float or rgba32float bytes, as floats.
inline std::vector<float> pixel(std::span<const std::byte> bytes, WGPUTextureFormat format, std::size_t i) {
    std::vector<float> out(4);
    for (int c = 0; c < 4; ++c) {
        if (format == WGPUTextureFormat_RGBA8Unorm) {
            out[c] = static_cast<float>(std::to_integer<int>(bytes[i * 4 + c])) / 255.0f;
        } else if (format == WGPUTextureFormat_RGBA16Float) {
            std::uint16_t h;
            std::memcpy(&h, bytes.data() + i * 8 + c * 2, 2);
            out[c] = half_to_float(h);
        } else {
            std::memcpy(&out[c], bytes.data() + i * 16 + c * 4, 4);
        }
    }
    return out;
}

inline std::span<const std::byte> as_bytes_of(const std::vector<std::uint8_t>& v) {
    return std::as_bytes(std::span<const std::uint8_t>(v));
}

}  // namespace dl::test
