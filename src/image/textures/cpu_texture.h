#pragma once
// Pixels brought from the GPU to the CPU: a CPUTexture is a grid of pixels in one of
// seven formats with an identity of its own. `from_gpu` reads the first layer of a
// texture back (rgba8unorm, rgba32float or rgba16float); `readback_ready` converts a
// texture the backend cannot copy into a buffer (rgba16float on OpenGL) first.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "image/textures/pixel.h"
#include "image/textures/tiled_texture.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "kit/unique_id.h"
#include "linalg/tuple.h"

namespace dl {

// The formats, in variant order.
enum class CPUTextureFormat : std::uint8_t { R8 = 0, RGBU8, RGBU16, RGBAU8, RGBAU16, RGBAF16, RGBAF32 };

// Rows of pixels, top row first, left pixel first, stored one row after another.
template <class P>
struct PixelRows {
    using Pixel = P;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<P> pixels;  // width * height

    std::span<const P> row(std::uint32_t y) const {
        return std::span<const P>(pixels).subspan(std::size_t(y) * width, width);
    }
    const P& at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};

// Rows of pixels read in place: `height` rows of `width` pixels, row y starting `stride`
// pixels after the first. It borrows what it points into.
template <class P>
struct PixelRowsView {
    using Pixel = P;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    const P* data = nullptr;

    const P* row(std::uint32_t y) const { return data + std::size_t(y) * stride; }
};

// The pixels of a texture in one of the seven formats, borrowed (variant order as
// `CPUTexture::Pixels`).
using CPUPixelsView = std::variant<PixelRowsView<PixelR8>, PixelRowsView<PixelRGBU8>, PixelRowsView<PixelRGBU16>,
                                   PixelRowsView<PixelRGBAU8>, PixelRowsView<PixelRGBAU16>, PixelRowsView<PixelRGBAF16>,
                                   PixelRowsView<PixelRGBAF32>>;

// A texture read back from the GPU keeps its pixels where the readback put them: in the
// readback's staging buffer, mapped, until the last copy of the texture goes (then the
// buffer is unmapped and kept for later readbacks). `view`, `rgba`, `to_bytes` and
// `transform_pixels` read them there; `pixels` copies them into rows once, when first
// asked.
class CPUTexture {
public:
    using Pixels =
            std::variant<PixelRows<PixelR8>, PixelRows<PixelRGBU8>, PixelRows<PixelRGBU16>, PixelRows<PixelRGBAU8>,
                         PixelRows<PixelRGBAU16>, PixelRows<PixelRGBAF16>, PixelRows<PixelRGBAF32>>;

    // A texture of these pixels with a fresh id.
    explicit CPUTexture(Pixels pixels) : pixels_(std::move(pixels)), id_(UniqueId::next()) {}

    // Reads the whole first layer of `texture` back; the texture is not changed. Blocks
    // the thread on a device poll until the copy has completed.
    static Task<Result<CPUTexture>> from_gpu(Context context, SharedTexture texture);
    static Result<CPUTexture> read_from_gpu(const Context& context, const TextureHandle& texture);

    // The pixels as rows (of a read-back texture: copied out of the staging buffer on
    // the first call, from any thread).
    const Pixels& pixels() const;
    // The pixels, borrowed from this texture.
    CPUPixelsView view() const noexcept {
        if (mapping_) return mapped_view_;
        return std::visit(
                [](const auto& rows) -> CPUPixelsView {
                    using P = typename std::decay_t<decltype(rows)>::Pixel;
                    return PixelRowsView<P>{rows.width, rows.height, rows.width, rows.pixels.data()};
                },
                pixels_);
    }

