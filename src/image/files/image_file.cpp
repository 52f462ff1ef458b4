#include "image/files/image_file.h"

#include <cstring>
#include <optional>

#include "codec/jpeg.h"
#include "codec/png.h"
#include "image/textures/texture_upload.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "kit/async.h"
#include "gpu/gpu.h"
#include "kit/error.h"

namespace dl {

// ---------------------------------------------------------------------------------------
// PNG

namespace {

// A plain PNG that needs no shrink, decoded a band of rows at a time into the upload's
// staging bands: each band is inflated, unfiltered and expanded while the band before
// is copied to the texture, and off the pool each chunk of rows is inflated on a worker
// while the one before is unfiltered and expanded. None when the file is not plain or its data turns out
// damaged part way: the whole-image decode then decides about it.
std::optional<Result<TextureHandle>> stream_png_rows(const Context& context, codec::PngDecoder& decoder) {
    auto header = decoder.read_info();
    if (!header.ok()) return std::nullopt;
    const codec::PngInfo& info = *header;
    std::optional<std::span<const std::uint8_t>> palette, transparency;
    if (info.palette) palette = *info.palette;
    if (info.transparency) transparency = *info.transparency;
    auto expansion = codec::png_row_expansion(info.width, info.height, info.color_type, info.bit_depth, palette,
                                              transparency, context.max_texture_dimensions());
    if (!expansion.ok() || !*expansion) return std::nullopt;
    const codec::RowExpansion& rows = **expansion;
    std::optional<codec::PngRowReader> reader = decoder.row_reader();
    if (!reader) return std::nullopt;
    // Off the pool, the next rows are inflated on a worker while this thread unfilters
    // and expands the ones before (a worker never waits for another task).
    if (!in_any_worker() && context.used_in_creating_process()) reader->inflate_ahead_on(context.thread_pool());
    bool damaged = false;
    auto texture = texture_from_bands(
            context,
            rows.format == codec::UploadFormat::RGBA8Unorm ? TextureFormat::RGBA8Unorm : TextureFormat::RGBA16Float,
            rows.width, rows.height, rows.bytes_per_row,
            [&](std::uint32_t first, std::uint32_t count, std::uint8_t* out) -> Result<void> {
                const bool read = reader->read_rows(count, [&](const std::uint8_t* row) {
                    rows.expand_row(row, out);
                    out += rows.bytes_per_row;
                });
                if (!read || (first + count == rows.height && !reader->finish())) {
                    damaged = true;
                    return Error::PngCannotLoadData();
                }
                return {};
            });
    if (!texture.ok() && damaged) return std::nullopt;
    return texture;
}

}  // namespace

Result<PngImage> PngImage::new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes) {
    codec::PngDecoder decoder(bytes);
    if (auto streamed = stream_png_rows(context, decoder)) {
        if (!streamed->ok()) return streamed->error();
        const Result<codec::PngInfo> header = decoder.read_info();
        if (!header.ok()) return header.error();
        return PngImage(UniqueId::next(), header->color, std::make_shared<const TextureHandle>(std::move(**streamed)));
    }
    DL_TRY_ASSIGN(codec::DecodedPng png, decoder.decode());
    const codec::PngInfo& info = png.info;
    std::optional<std::span<const std::uint8_t>> palette, transparency;
    if (info.palette) palette = *info.palette;
    if (info.transparency) transparency = *info.transparency;
    DL_TRY_ASSIGN(codec::UploadPlan plan,
                  codec::plan_png_pixels(png.pixels.span(), info.width, info.height, info.color_type, info.bit_depth,
                                         palette, transparency, context.max_texture_dimensions()));
    // The rows are expanded straight into the staging buffer.
    DL_TRY_ASSIGN(TextureHandle texture, upload_plan(context, plan));
    return PngImage(UniqueId::next(), info.color, std::make_shared<const TextureHandle>(std::move(texture)));
}

Result<PngImage> PngImage::new_from_file(const Context& context, const std::string& path) {
    DL_TRY_ASSIGN(MappedBytes bytes, codec::read_file_bytes(path));
    return new_from_bytes(context, bytes);
}

