#include "codec/pixel_expand.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "codec/half.h"

namespace dl::codec {

namespace {

// The largest upload the expansion allocates (four channels, padded rows).
constexpr uint64_t kMaxUploadBytes = uint64_t{1} << 32;

using Pixel = std::array<float, 4>;

std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The grey key of a tRNS chunk (two bytes or more), or the RGB key (six or more).
std::optional<uint16_t> grey_key(std::optional<std::span<const uint8_t>> t) {
    if (!t || t->size() < 2) return std::nullopt;
    return be16(t->data());
}
std::optional<std::array<uint16_t, 3>> rgb_key(std::optional<std::span<const uint8_t>> t) {
    if (!t || t->size() < 6) return std::nullopt;
    return std::array<uint16_t, 3>{be16(t->data()), be16(t->data() + 2), be16(t->data() + 4)};
}

// Rows of `row_bytes` for `height` rows must be present (a trailing partial row is
// ignored); fewer is an image shorter than its header.
Result<uint64_t> checked_rows(std::span<const uint8_t> data, uint64_t row_bytes, uint32_t height) {
    const auto need = mul(row_bytes, height);
    if (!need || *need > data.size()) return Error::PngCannotLoadData();
    return row_bytes;
}

// The layout of an upload of `format`, refused when larger than the expansion allows.
Result<UploadPlan> upload_layout(UploadFormat format, uint32_t width, uint32_t height) {
    const uint64_t channel_bytes = format == UploadFormat::RGBA8Unorm ? 1 : 2;
    const uint64_t row = padded_row_bytes(width, channel_bytes);
    const auto total = mul(row, height);
    if (!total || *total > kMaxUploadBytes || row > UINT32_MAX)
        return Error::BufferTooLarge(kMaxUploadBytes, total.value_or(UINT64_MAX));
    UploadPlan plan;
    plan.format = format;
    plan.width = width;
    plan.height = height;
    plan.bytes_per_row = static_cast<uint32_t>(row);
    return plan;
}

// A planned expansion written into zeroed memory of its own.
Result<UploadPixels> written(Result<UploadPlan> planned) {
    if (!planned.ok()) return planned.error();
    UploadPixels out;
    out.format = planned->format;
    out.width = planned->width;
    out.height = planned->height;
    out.bytes_per_row = planned->bytes_per_row;
    try {
        out.bytes.assign(static_cast<size_t>(planned->size()), 0);
    } catch (const std::bad_alloc&) {
        return Error::BufferTooLarge(kMaxUploadBytes, planned->size());
    }
    planned->write(out.bytes.data());
    return out;
}

uint8_t unorm8(float v) {
    const float c = std::min(1.0f, std::max(0.0f, v));  // NaN gives 0
    const float scaled = std::round(c * 255.0f);
    return static_cast<uint8_t>(std::min(255.0f, scaled));
}

// Samples the source at output texel (i, j) of a shrink, reading source pixels through
// `read(x, y)`; the positions and mixes in single precision as the upload defines them.
template <class Read>
Pixel shrink_sample(const Read& read, uint32_t i, uint32_t j, float scaled_w, float scaled_h, uint32_t width,
                    uint32_t height) {
    auto position = [](uint32_t k, float scaled, uint32_t size) {
        const float denominator = scaled - 1.0f;
        if (denominator == 0.0f) return 0.0f;
        float p = static_cast<float>(k) / denominator * static_cast<float>(size);
        p = std::isnan(p) ? 0.0f : std::max(0.0f, p);
        return std::min(static_cast<float>(size - 1), p);
    };
    const float x = position(i, scaled_w, width);
    const float y = position(j, scaled_h, height);
    const float x0f = std::floor(x), x1f = std::ceil(x), y0f = std::floor(y), y1f = std::ceil(y);
    const float fx = x - x0f, fy = y - y0f;
    const auto x0 = static_cast<uint32_t>(x0f), x1 = static_cast<uint32_t>(x1f);
    const auto y0 = static_cast<uint32_t>(y0f), y1 = static_cast<uint32_t>(y1f);
    auto mix = [](const Pixel& a, const Pixel& b, float f) {
        Pixel r;
        for (int c = 0; c < 4; ++c) {
            const float keep = a[c] * (1.0f - f);
            const float take = b[c] * f;
            r[c] = keep + take;
        }
        return r;
    };
    if (x0 == x1 && y0 == y1) return read(x0, y0);
    if (x0 == x1) return mix(read(x0, y0), read(x0, y1), fy);
    if (y0 == y1) return mix(read(x0, y0), read(x1, y0), fx);
    return mix(mix(read(x0, y0), read(x1, y0), fx), mix(read(x0, y1), read(x1, y1), fx), fy);
}

// The plan of an image shrunk under a texture limit: each output texel sampled from the
// source through `read(x, y)` and written by `store(texel, pixel)`, which returns the
// next texel.
template <class Read, class Store>
Result<UploadPlan> shrunk_plan(UploadFormat format, uint32_t width, uint32_t height, uint32_t max_dimension, Read read,
                               Store store) {
    const ShrunkSize size = shrunk_size(width, height, max_dimension);
    auto plan = upload_layout(format, size.width, size.height);
    if (!plan.ok()) return plan;
    const uint64_t stride = plan->bytes_per_row;
    plan->write = [=](uint8_t* out) {
        const float sw = size.scale * static_cast<float>(width), sh = size.scale * static_cast<float>(height);
        for (uint32_t j = 0; j < size.height; ++j) {
            uint8_t* dst = out + j * stride;
            for (uint32_t i = 0; i < size.width; ++i)
                dst = store(dst, shrink_sample(read, i, j, sw, sh, width, height));
        }
    };
    return plan;
}

}  // namespace

uint64_t padded_row_bytes(uint64_t width, uint64_t bytes_per_channel) {
    const uint64_t row = width * 4 * bytes_per_channel;
    return (row + 255) / 256 * 256;
}

ShrunkSize shrunk_size(uint32_t width, uint32_t height, uint32_t max_dimension) {
    const float d = static_cast<float>(max_dimension);
    const float s = std::min(d / static_cast<float>(width), d / static_cast<float>(height));
    auto side = [s](uint32_t n) {
        const float v = std::floor(s * static_cast<float>(n));
        return std::max<uint32_t>(1, static_cast<uint32_t>(v));
    };
    return {s, side(width), side(height)};
}

Result<UploadPlan> plan_rgba8(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                              std::optional<std::span<const uint8_t>> transparency,
                              std::optional<uint32_t> max_dimension) {
    uint64_t bpp = 0;
    switch (color_type) {
        case ColorType::Grayscale: bpp = 1; break;
        case ColorType::RGB: bpp = 3; break;
        case ColorType::GrayscaleAlpha: bpp = 2; break;
        case ColorType::RGBAlpha:
        case ColorType::CMYK: bpp = 4; break;
        case ColorType::Palette: return Error::UnsupportedColorFormat(std::string(color_type_name(color_type)));
    }
    auto checked = checked_rows(data, bpp * uint64_t{width}, height);
    if (!checked.ok()) return checked.error();
    const uint64_t row_bytes = *checked;
    const auto gkey = grey_key(transparency);
    const auto ckey = rgb_key(transparency);

    // One source pixel as four bytes.
    auto pixel_bytes = [color_type, gkey, ckey](const uint8_t* p) -> std::array<uint8_t, 4> {
        switch (color_type) {
            case ColorType::Grayscale: return {p[0], p[0], p[0], uint8_t(gkey && *gkey == p[0] ? 0 : 255)};
            case ColorType::RGB: {
                const bool keyed = ckey && (*ckey)[0] == p[0] && (*ckey)[1] == p[1] && (*ckey)[2] == p[2];
                return {p[0], p[1], p[2], uint8_t(keyed ? 0 : 255)};
            }
            case ColorType::GrayscaleAlpha: return {p[0], p[0], p[0], p[1]};
            default: return {p[0], p[1], p[2], p[3]};
        }
    };

    const bool shrink = max_dimension && (width > *max_dimension || height > *max_dimension);
    if (!shrink) {
        auto plan = upload_layout(UploadFormat::RGBA8Unorm, width, height);
        if (!plan.ok()) return plan;
        const uint64_t stride = plan->bytes_per_row;
        plan->write = [=](uint8_t* out) {
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* src = data.data() + y * row_bytes;
                uint8_t* dst = out + y * stride;
                if (color_type == ColorType::RGBAlpha || color_type == ColorType::CMYK) {
                    std::memcpy(dst, src, uint64_t{width} * 4);
                    continue;
                }
                for (uint32_t x = 0; x < width; ++x, src += bpp, dst += 4) {
                    const auto px = pixel_bytes(src);
                    std::memcpy(dst, px.data(), 4);
                }
            }
        };
        return plan;
    }

