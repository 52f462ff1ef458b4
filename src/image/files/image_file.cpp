#include "image/files/image_file.h"

#include "codec/jpeg.h"
#include "codec/png.h"
#include "image/gpu/texture_upload.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "kit/async.h"
#include "kit/error.h"

namespace dl {

// ---------------------------------------------------------------------------------------
// PNG

Result<PngImage> PngImage::new_from_bytes(const Context& context, std::span<const std::uint8_t> bytes) {
    codec::PngDecoder decoder(bytes);
    DL_TRY_ASSIGN(codec::DecodedPng png, decoder.decode());
    const codec::PngInfo& info = png.info;
    std::optional<std::span<const std::uint8_t>> palette, transparency;
    if (info.palette) palette = *info.palette;
    if (info.transparency) transparency = *info.transparency;
    DL_TRY_ASSIGN(TextureHandle texture, bytes_to_texture(context, png.pixels.span(), info.width, info.height,
                                                          info.color_type, info.bit_depth, palette, transparency));
    return PngImage(UniqueId::next(), info.color, std::make_shared<const TextureHandle>(std::move(texture)));
}

Result<PngImage> PngImage::new_from_file(const Context& context, const std::string& path) {
    DL_TRY_ASSIGN(std::vector<std::uint8_t> bytes, codec::read_file_bytes(path));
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
        return Error::JPEGDecodeFailed("icc_profile", "CMYK JPEG is missing an embedded ICC profile (width=" +
                                                          std::to_string(info.width) +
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
    if (bytes.size() < 8) return Error::InternalUnexpected("Image has less than 8 bytes");
    if (codec::has_png_signature(bytes)) {
        DL_TRY_ASSIGN(PngImage png, PngImage::new_from_bytes(context, bytes));
        return Image(std::move(png));
    }
    DL_TRY_ASSIGN(JPEGImage jpeg, JPEGImage::new_from_bytes(context, bytes));
    return Image(std::move(jpeg));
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

Result<std::vector<std::uint8_t>> encode_texture_as_png(const Context& context, const TextureHandle& texture,
                                                        const codec::PngColorInfo& color) {
    const std::uint32_t width = texture.width(), height = texture.height();
    DL_TRY_ASSIGN(std::vector<std::byte> texels, context.device().read_texture(texture.texture()));
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(texels.data()), texels.size());
    codec::PngWriteInfo info;
    info.width = width;
    info.height = height;
    info.color_type = codec::PngWriteColorType::RGBA;
    info.color = color;
    switch (texture.format()) {
        case WGPUTextureFormat_RGBA8Unorm:
            info.bit_depth = 8;
            return codec::encode_png(info, bytes);
        case WGPUTextureFormat_RGBA16Float:
            info.bit_depth = 16;
            return codec::encode_png(info, codec::rgba16_rows_from_halves(bytes, width, height, width * 8));
        case WGPUTextureFormat_RGBA32Float:
            info.bit_depth = 16;
            return codec::encode_png(info, codec::rgba16_rows_from_floats(bytes, width, height, width * 16));
        default: return Error::UnsupportedTextureFormat();
    }
}

Task<Result<std::vector<std::uint8_t>>> Image::write_to_bytes(Context context) const {
    if (const PngImage* png = as_png(); png && codec::png_can_embed(png->color_info())) {
        co_return encode_texture_as_png(context, *png->texture(), png->color_info());
    }
    // A JPEG image, or a PNG whose profile is not RGB (a grey or CMYK iCCP), is written as
    // its leaf recipe rendered: upright, in encoded RGB, so that the file's iCCP profile
    // always describes its RGBA pixels.
    const ImageRecipeRef root = image_recipe_root(std::make_shared<const ImageWrapped>(*this));
    DL_CO_TRY_ASSIGN(Image rendered, co_await render_to_image(root, context));
    const PngImage& png = *rendered.as_png();
    co_return encode_texture_as_png(context, *png.texture(), png.color_info());
}

Result<std::vector<std::uint8_t>> Image::write_to_bytes_blocking(const Context& context) const {
    return block_on(write_to_bytes(context));
}

}  // namespace dl
