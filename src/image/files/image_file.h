// Decoded image files held on the GPU: a PNG image (with the file's colour chunks) or a
// JPEG image (with its ICC profile and EXIF orientation), each with its texture. An
// `Image` is made from file bytes (PNG by signature, JPEG otherwise) or wraps a rendered
// texture, and is written back as PNG.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/png.h"
#include "color/color_profile.h"
#include "kit/byte_blocks.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"
#include "kit/unique_id.h"

namespace dl {

using SharedTextureHandle = std::shared_ptr<const TextureHandle>;

class PngImage {
public:
    static Result<PngImage> new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes);
    static Result<PngImage> new_from_file(const Context& context, const std::string& path);
    // Wraps a rendered texture whose pixels are in `profile`.
    static Result<PngImage> make_with_texture(SharedTextureHandle texture, const ColorProfile& profile);

    UniqueId id() const noexcept { return id_; }
    const codec::PngColorInfo& color_info() const noexcept { return color_; }
    const std::optional<ICCProfile>& icc_profile() const noexcept { return color_.icc_profile; }
    std::optional<std::uint32_t> gamma() const noexcept { return color_.gamma; }
    const std::optional<std::array<std::uint32_t, 8>>& chromaticities() const noexcept { return color_.chromaticities; }
    std::optional<std::uint8_t> srgb_intent() const noexcept { return color_.srgb_intent; }

    SharedTextureHandle texture() const { return texture_; }
    ColorProfile color_profile() const { return color_.color_profile(); }
    std::uint8_t orientation() const noexcept { return 1; }

private:
    PngImage(UniqueId id, codec::PngColorInfo color, SharedTextureHandle texture)
        : id_(id), color_(std::move(color)), texture_(std::move(texture)) {}

    UniqueId id_;
    codec::PngColorInfo color_;
    SharedTextureHandle texture_;
};

class JPEGImage {
public:
    static Result<JPEGImage> new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes);

    UniqueId id() const noexcept { return id_; }
    SharedTextureHandle texture() const { return texture_; }
    ColorProfile color_profile() const { return color_profile_; }
    std::uint8_t orientation() const noexcept { return orientation_; }

private:
    JPEGImage(UniqueId id, ColorProfile profile, SharedTextureHandle texture, std::uint8_t orientation)
        : id_(id), color_profile_(std::move(profile)), texture_(std::move(texture)), orientation_(orientation) {}

    UniqueId id_;
    ColorProfile color_profile_;
    SharedTextureHandle texture_;
    std::uint8_t orientation_;
};

class Image {
public:
    using Variant = std::variant<PngImage, JPEGImage>;

    Image(PngImage png) : v_(std::move(png)) {}
    Image(JPEGImage jpeg) : v_(std::move(jpeg)) {}

    // One to seven bytes: "Image has less than 8 bytes"; the PNG signature: the PNG
    // reader; anything else, no bytes at all among them: the JPEG reader (which refuses
    // them as JPEGDecodeFailed).
    static Result<Image> new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes);

    const Variant& variant() const noexcept { return v_; }
    const PngImage* as_png() const noexcept { return std::get_if<PngImage>(&v_); }
    const JPEGImage* as_jpeg() const noexcept { return std::get_if<JPEGImage>(&v_); }

    UniqueId id() const;
    SharedTextureHandle texture() const;
    ColorProfile color_profile() const;
    // The EXIF orientation, 1 (upright) to 8.
    std::uint8_t orientation() const;

    // The image as a PNG file, read back from the GPU: 8-bit RGBA from an rgba8unorm
    // texture, 16-bit RGBA from a float texture, with the image's colour chunks. A JPEG
    // image is rendered upright in encoded RGB first and written as that rendering.
    Task<Result<std::vector<std::uint8_t>>> write_to_bytes(Context context) const;
    // The same, driven to completion on the calling thread (not a pool worker).
    Result<std::vector<std::uint8_t>> write_to_bytes_blocking(const Context& context) const;
    // The file in blocks, for a caller that copies it into memory of its own.
    Task<Result<ByteBlocks>> write_to_blocks(Context context) const;
    Result<ByteBlocks> write_to_blocks_blocking(const Context& context) const;

private:
    Variant v_;
};

// The memory a decode of `bytes` holds at its height, from the file's header: its decoded
// pixels and the texture they go to. 0 when the header cannot be read (the decode then
// fails on its own).
std::uint64_t decode_memory_bytes(std::span<const std::uint8_t> bytes);

// The shared, immutable form in which an image travels through the graph.
class ImageWrapped {
public:
    explicit ImageWrapped(const Image& image) : image_(image) {}
    explicit ImageWrapped(Image&& image) : image_(std::move(image)) {}
    const Image& image() const noexcept { return image_; }
    UniqueId id() const { return image_.id(); }

private:
    Image image_;
};

// The rows of a read-back band of an RGBA8Unorm, RGBA16Float or RGBA32Float texture (rows
// padded as `layout`, the first being `first_row`) as the PNG writer takes them: 8-bit rows
// as they are, float ones converted to 16 bits. It reads `padded`, which must outlive it.
// With `tables`, RGBA16Float rows take each channel's samples from them.
codec::PngRowSource png_band_rows(WGPUTextureFormat format, const gpu::CopyLayout& layout, std::uint32_t first_row,
                                  std::span<const std::byte> padded,
                                  std::shared_ptr<const codec::HalfSampleTables> tables = nullptr);
// The rows [first_row, first_row + row_count) of a read-back band of an RGBA8Unorm,
// RGBA16Float or RGBA32Float texture (rows padded as `layout`) handed to `writer`, as 8-bit
// rows or converted to 16 bits.
Result<void> write_png_band(codec::PngWriter& writer, WGPUTextureFormat format, const gpu::CopyLayout& layout,
                            std::uint32_t first_row, std::uint32_t row_count, std::span<const std::byte> padded);
// PNG bytes of a texture whose pixels are in `color`: read back, float pixels to 16-bit;
// with a `sink`, handed to it as they are made.
Result<ByteBlocks> encode_texture_as_png(const Context& context, const TextureHandle& texture,
                                         const codec::PngColorInfo& color, const ByteSink& sink = {});

}  // namespace dl
