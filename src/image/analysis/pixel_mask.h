// A pass that reduces a rendered texture to one byte per pixel, 1 where the pixel meets
// a rule and 0 elsewhere, so that an analysis reads back a quarter of an rgba8 texture
// or an eighth of an rgba16float one. The mask equals, pixel for pixel, what the rule
// gives on the pixel's `rgba()` after a readback of the texture itself, wherever
// `pixel_mask_exact` says so.
#pragma once

#include <cstdint>
#include <optional>

#include "image/textures/cpu_texture.h"
#include "image/textures/tiled_texture.h"
#include "gpu/context.h"
#include "kit/result.h"

namespace dl {

enum class PixelMaskRule : std::uint32_t {
    // Red strictly above 0.5 (a NaN red is not).
    RedAboveHalf = 0,
    // Alpha not at or below the threshold (a NaN alpha is).
    AlphaAboveThreshold = 1,
};

// Whether the mask of a texture of `format` under `rule` is exactly the rule applied to
// the readback's pixels. The pass tests the bits of the floats the GPU loads: exact for
// rgba32float; for rgba16float, whose loads may flush subnormal halves to zero, exact
// for the red rule and for thresholds of magnitude at least the smallest normal half;
// for rgba8unorm, whose loads may round differently from the readback's division by
// 255, only for the red rule (no byte lies near 0.5). A NaN threshold is never taken.
bool pixel_mask_exact(WGPUTextureFormat format, PixelMaskRule rule, float alpha_threshold);

// The mask of the first layer of `source` (a float-sampled 2-D texture of at least one
// pixel): an rgba8unorm texture of ceil(width / 4) x height texels whose texel (x, y)
// holds the mask bytes of source pixels 4x to 4x + 3 of row y in its channels R, G, B
// and A (255 where selected); the bytes past the width are 0. `alpha_threshold` is
// read only by the alpha rule. Submitted; read it back with CPUTexture.
Result<SharedTexture> render_pixel_mask(const Context& context, const TextureHandle& source, PixelMaskRule rule,
                                        float alpha_threshold);

// The rows of a mask readback as bytes: `width` bytes per row (the mask's pixels), each
// 0 or not. Borrowed from the readback of a texture made by render_pixel_mask.
struct PixelMaskView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes from one row to the next

    const std::uint8_t* row(std::uint32_t y) const { return data + std::size_t(y) * stride; }
};

// The mask view of a readback of a mask of a source `width` pixels wide; none unless the
// readback is in RGBAU8 with room for that width.
std::optional<PixelMaskView> pixel_mask_view(const CPUPixelsView& readback, std::uint32_t width);

}  // namespace dl