Result<PngImage> PngImage::make_with_texture(SharedTextureHandle texture, const ColorProfile& profile) {
    DL_TRY_ASSIGN(codec::PngColorInfo color, codec::PngColorInfo::for_profile(profile));
    return PngImage(UniqueId::next(), std::move(color), std::move(texture));
}

// ---------------------------------------------------------------------------------------
// JPEG

Result<JPEGImage> JPEGImage::new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes) {
    codec::JpegDecoder decoder(bytes);
    DL_TRY_ASSIGN(codec::DecodedJpeg jpeg, decoder.decode());
    const codec::JpegInfo& info = jpeg.info;
    const std::uint8_t orientation = codec::jpeg_orientation(info);
    std::optional<ICCProfile> icc;
    if (info.icc_profile) {
        DL_TRY_ASSIGN(ICCProfile profile, ICCProfile::create(*info.icc_profile));
        icc = std::move(profile);
    } else if (info.pixel_format == codec::JpegPixelFormat::CMYK32) {
        return Error::JPEGDecodeFailed(
                "icc_profile", "CMYK JPEG is missing an embedded ICC profile (width=" + std::to_string(info.width) +
                                       ", height=" + std::to_string(info.height) + ")");
    } else {
        icc = ICCProfile::s_rgb();
    }
    DL_TRY_ASSIGN(TextureHandle texture,
                  rgba8unorm_to_texture(context, jpeg.pixels.span(), info.width, info.height,
                                        codec::jpeg_color_type(info.pixel_format), std::nullopt));
    return JPEGImage(UniqueId::next(), ColorProfile::icc(std::move(*icc)),
                     std::make_shared<const TextureHandle>(std::move(texture)), orientation);
}

// ---------------------------------------------------------------------------------------
// Image

Result<Image> Image::new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes) {
    // No bytes at all are no picture, as any other bytes that are none: the JPEG reader's
    // refusal of them (an empty file is the user's input, not an internal fault).
    if (!bytes.empty() && bytes.size() < 8) return Error::InternalUnexpected("Image has less than 8 bytes");
    if (codec::has_png_signature(bytes)) {
        DL_TRY_ASSIGN(PngImage png, PngImage::new_from_bytes(context, bytes));
        return Image(std::move(png));
    }
    DL_TRY_ASSIGN(JPEGImage jpeg, JPEGImage::new_from_bytes(context, bytes));
    return Image(std::move(jpeg));
}

std::uint64_t decode_memory_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return 0;
    if (codec::has_png_signature(bytes)) {
        // The IHDR chunk comes first: width, height (big-endian) and bit depth.
        if (bytes.size() < 25) return 0;
        const auto be32 = [&](std::size_t at) {
            return std::uint64_t{bytes[at]} << 24 | std::uint64_t{bytes[at + 1]} << 16 |
                   std::uint64_t{bytes[at + 2]} << 8 | std::uint64_t{bytes[at + 3]};
        };
        const std::uint64_t pixels = be32(16) * be32(20);
        // 8-bit files go to an 8-bit texture, deeper ones to a half-float one; the decoded
        // rows are at most as large.
        return pixels * (bytes[24] > 8 ? 16 : 8);
    }
    codec::JpegDecoder decoder(bytes);
    const Result<codec::JpegInfo> info = decoder.read_info();
    if (!info.ok()) return 0;
    // RGBA8 texture and decoded samples of at most four bytes a pixel.
    return std::uint64_t{info->width} * info->height * 8;
}

UniqueId Image::id() const {
    return std::visit([](const auto& image) { return image.id(); }, v_);
}

SharedTextureHandle Image::texture() const {
    return std::visit([](const auto& image) { return image.texture(); }, v_);
}

ColorProfile Image::color_profile() const {
    return std::visit([](const auto& image) { return image.color_profile(); }, v_);
}

std::uint8_t Image::orientation() const {
    return std::visit([](const auto& image) { return image.orientation(); }, v_);
}