    // Reads the first layer of `texture` back as `read_from_gpu` does, but lends the
    // mapped rows to `visit` instead of copying them out: the view is valid only during
    // the call.
    static Result<void> visit_from_gpu(const Context& context, const TextureHandle& texture,
                                       const std::function<void(const CPUPixelsView&)>& visit);
    UniqueId id() const noexcept { return id_; }
    CPUTextureFormat format() const noexcept {
        return static_cast<CPUTextureFormat>(mapping_ ? mapped_view_.index() : pixels_.index());
    }
    std::uint32_t width() const noexcept {
        return std::visit([](const auto& rows) { return rows.width; }, view());
    }
    std::uint32_t height() const noexcept {
        return std::visit([](const auto& rows) { return rows.height; }, view());
    }
    // The pixel at column x of row y as normalised RGBA (inside the texture).
    std::array<float, 4> rgba(Point2i point) const {
        if (mapping_) {
            return std::visit([&](const auto& rows) { return rows.row(point.y)[point.x].rgba(); }, mapped_view_);
        }
        return std::visit([&](const auto& rows) { return rows.at(point.x, point.y).rgba(); }, pixels_);
    }
    // Every pixel's `write_bytes`, row by row.
    std::vector<std::uint8_t> to_bytes() const;

    // A texture of pixel type `Target` of the same size: each pixel is
    // `convert(r, g, b, a)` of this texture's `rgba`. It gets a fresh id.
    template <class Target, class Convert>
    CPUTexture transform_pixels(Convert&& convert) const {
        PixelRows<Target> out;
        out.width = width();
        out.height = height();
        out.pixels.reserve(std::size_t(out.width) * out.height);
        std::visit(
                [&](const auto& rows) {
                    for (std::uint32_t y = 0; y < rows.height; ++y) {
                        const auto* row = rows.row(y);
                        for (std::uint32_t x = 0; x < rows.width; ++x) {
                            const std::array<float, 4> c = row[x].rgba();
                            out.pixels.push_back(convert(c[0], c[1], c[2], c[3]));
                        }
                    }
                },
                view());
        return CPUTexture(Pixels(std::move(out)));
    }

private:
    // A readback's staging buffer, mapped while the texture's copies hold it.
    struct Mapping;
    static Result<std::shared_ptr<Mapping>> map_readback(const Context& context, const TextureHandle& texture);
    CPUTexture(std::shared_ptr<const Mapping> mapping, CPUPixelsView view)
        : mapping_(std::move(mapping)), mapped_view_(view), id_(UniqueId::next()) {}

    Pixels pixels_;                           // without a mapping
    std::shared_ptr<const Mapping> mapping_;  // with one: the pixels are in it
    CPUPixelsView mapped_view_;               // its rows
    UniqueId id_;
};

// The CPU format a GPU format reads back as: rgba8unorm RGBAU8, rgba32float RGBAF32,
// rgba16float RGBAF16; any other format UnsupportedTextureFormat.
Result<CPUTextureFormat> readback_pixel_format(WGPUTextureFormat format);

// The buffer rows of a readback: bytes per row as the texture has them, padded to a
// multiple of 256, and the buffer size (padded row x height); BufferTooLarge above
// `max_buffer_size`.
struct ReadbackLayout {
    std::uint64_t unpadded_bytes_per_row = 0;
    std::uint64_t padded_bytes_per_row = 0;
    std::uint64_t buffer_size = 0;
};
Result<ReadbackLayout> readback_layout(std::uint32_t bytes_per_pixel, std::uint32_t width, std::uint32_t height,
                                       std::uint64_t max_buffer_size);

// A copy of `texture` to read back instead, when the backend cannot copy its format
// into a buffer: rgba16float textures on OpenGL; none otherwise.
Result<std::optional<SharedTexture>> readback_ready(const Context& context, const TextureHandle& texture,
                                                    CPUTextureFormat pixel_format);
// The conversion itself: the first layer of `texture` drawn texel for texel into a new
// rgba32float render texture of its size (pipeline "readback_convert_rgba32float"),
// submitted at once.
Result<SharedTexture> convert_for_readback(const Context& context, const TextureHandle& texture);

}  // namespace dl
