// Decoded file pixels into GPU textures: every PNG colour type and bit depth (and the
// JPEG sample layouts) expanded to RGBA, shrunk to the device's texture limit when
// larger, and uploaded a band of rows at a time through bounded staging buffers, on
// command submissions of their own outside any render. 8-bit sources become RGBA8Unorm
// textures, 16-bit sources RGBA16Float.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "codec/pixel_expand.h"
#include "color/icc_profile.h"
#include "image/textures/texture_format.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"

namespace dl {

// The PNG entry point: dispatches by colour type and bit depth.
Result<TextureHandle> bytes_to_texture(const Context& context, std::span<const std::uint8_t> data, std::uint32_t width,
                                       std::uint32_t height, ColorType color_type, std::uint8_t bit_depth,
                                       std::optional<std::span<const std::uint8_t>> palette,
                                       std::optional<std::span<const std::uint8_t>> transparency);

// 8-bit samples to an RGBA8Unorm texture (also the JPEG reader's entry).
Result<TextureHandle> rgba8unorm_to_texture(const Context& context, std::span<const std::uint8_t> data,
                                            std::uint32_t width, std::uint32_t height, ColorType color_type,
                                            std::optional<std::span<const std::uint8_t>> transparency);

// 16-bit big-endian samples to an RGBA16Float texture.
Result<TextureHandle> rgbaf16_to_texture(const Context& context, std::span<const std::uint8_t> data,
                                         std::uint32_t width, std::uint32_t height, ColorType color_type,
                                         std::optional<std::span<const std::uint8_t>> transparency);

// Uploads laid-out rows (`bytes_per_row` a multiple of 256) into a new pooled storage
// texture of exactly width x height, a band at a time: the pool's errors or the GPU's.
Result<TextureHandle> generate_texture(const Context& context, std::span<const std::uint8_t> bytes,
                                       TextureFormat format, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t bytes_per_row);

// Writes rows [first_row, first_row + rows) of an upload to `out` (rows of the upload's
// bytes_per_row); an error stops the upload.
using RowBandFill = std::function<Result<void>(std::uint32_t first_row, std::uint32_t rows, std::uint8_t* out)>;

// A new pooled storage texture of exactly width x height whose rows `fill` writes a band
// at a time, each band copied to the texture while the next is written; the staging
// memory is bounded by the device's upload bands, whatever the texture's size.
Result<TextureHandle> texture_from_bands(const Context& context, TextureFormat format, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t bytes_per_row, const RowBandFill& fill);

// Uploads an expansion planned by the codec, written straight into the staging buffer.
Result<TextureHandle> upload_plan(const Context& context, const codec::UploadPlan& plan);

// Uploads pixels expanded by the codec.
Result<TextureHandle> upload_pixels(const Context& context, const codec::UploadPixels& pixels);

}  // namespace dl
