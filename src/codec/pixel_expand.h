// Decoded file pixels laid out for a GPU upload: every PNG colour type and bit depth (and
// the JPEG sample layouts) expanded to four channels, transparency keys applied, images
// larger than the device's texture limit shrunk bilinearly, rows padded to 256 bytes.
//
// Source layout: `height` rows without padding, each `width` pixels; 8-bit samples one
// byte each, 16-bit samples big-endian; 1, 2 and 4-bit samples packed most significant
// bits first, each row starting on a byte boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "color/icc_profile.h"
#include "kit/result.h"

namespace dl::codec {

// The texture format of an upload.
enum class UploadFormat : uint8_t { RGBA8Unorm, RGBA16Float };

// Pixels ready for one buffer-to-texture copy.
struct UploadPixels {
    UploadFormat format = UploadFormat::RGBA8Unorm;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_row = 0;  // a multiple of 256
    std::vector<uint8_t> bytes;  // bytes_per_row x height
};

// An expansion laid out but not yet written: the texture's format and size, and a
// writer of its rows, any band of them at a time (padding left as it finds it). The
// writer reads the source pixels, which must outlive it, and allocates nothing the size
// of the image: a band of output costs only its own bytes.
struct UploadPlan {
    UploadFormat format = UploadFormat::RGBA8Unorm;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_row = 0;  // a multiple of 256
    // Writes rows [first_row, first_row + rows) to `out`, which holds the first of them.
    std::function<void(uint32_t first_row, uint32_t rows, uint8_t* out)> write_rows;

    uint64_t size() const { return uint64_t{bytes_per_row} * height; }
    // Writes every row (`size()` bytes).
    void write(uint8_t* out) const { write_rows(0, height, out); }
};

// The expansion of single source rows, for a source that arrives a band of rows at a
// time and is not shrunk: `expand_row` turns one source row of `source_row_bytes` into
// one texture row of `bytes_per_row` (padding left as it finds it).
struct RowExpansion {
    UploadFormat format = UploadFormat::RGBA8Unorm;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_row = 0;  // a multiple of 256
    uint64_t source_row_bytes = 0;
    std::function<void(const uint8_t* source_row, uint8_t* out)> expand_row;
};

// Row bytes of four channels of `bytes_per_channel` padded to a multiple of 256.
uint64_t padded_row_bytes(uint64_t width, uint64_t bytes_per_channel);

// The PNG entry point: dispatches by colour type and bit depth. `max_dimension` is the
// device's maximum texture dimension (none: never shrink).
Result<UploadPixels> expand_png_pixels(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                       ColorType color_type, uint8_t bit_depth,
                                       std::optional<std::span<const uint8_t>> palette,
                                       std::optional<std::span<const uint8_t>> transparency,
                                       std::optional<uint32_t> max_dimension);

// The same expansions planned, for a caller that writes them where they are uploaded
// from; the same errors, found before anything is written.
Result<UploadPlan> plan_png_pixels(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                   uint8_t bit_depth, std::optional<std::span<const uint8_t>> palette,
                                   std::optional<std::span<const uint8_t>> transparency,
                                   std::optional<uint32_t> max_dimension);
Result<UploadPlan> plan_rgba8(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                              std::optional<std::span<const uint8_t>> transparency,
                              std::optional<uint32_t> max_dimension);
Result<UploadPlan> plan_rgbaf16(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                std::optional<std::span<const uint8_t>> transparency,
                                std::optional<uint32_t> max_dimension);

// The row expansion of a PNG image of this header, or none when it must be shrunk under
// `max_dimension` (then every row is needed at once: see plan_png_pixels). The errors
// of plan_png_pixels that do not depend on the data.
Result<std::optional<RowExpansion>> png_row_expansion(uint32_t width, uint32_t height, ColorType color_type,
                                                      uint8_t bit_depth,
                                                      std::optional<std::span<const uint8_t>> palette,
                                                      std::optional<std::span<const uint8_t>> transparency,
                                                      std::optional<uint32_t> max_dimension);

// 8-bit samples to RGBA8Unorm pixels (also the JPEG reader's entry).
Result<UploadPixels> expand_rgba8(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                  std::optional<std::span<const uint8_t>> transparency,
                                  std::optional<uint32_t> max_dimension);

// 16-bit big-endian samples to RGBA16Float pixels (each sample the half nearest v / 65535).
Result<UploadPixels> expand_rgbaf16(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                    ColorType color_type, std::optional<std::span<const uint8_t>> transparency,
                                    std::optional<uint32_t> max_dimension);

// The size an image is shrunk to under a texture limit: s = min(D / width, D / height) in
// single precision, W' = floor(s x width), H' = floor(s x height), at least 1 each.
struct ShrunkSize {
    float scale;
    uint32_t width, height;
};
ShrunkSize shrunk_size(uint32_t width, uint32_t height, uint32_t max_dimension);

// The largest decoded or expanded image the readers accept, in bytes.
inline constexpr uint64_t kMaxImageBytes = uint64_t{1} << 31;

}  // namespace dl::codec
