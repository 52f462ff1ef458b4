// The resampling filters: a kernel convolution of any width x height, and the minimum or
// maximum filter over a square window as two one-dimensional passes. Both run in the
// operation's working space through the variant pass driver ("convolution.wgsl",
// "morphological.wgsl"): a kernel offset of one is one working-space pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "image/textures/render_recording.h"
#include "image/textures/tiled_texture.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

// Weights row by row, width per row. A kernel holding fewer than width x height weights
// fails with InvalidInput naming both sizes (extra weights are ignored); a kernel wider or
// taller than the device's texture limit fails with InvalidInput too. The output is
// rgba16float; with `include_alpha` false the alpha is the centre sample's. A kernel of one
// row or one column, of more than 25 taps, over a one-tile input whose taps fall on texel
// centres runs as compute passes into a storage texture, with the same values as the
// per-tile pass.
Result<TiledTexture> convolution(RenderRecording& render, const TiledTexture& input, const std::vector<float>& kernel,
                                 std::uint32_t kernel_width, std::uint32_t kernel_height, const Transform2& transform,
                                 const Bounds2f& screen_bounds, bool include_alpha);

// Horizontal then vertical, from +-99999999, transparent black beyond the input's tiles;
// the output keeps the input's format (rgba8unorm, rgba16float or rgba32float, else
// UnsupportedTextureFormat before any pass).
Result<TiledTexture> morphological_internal(RenderRecording& render, const TiledTexture& input, std::int32_t dimension,
                                            bool is_max, const Transform2& transform, const Bounds2f& screen_bounds);

// The kernel texture's upload: each weight as one rgba32float texel (w, 0, 0, 0), rows
// of width x 16 bytes padded to a multiple of 256 with zeros.
std::vector<float> convolution_kernel_texels(const std::vector<float>& kernel, std::uint32_t kernel_width,
                                             std::uint32_t kernel_height);

}  // namespace dl