    return shrunk_plan(
            UploadFormat::RGBA8Unorm, width, height, *max_dimension,
            [=](uint32_t x, uint32_t y) -> Pixel {
                const auto b = pixel_bytes(data.data() + y * row_bytes + x * bpp);
                return {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, b[3] / 255.0f};
            },
            [](uint8_t* dst, const Pixel& p) {
                for (int c = 0; c < 4; ++c) dst[c] = unorm8(p[c]);
                return dst + 4;
            });
}

Result<UploadPixels> expand_rgba8(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                  std::optional<std::span<const uint8_t>> transparency,
                                  std::optional<uint32_t> max_dimension) {
    return written(plan_rgba8(data, width, height, color_type, transparency, max_dimension));
}

Result<UploadPlan> plan_rgbaf16(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                std::optional<std::span<const uint8_t>> transparency,
                                std::optional<uint32_t> max_dimension) {
    uint64_t bpp = 0;
    switch (color_type) {
        case ColorType::Grayscale: bpp = 2; break;
        case ColorType::RGB: bpp = 6; break;
        case ColorType::GrayscaleAlpha: bpp = 4; break;
        case ColorType::RGBAlpha:
        case ColorType::CMYK: bpp = 8; break;
        case ColorType::Palette: return Error::UnsupportedColorFormat(std::string(color_type_name(color_type)));
    }
    auto checked = checked_rows(data, bpp * uint64_t{width}, height);
    if (!checked.ok()) return checked.error();
    const uint64_t row_bytes = *checked;
    const auto gkey = grey_key(transparency);
    const auto ckey = rgb_key(transparency);

    // The half of every 16-bit value, computed once.
    static const std::array<uint16_t, 65536> kHalves = [] {
        std::array<uint16_t, 65536> t{};
        for (uint32_t v = 0; v < 65536; ++v) t[v] = half_from_double(static_cast<double>(v) / 65535.0);
        return t;
    }();

    // One source pixel as four 16-bit samples and whether its alpha is a key's.
    auto samples = [color_type, gkey, ckey](const uint8_t* p) -> std::array<uint16_t, 4> {
        switch (color_type) {
            case ColorType::Grayscale: {
                const uint16_t g = be16(p);
                return {g, g, g, uint16_t(gkey && *gkey == g ? 0 : 65535)};
            }
            case ColorType::RGB: {
                const uint16_t r = be16(p), g = be16(p + 2), b = be16(p + 4);
                const bool keyed = ckey && (*ckey)[0] == r && (*ckey)[1] == g && (*ckey)[2] == b;
                return {r, g, b, uint16_t(keyed ? 0 : 65535)};
            }
            case ColorType::GrayscaleAlpha: {
                const uint16_t g = be16(p);
                return {g, g, g, be16(p + 2)};
            }
            default: return {be16(p), be16(p + 2), be16(p + 4), be16(p + 6)};
        }
    };

    const bool shrink = max_dimension && (width > *max_dimension || height > *max_dimension);
    if (!shrink) {
        auto plan = upload_layout(UploadFormat::RGBA16Float, width, height);
        if (!plan.ok()) return plan;
        const uint64_t stride = plan->bytes_per_row;
        plan->write = [=](uint8_t* out) {
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* src = data.data() + y * row_bytes;
                uint8_t* dst = out + y * stride;
                for (uint32_t x = 0; x < width; ++x, src += bpp) {
                    const auto s = samples(src);
                    for (int c = 0; c < 4; ++c, dst += 2) {
                        // Keyed alpha is exactly 0.0 or 1.0; the table gives the same halves.
                        const uint16_t h = kHalves[s[c]];
                        dst[0] = static_cast<uint8_t>(h & 0xFF);
                        dst[1] = static_cast<uint8_t>(h >> 8);
                    }
                }
            }
        };
        return plan;
    }

    return shrunk_plan(
            UploadFormat::RGBA16Float, width, height, *max_dimension,
            [=](uint32_t x, uint32_t y) -> Pixel {
                const auto s = samples(data.data() + y * row_bytes + x * bpp);
                return {s[0] / 65535.0f, s[1] / 65535.0f, s[2] / 65535.0f, s[3] / 65535.0f};
            },
            [](uint8_t* dst, const Pixel& p) {
                for (int c = 0; c < 4; ++c, dst += 2) {
                    const float v = std::isnan(p[c]) ? 0.0f : std::min(1.0f, std::max(0.0f, p[c]));
                    const uint16_t h = half_from_float(v);
                    dst[0] = static_cast<uint8_t>(h & 0xFF);
                    dst[1] = static_cast<uint8_t>(h >> 8);
                }
                return dst;
            });
}