codec::PngRowSource png_band_rows(WGPUTextureFormat format, const gpu::CopyLayout& layout, std::uint32_t first_row,
                                  std::span<const std::byte> padded,
                                  std::shared_ptr<const codec::HalfSampleTables> tables) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(padded.data());
    const std::uint64_t stride = layout.padded_bytes_per_row;
    const std::uint32_t width = layout.width;
    const std::uint64_t unpadded = layout.unpadded_bytes_per_row;
    return [=](std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
        const std::span<const std::uint8_t> rows(base + (first - first_row) * stride, (count - 1) * stride + unpadded);
        switch (format) {
            case WGPUTextureFormat_RGBA8Unorm:
                for (std::uint32_t y = 0; y < count; ++y)
                    std::memcpy(out + std::uint64_t{y} * width * 4, rows.data() + y * stride, width * 4);
                break;
            case WGPUTextureFormat_RGBA16Float:
                if (tables) {
                    codec::rgba16_rows_from_halves_into(rows, width, count, static_cast<std::uint32_t>(stride), out,
                                                        *tables);
                } else {
                    codec::rgba16_rows_from_halves_into(rows, width, count, static_cast<std::uint32_t>(stride), out);
                }
                break;
            default:
                codec::rgba16_rows_from_floats_into(rows, width, count, static_cast<std::uint32_t>(stride), out);
                break;
        }
        return true;
    };
}

Result<void> write_png_band(codec::PngWriter& writer, WGPUTextureFormat format, const gpu::CopyLayout& layout,
                            std::uint32_t first_row, std::uint32_t row_count, std::span<const std::byte> padded) {
    return writer.write_rows(first_row, row_count, png_band_rows(format, layout, first_row, padded));
}

Result<ByteBlocks> encode_texture_as_png(const Context& context, const TextureHandle& texture,
                                         const codec::PngColorInfo& color, const ByteSink& sink) {
    codec::PngWriteInfo info;
    info.width = texture.width();
    info.height = texture.height();
    info.color_type = codec::PngWriteColorType::RGBA;
    info.color = color;
    const WGPUTextureFormat format = texture.format();
    if (format != WGPUTextureFormat_RGBA8Unorm && format != WGPUTextureFormat_RGBA16Float &&
        format != WGPUTextureFormat_RGBA32Float)
        return Error::UnsupportedTextureFormat();
    info.bit_depth = format == WGPUTextureFormat_RGBA8Unorm ? 8 : 16;
    // The texture is read back a band of rows at a time, and the rows go from the mapped
    // band straight to the encoder's strips, converted to 16 bits on the way.
    DL_TRY_ASSIGN(codec::PngWriter writer, codec::PngWriter::make(info, 0, context.thread_pool(), sink));
    DL_TRY(context.device().visit_texture_bands(
            texture.texture(), writer.band_rows(),
            [&](const gpu::CopyLayout& layout, std::uint32_t first_row, std::uint32_t row_count,
                std::span<const std::byte> padded) -> Result<void> {
                return write_png_band(writer, format, layout, first_row, row_count, padded);
            }));
    return std::move(writer).finish();
}

Task<Result<ByteBlocks>> Image::write_to_blocks(Context context) const {
    DL_CO_TRY(context.check_device(texture()->device_identity(), "an image"));
    if (const PngImage* png = as_png(); png && codec::png_can_embed(png->color_info())) {
        co_return encode_texture_as_png(context, *png->texture(), png->color_info());
    }
    // A JPEG image, or a PNG whose profile is not RGB (a grey or CMYK iCCP), is written as
    // its leaf recipe rendered: upright, in encoded RGB, so that the file's iCCP profile
    // always describes its RGBA pixels.
    const ImageRecipeRef root = image_recipe_root(std::make_shared<const ImageWrapped>(*this));
    co_return co_await render_to_png(root, context);
}

Result<ByteBlocks> Image::write_to_blocks_blocking(const Context& context) const {
    return block_on(write_to_blocks(context));
}

Task<Result<std::vector<std::uint8_t>>> Image::write_to_bytes(Context context) const {
    DL_CO_TRY_ASSIGN(ByteBlocks file, co_await write_to_blocks(context));
    co_return std::move(file).take();
}

Result<std::vector<std::uint8_t>> Image::write_to_bytes_blocking(const Context& context) const {
    return block_on(write_to_bytes(context));
}

}  // namespace dl