Result<UploadPixels> expand_rgbaf16(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                    ColorType color_type, std::optional<std::span<const uint8_t>> transparency,
                                    std::optional<uint32_t> max_dimension) {
    return written(plan_rgbaf16(data, width, height, color_type, transparency, max_dimension));
}

Result<UploadPlan> plan_png_pixels(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                   uint8_t bit_depth, std::optional<std::span<const uint8_t>> palette,
                                   std::optional<std::span<const uint8_t>> transparency,
                                   std::optional<uint32_t> max_dimension) {
    const bool sub_byte = bit_depth == 1 || bit_depth == 2 || bit_depth == 4;
    if (color_type == ColorType::Grayscale) {
        if (bit_depth == 8) return plan_rgba8(data, width, height, color_type, transparency, max_dimension);
        if (bit_depth == 16) return plan_rgbaf16(data, width, height, color_type, transparency, max_dimension);
        if (!sub_byte) return Error::UnexpectedBitDepth(bit_depth);
    } else if (color_type == ColorType::Palette) {
        if (!sub_byte && bit_depth != 8) return Error::UnexpectedBitDepth(bit_depth);
        if (!palette) return Error::UnsupportedColorFormat("Indexed PNG is missing its palette (PLTE)");
    } else {
        if (bit_depth == 8) return plan_rgba8(data, width, height, color_type, transparency, max_dimension);
        if (bit_depth == 16) return plan_rgbaf16(data, width, height, color_type, transparency, max_dimension);
        return Error::UnexpectedBitDepth(bit_depth);
    }

    // Grey of 1, 2 or 4 bits, or palette indices of 1, 2, 4 or 8 bits, to RGBA bytes.
    const uint64_t row_bytes = (uint64_t{width} * bit_depth + 7) / 8;
    auto rows = checked_rows(data, row_bytes, height);
    if (!rows.ok()) return rows.error();
    const auto rgba_bytes = mul(uint64_t{width} * 4, height);
    if (!rgba_bytes || *rgba_bytes > kMaxUploadBytes)
        return Error::BufferTooLarge(kMaxUploadBytes, rgba_bytes.value_or(UINT64_MAX));
    auto held = std::make_shared<std::vector<uint8_t>>();
    std::vector<uint8_t>& rgba = *held;
    try {
        rgba.resize(static_cast<size_t>(*rgba_bytes));
    } catch (const std::bad_alloc&) {
        return Error::BufferTooLarge(kMaxUploadBytes, *rgba_bytes);
    }
    const unsigned per_byte = 8u / bit_depth;
    const unsigned mask = (1u << bit_depth) - 1u;
    const auto key = grey_key(transparency);
    // The four bytes of every possible sample value.
    std::array<std::array<uint8_t, 4>, 256> table{};
    for (unsigned v = 0; v <= mask; ++v) {
        if (color_type == ColorType::Grayscale) {
            const auto grey = static_cast<uint8_t>(v * 255u / mask);
            table[v] = {grey, grey, grey, uint8_t(key && *key == v ? 0 : 255)};
        } else {
            auto entry = [&](uint64_t at) -> uint8_t { return at < palette->size() ? (*palette)[at] : 0; };
            const uint8_t alpha = transparency ? (transparency->size() > v ? (*transparency)[v] : 255) : 255;
            table[v] = {entry(3ull * v), entry(3ull * v + 1), entry(3ull * v + 2), alpha};
        }
    }
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = data.data() + y * row_bytes;
        uint8_t* dst = rgba.data() + uint64_t{y} * width * 4;
        for (uint32_t x = 0; x < width; ++x, dst += 4) {
            const unsigned shift = (8u - bit_depth) - (x % per_byte) * bit_depth;
            const unsigned v = (src[x / per_byte] >> shift) & mask;
            std::memcpy(dst, table[v].data(), 4);
        }
    }
    auto plan = plan_rgba8(rgba, width, height, ColorType::RGBAlpha, std::nullopt, max_dimension);
    if (!plan.ok()) return plan;
    // The writer keeps the RGBA bytes it reads alive.
    plan->write = [held, write = std::move(plan->write)](uint8_t* out) { write(out); };
    return plan;
}

Result<UploadPixels> expand_png_pixels(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                       ColorType color_type, uint8_t bit_depth,
                                       std::optional<std::span<const uint8_t>> palette,
                                       std::optional<std::span<const uint8_t>> transparency,
                                       std::optional<uint32_t> max_dimension) {
    return written(plan_png_pixels(data, width, height, color_type, bit_depth, palette, transparency, max_dimension));
}

}  // namespace dl::codec
