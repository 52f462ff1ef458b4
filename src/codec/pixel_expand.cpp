/*
 * Turns decoded rows of grey, grey with alpha, RGB, RGBA or palette samples into four-channel
 * texels for a texture upload, as 8-bit values or, for 16-bit sources, as half floats.
 * with_kernels chooses a row expander, a pixel reader and a texel store for the source layout and
 * hands them to a visitor. plan_kernels makes a deferred plan of them, through shrunk_plan when a
 * side exceeds the limit, while png_row_expansion hands out the row expander alone. A plan keeps a
 * pointer to the source samples, so these must outlive its last write; the expand functions run
 * their plan at once and return bytes of their own.
 */
#include "codec/pixel_expand.h"

#include <algorithm>
#include <array>
#include <bit>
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

// The product, or none when it does not fit in 64 bits, so that a wrapped size cannot pass a later
// comparison with a limit.
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Reads the high byte first, the order of 16-bit PNG samples and tRNS keys: bytes 01 02 give 258
// on any host.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The grey key of a tRNS chunk (two bytes or more), or the RGB key (six or more).
std::optional<uint16_t> grey_key(std::optional<std::span<const uint8_t>> t) {
    // A chunk too short for a key counts as no key rather than as an error. The key keeps its 16
    // bits at lower depths too, so with 8-bit samples a key of 0x0105 (261) matches nothing, not
    // the sample 5.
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
    // A product that overflows is reported like missing data, since no span could hold that many
    // bytes. Passing this check is what lets the kernels read rows without bounds checks of their
    // own.
    if (!need || *need > data.size()) return Error::PngCannotLoadData();
    return row_bytes;
}

// The layout of an upload of `format`, refused when larger than the expansion allows.
Result<UploadPlan> upload_layout(UploadFormat format, uint32_t width, uint32_t height) {
    const uint64_t channel_bytes = format == UploadFormat::RGBA8Unorm ? 1 : 2;
    const uint64_t row = padded_row_bytes(width, channel_bytes);
    const auto total = mul(row, height);
    // The row is tested apart from the total because the plan stores it in 32 bits. An RGBA8 image
    // 2^30 wide and 1 high has a row of 2^32 bytes: its total equals the limit and passes, but the
    // cast below would turn the row into 0. A total that overflowed is reported as UINT64_MAX.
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
        // The row writers fill texels only, so the zeroes assigned here are what the padding at
        // the end of each row holds.
        out.bytes.assign(static_cast<size_t>(planned->size()), 0);
    } catch (const std::bad_alloc&) {
        return Error::BufferTooLarge(kMaxUploadBytes, planned->size());
    }
    planned->write(out.bytes.data());
    return out;
}

uint8_t unorm8(float v) {
    // The order of the arguments matters: std::max returns its first argument when the comparison
    // is false, as it is with NaN. With v first, NaN would pass through to the integer cast.
    const float c = std::min(1.0f, std::max(0.0f, v));  // NaN gives 0
    // Rounding to nearest brings an unmixed byte back unchanged after its division by 255 in the
    // readers, where truncation could lose one. A value of 0.5 scales to 127.5 and gives 128.
    const float scaled = std::round(c * 255.0f);
    return static_cast<uint8_t>(std::min(255.0f, scaled));
}

// A sample position of a shrink: the two source pixels it mixes and the weight of the
// second. Positions past the last pixel are clamped to it, compared in double precision
// so that a side above 2^24 (where size - 1 has no float of its own) stays inside.
struct Position {
    // lo and hi are equal when the position falls on a whole pixel or was clamped; fraction is
    // then 0.
    uint32_t lo, hi;
    float fraction;
};
// Maps output index k to k / (scaled - 1) * size, where scaled is the side before it is floored.
// With size 8 and scaled 4, k = 1 gives 2.67, mixing pixels 2 and 3 with weight 0.67 on the
// second, and k = 3 gives 8, which is clamped to pixel 7.
Position shrink_position(uint32_t k, float scaled, uint32_t size) {
    const float denominator = scaled - 1.0f;
    // A side scaled to exactly 1 has the single index 0, and 0 / 0 would be NaN; it samples the
    // first pixel.
    if (denominator == 0.0f) return {0, 0, 0.0f};
    float p = static_cast<float>(k) / denominator * static_cast<float>(size);
    // A side scaled below 1 makes the denominator negative, but shrunk_size then gives one texel,
    // so k is 0 and the position comes out as zero.
    p = std::isnan(p) ? 0.0f : std::max(0.0f, p);
    // Below this bound the ceiling of p is at most size - 1, so hi needs no clamp of its own.
    if (static_cast<double>(p) >= static_cast<double>(size - 1)) return {size - 1, size - 1, 0.0f};
    const float lo = std::floor(p);
    return {static_cast<uint32_t>(lo), static_cast<uint32_t>(std::ceil(p)), p - lo};
}

// Samples the source at output texel (i, j) of a shrink, reading source pixels through
// `read(x, y)`; the positions and mixes in single precision as the upload defines them.
template <class Read>
Pixel shrink_sample(const Read& read, const Position& px, const Position& py) {
    // Mixes the four channels independently, alpha like the others, giving b the weight f and a
    // the rest.
    auto mix = [](const Pixel& a, const Pixel& b, float f) {
        Pixel r;
        for (int c = 0; c < 4; ++c) {
            const float keep = a[c] * (1.0f - f);
            const float take = b[c] * f;
            r[c] = keep + take;
        }
        return r;
    };
    const uint32_t x0 = px.lo, x1 = px.hi, y0 = py.lo, y1 = py.hi;
    const float fx = px.fraction, fy = py.fraction;
    // Equal indices on an axis need no mix there, so a texel costs one, two or four source reads.
    // When both axes mix, the two horizontal mixes come first and the vertical one joins them.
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
    // Captures by value, since the function is kept in the plan and runs after this call has
    // returned. One call writes the rows from first to first + rows - 1 and relies on no earlier
    // call, so bands can be written in any order.
    plan->write_rows = [=](uint32_t first, uint32_t rows, uint8_t* out) {
        // These are the sides before flooring, and the positions depend on that. A height of 300
        // at scale 0.256 gives sh of about 76.8 but 76 rows, and row 75 samples near 296.8; the
        // floored 76 would give 300 and clamp it to the last row.
        const float sw = size.scale * static_cast<float>(width), sh = size.scale * static_cast<float>(height);
        // The horizontal positions are the same on every row.
        std::vector<Position> xs(size.width);
        for (uint32_t i = 0; i < size.width; ++i) xs[i] = shrink_position(i, sw, width);
        for (uint32_t j = first; j < first + rows; ++j) {
            const Position py = shrink_position(j, sh, height);
            // out is the start of the band, not of the image, so the output row counts from first
            // while the source position uses j itself.
            uint8_t* dst = out + uint64_t{j - first} * stride;
            for (uint32_t i = 0; i < size.width; ++i) dst = store(dst, shrink_sample(read, xs[i], py));
        }
    };
    return plan;
}

uint8_t* store_rgba8(uint8_t* dst, const Pixel& p) {
    for (int c = 0; c < 4; ++c) dst[c] = unorm8(p[c]);
    return dst + 4;
}

// Rows of 8-bit samples as RGBA8: RGB and grey opaque, grey with alpha.
void expand_opaque_rgb8(const uint8_t* __restrict src, uint8_t* __restrict dst, uint32_t width) {
    // Without this return, width - 1 below would wrap to 4294967295 and the last pixel would be
    // read and written far outside the row.
    if (width == 0) return;
    // Four bytes read from each pixel on (the first of the next one overwritten by the
    // alpha), but for the last pixel, whose fourth byte may lie past the row.
    for (uint32_t x = 0; x + 1 < width; ++x) {
        uint32_t v;
        std::memcpy(&v, src + 3 * uint64_t{x}, 4);
        // The borrowed fourth byte sits where the alpha belongs, and the OR sets all its bits
        // whatever it held. On a little-endian host the bytes 10 20 30 40 load as 0x40302010,
        // become 0xFF302010 and are stored as 10 20 30 FF.
        if constexpr (std::endian::native == std::endian::little)
            v |= 0xFF000000u;
        else
            v |= 0xFFu;
        std::memcpy(dst + 4 * uint64_t{x}, &v, 4);
    }
    const uint64_t last = width - 1;
    dst[4 * last] = src[3 * last];
    dst[4 * last + 1] = src[3 * last + 1];
    dst[4 * last + 2] = src[3 * last + 2];
    dst[4 * last + 3] = 255;
}

void expand_opaque_grey8(const uint8_t* __restrict src, uint8_t* __restrict dst, uint32_t width) {
    // The index 4 * x is 32-bit arithmetic. It does not wrap because upload_layout refuses rows
    // longer than UINT32_MAX bytes before a row expander is handed out; the grey with alpha loop
    // below relies on the same check.
    for (uint32_t x = 0; x < width; ++x) {
        dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = src[x];
        dst[4 * x + 3] = 255;
    }
}

void expand_grey_alpha8(const uint8_t* __restrict src, uint8_t* __restrict dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = src[2 * x];
        dst[4 * x + 3] = src[2 * x + 1];
    }
}

uint8_t* store_halves(uint8_t* dst, const Pixel& p) {
    for (int c = 0; c < 4; ++c, dst += 2) {
        // Clamps to 0 to 1 as unorm8 does, so both texture formats hold the same range.
        const float v = std::isnan(p[c]) ? 0.0f : std::min(1.0f, std::max(0.0f, p[c]));
        const uint16_t h = half_from_float(v);
        // Writes the low byte first whatever the host's order: 1.0 is the half 0x3C00 and is
        // stored as 00 3C. The texel takes 8 bytes, and the returned pointer is just past them.
        dst[0] = static_cast<uint8_t>(h & 0xFF);
        dst[1] = static_cast<uint8_t>(h >> 8);
    }
    return dst;
}

// How pixels of one source layout become texels: `expand_row(source_row, out)` writes a
// whole row, `read(source_row, x)` one pixel for a shrink, `store` one shrunk texel.
// `visit` gets the texture format, the source row bytes and the three.
template <class Visit>
auto with_kernels(uint32_t width, ColorType color_type, uint8_t bit_depth,
                  std::optional<std::span<const uint8_t>> palette, std::optional<std::span<const uint8_t>> transparency,
                  Visit&& visit) {
    const bool sub_byte = bit_depth == 1 || bit_depth == 2 || bit_depth == 4;
    // This branch relies on its callers' checks. A palette image must bring its palette, which is
    // dereferenced below, and must not have a depth of 16, which would make per_byte zero and the
    // sample lookup divide by it. Depths under 8 arrive here only with grey or palette colour.
    if (color_type == ColorType::Palette || sub_byte) {
        // Grey of 1, 2 or 4 bits, or palette indices of 1, 2, 4 or 8 bits, through a table
        // of the four bytes of every possible sample value.
        const unsigned depth = bit_depth;
        const unsigned per_byte = 8u / depth;
        const unsigned mask = (1u << depth) - 1u;
        const auto key = grey_key(transparency);
        // The row expander and the pixel reader each take a copy of this table, so neither refers
        // to the palette or tRNS spans once it is built. Entries above mask stay zero and are not
        // reached, because sample masks its result.
        std::array<std::array<uint8_t, 4>, 256> table{};
        for (unsigned v = 0; v <= mask; ++v) {
            if (color_type == ColorType::Grayscale) {
                // Exact for the grey depths that come here, as 255 is a multiple of 1, 3 and 15:
                // the 2-bit sample 2 becomes 170.
                const auto grey = static_cast<uint8_t>(v * 255u / mask);
                // The key is compared with the raw sample, before scaling. At 2 bits a key of 2
                // hides sample 2, and a key of 170 hides nothing.
                table[v] = {grey, grey, grey, uint8_t(key && *key == v ? 0 : 255)};
            } else {
                // An index past the end of the palette gives zero channels instead of a read
                // outside it. With 10 colours (30 bytes), index 12 becomes black.
                auto entry = [&](uint64_t at) -> uint8_t { return at < palette->size() ? (*palette)[at] : 0; };
                // tRNS may list fewer alphas than there are colours; indices after its end are
                // opaque.
                const uint8_t alpha = transparency ? (transparency->size() > v ? (*transparency)[v] : 255) : 255;
                table[v] = {entry(3ull * v), entry(3ull * v + 1), entry(3ull * v + 2), alpha};
            }
        }
        auto sample = [=](const uint8_t* row, uint32_t x) {
            // The leftmost pixel lies in the highest bits of a byte. At 2 bits, pixel 5 is in byte
            // 1 with a shift of 6 - 1 * 2 = 4; at 8 bits the shift is 0.
            const unsigned shift = (8u - depth) - (x % per_byte) * depth;
            return (row[x / per_byte] >> shift) & mask;
        };
        // Each row starts on a whole byte, so the bits are rounded up: 10 pixels of 1 bit take 2
        // bytes.
        const uint64_t row_bytes = (uint64_t{width} * depth + 7) / 8;
        return visit(
                UploadFormat::RGBA8Unorm, row_bytes,
                [=](const uint8_t* src, uint8_t* dst) {
                    for (uint32_t x = 0; x < width; ++x, dst += 4) std::memcpy(dst, table[sample(src, x)].data(), 4);
                },
                [=](const uint8_t* row, uint32_t x) -> Pixel {
                    // A shrink mixes the looked-up colours, not the indices, whose averages would
                    // name unrelated palette entries.
                    const auto& b = table[sample(row, x)];
                    return {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, b[3] / 255.0f};
                },
                store_rgba8);
    }
    if (bit_depth == 8) {
        uint64_t bpp = 0;
        switch (color_type) {
            case ColorType::Grayscale: bpp = 1; break;
            case ColorType::RGB: bpp = 3; break;
            case ColorType::GrayscaleAlpha: bpp = 2; break;
            // Palette images have taken the table branch, so what remains here is RGBA.
            default: bpp = 4; break;
        }
        // Both keys are parsed whatever the colour type, but pixel_bytes and keyed below consult
        // the grey key for grey alone and the colour key for RGB alone.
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
        // Whole rows in a loop of their layout, with no choice made per pixel; a
        // transparent colour key takes the general path.
        const bool keyed = (color_type == ColorType::Grayscale && gkey) || (color_type == ColorType::RGB && ckey);
        return visit(
                UploadFormat::RGBA8Unorm, bpp * width,
                [=](const uint8_t* src, uint8_t* dst) {
                    if (keyed) {
                        for (uint32_t x = 0; x < width; ++x, src += bpp, dst += 4) {
                            const auto px = pixel_bytes(src);
                            std::memcpy(dst, px.data(), 4);
                        }
                        return;
                    }
                    switch (bpp) {
                        // The source already has the texel layout, so the row is copied whole.
                        case 4: std::memcpy(dst, src, uint64_t{width} * 4); return;
                        case 3: expand_opaque_rgb8(src, dst, width); return;
                        case 2: expand_grey_alpha8(src, dst, width); return;
                        default: expand_opaque_grey8(src, dst, width); return;
                    }
                },
                [=](const uint8_t* row, uint32_t x) -> Pixel {
                    // bpp is 64 bits wide, so the offset is computed in 64 bits and does not wrap
                    // on a wide row.
                    const auto b = pixel_bytes(row + x * bpp);
                    return {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, b[3] / 255.0f};
                },
                store_rgba8);
    }
    // 16 bits.
    uint64_t bpp = 0;
    switch (color_type) {
        case ColorType::Grayscale: bpp = 2; break;
        case ColorType::RGB: bpp = 6; break;
        case ColorType::GrayscaleAlpha: bpp = 4; break;
        default: bpp = 8; break;
    }
    const auto gkey = grey_key(transparency);
    const auto ckey = rgb_key(transparency);

    // The half of every 16-bit value, computed once.
    static const std::array<uint16_t, 65536> kHalves = [] {
        std::array<uint16_t, 65536> t{};
        // Divides in double so that the quotient is rounded to half directly, without a rounding
        // to float in between. 0 gives 0.0 and 65535 gives exactly 1.0. The table is filled on the
        // first 16-bit image, and being static it is used by the lambdas below without being
        // captured.
        for (uint32_t v = 0; v < 65536; ++v) t[v] = half_from_double(static_cast<double>(v) / 65535.0);
        return t;
    }();

    // One source pixel as four 16-bit samples, keyed alpha applied.
    auto samples = [color_type, gkey, ckey](const uint8_t* p) -> std::array<uint16_t, 4> {
        switch (color_type) {
            case ColorType::Grayscale: {
                const uint16_t g = be16(p);
                return {g, g, g, uint16_t(gkey && *gkey == g ? 0 : 65535)};
            }
            case ColorType::RGB: {
                const uint16_t r = be16(p), g = be16(p + 2), b = be16(p + 4);
                // All three channels must match in full 16 bits; a pixel that differs from the key
                // in one low bit stays opaque.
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
    return visit(
            UploadFormat::RGBA16Float, bpp * width,
            [=](const uint8_t* src, uint8_t* dst) {
                for (uint32_t x = 0; x < width; ++x, src += bpp) {
                    const auto s = samples(src);
                    for (int c = 0; c < 4; ++c, dst += 2) {
                        // Keyed alpha is exactly 0.0 or 1.0; the table gives the same halves.
                        const uint16_t h = kHalves[s[c]];
                        dst[0] = static_cast<uint8_t>(h & 0xFF);
                        dst[1] = static_cast<uint8_t>(h >> 8);
                    }
                }
            },
            [=](const uint8_t* row, uint32_t x) -> Pixel {
                // A shrink needs floats to mix, so it divides here and leaves the conversion to
                // half to store_halves instead of using the table.
                const auto s = samples(row + x * bpp);
                return {s[0] / 65535.0f, s[1] / 65535.0f, s[2] / 65535.0f, s[3] / 65535.0f};
            },
            store_halves);
}

bool needs_shrink(uint32_t width, uint32_t height, std::optional<uint32_t> max_dimension) {
    // A side equal to the limit is not shrunk, and without a limit nothing is.
    return max_dimension && (width > *max_dimension || height > *max_dimension);
}

// The plan of a source in memory with the kernels of its layout.
Result<UploadPlan> plan_kernels(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                uint8_t bit_depth, std::optional<std::span<const uint8_t>> palette,
                                std::optional<std::span<const uint8_t>> transparency,
                                std::optional<uint32_t> max_dimension) {
    return with_kernels(
            width, color_type, bit_depth, palette, transparency,
            [&](UploadFormat format, uint64_t source_row_bytes, auto expand_row, auto read,
                auto store) -> Result<UploadPlan> {
                // Checked before either path, since the row expander reads every row and a shrink
                // may sample down to the last one.
                auto checked = checked_rows(data, source_row_bytes, height);
                if (!checked.ok()) return checked.error();
                const uint8_t* base = data.data();
                if (!needs_shrink(width, height, max_dimension)) {
                    auto plan = upload_layout(format, width, height);
                    if (!plan.ok()) return plan;
                    const uint64_t stride = plan->bytes_per_row;
                    plan->write_rows = [=](uint32_t first, uint32_t rows, uint8_t* out) {
                        // y counts within the band: it selects source row first + y but output row
                        // y, as out points at the band's first row.
                        for (uint32_t y = 0; y < rows; ++y)
                            expand_row(base + uint64_t{first + y} * source_row_bytes, out + uint64_t{y} * stride);
                    };
                    return plan;
                }
                return shrunk_plan(
                        format, width, height, *max_dimension,
                        [=](uint32_t x, uint32_t y) { return read(base + uint64_t{y} * source_row_bytes, x); }, store);
            });
}

// The bit depth and palette checks of a PNG header.
Result<void> check_png_layout(ColorType color_type, uint8_t bit_depth,
                              std::optional<std::span<const uint8_t>> palette) {
    // Depths below 8 bits are accepted for grey and palette only. Passing these checks is what
    // with_kernels needs before it divides by the depth or dereferences the palette.
    const bool sub_byte = bit_depth == 1 || bit_depth == 2 || bit_depth == 4;
    if (color_type == ColorType::Grayscale) {
        if (bit_depth != 8 && bit_depth != 16 && !sub_byte) return Error::UnexpectedBitDepth(bit_depth);
    } else if (color_type == ColorType::Palette) {
        if (!sub_byte && bit_depth != 8) return Error::UnexpectedBitDepth(bit_depth);
        if (!palette) return Error::UnsupportedColorFormat("Indexed PNG is missing its palette (PLTE)");
    } else if (bit_depth != 8 && bit_depth != 16) {
        return Error::UnexpectedBitDepth(bit_depth);
    }
    return {};
}

// Unpaletted samples of one bit depth: 8 bits to RGBA8Unorm, 16 bits to RGBA16Float.
template <uint8_t BitDepth>
Result<UploadPlan> plan_samples(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                std::optional<std::span<const uint8_t>> transparency,
                                std::optional<uint32_t> max_dimension) {
    static_assert(BitDepth == 8 || BitDepth == 16);
    // Samples here come without a palette, and the table branch of with_kernels would dereference
    // the missing one, so indexed colour is refused first.
    if (color_type == ColorType::Palette)
        return Error::UnsupportedColorFormat(std::string(color_type_name(color_type)));
    return plan_kernels(data, width, height, color_type, BitDepth, std::nullopt, transparency, max_dimension);
}

}  // namespace

uint64_t padded_row_bytes(uint64_t width, uint64_t bytes_per_channel) {
    const uint64_t row = width * 4 * bytes_per_channel;
    // Rounds the row up to a multiple of 256 bytes: 100 RGBA8 pixels take 400 bytes and are padded
    // to 512, while 64 pixels fill 256 exactly and gain nothing.
    return (row + 255) / 256 * 256;
}

ShrunkSize shrunk_size(uint32_t width, uint32_t height, uint32_t max_dimension) {
    const float d = static_cast<float>(max_dimension);
    // The smaller ratio brings both sides within the limit and keeps the proportions. It is not
    // capped at 1, so a smaller image would be enlarged; plan_kernels asks needs_shrink before
    // coming here.
    const float s = std::min(d / static_cast<float>(width), d / static_cast<float>(height));
    auto side = [s](uint32_t n) {
        const float v = std::floor(s * static_cast<float>(n));
        // A thin image keeps at least one texel: 4096 x 2 under a limit of 1024 has scale 0.25,
        // and its height of 0.5 floors to 0 and is raised to 1.
        return std::max<uint32_t>(1, static_cast<uint32_t>(v));
    };
    return {s, side(width), side(height)};
}

Result<UploadPlan> plan_rgba8(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                              std::optional<std::span<const uint8_t>> transparency,
                              std::optional<uint32_t> max_dimension) {
    return plan_samples<8>(data, width, height, color_type, transparency, max_dimension);
}

Result<UploadPixels> expand_rgba8(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                  std::optional<std::span<const uint8_t>> transparency,
                                  std::optional<uint32_t> max_dimension) {
    return written(plan_rgba8(data, width, height, color_type, transparency, max_dimension));
}

Result<UploadPlan> plan_rgbaf16(std::span<const uint8_t> data, uint32_t width, uint32_t height, ColorType color_type,
                                std::optional<std::span<const uint8_t>> transparency,
                                std::optional<uint32_t> max_dimension) {
    // The samples are read as big-endian pairs of bytes, so data in a little-endian host's order
    // must be swapped before it comes here.
    return plan_samples<16>(data, width, height, color_type, transparency, max_dimension);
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
    auto checked = check_png_layout(color_type, bit_depth, palette);
    if (!checked.ok()) return checked.error();
    return plan_kernels(data, width, height, color_type, bit_depth, palette, transparency, max_dimension);
}

Result<std::optional<RowExpansion>> png_row_expansion(uint32_t width, uint32_t height, ColorType color_type,
                                                      uint8_t bit_depth,
                                                      std::optional<std::span<const uint8_t>> palette,
                                                      std::optional<std::span<const uint8_t>> transparency,
                                                      std::optional<uint32_t> max_dimension) {
    auto checked = check_png_layout(color_type, bit_depth, palette);
    if (!checked.ok()) return checked.error();
    // An empty optional is a success, not an error: a shrunk texel can mix two source rows, which
    // a function of one row cannot do. The caller then needs plan_png_pixels with the whole image.
    if (needs_shrink(width, height, max_dimension)) return std::optional<RowExpansion>();
    return with_kernels(width, color_type, bit_depth, palette, transparency,
                        [&](UploadFormat format, uint64_t source_row_bytes, auto expand_row, auto,
                            auto) -> Result<std::optional<RowExpansion>> {
                            // The height is used to refuse an oversized upload here. No source
                            // data is checked, as none is passed: whoever calls expand_row must
                            // supply source_row_bytes readable bytes and room for a row of texels.
                            auto layout = upload_layout(format, width, height);
                            if (!layout.ok()) return layout.error();
                            RowExpansion out;
                            out.format = format;
                            out.width = width;
                            out.height = height;
                            out.bytes_per_row = layout->bytes_per_row;
                            out.source_row_bytes = source_row_bytes;
                            // The expander carries its table or keys by value, so the palette and
                            // transparency spans may end before the rows are expanded.
                            out.expand_row = std::move(expand_row);
                            return std::optional<RowExpansion>(std::move(out));
                        });
}

Result<UploadPixels> expand_png_pixels(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                       ColorType color_type, uint8_t bit_depth,
                                       std::optional<std::span<const uint8_t>> palette,
                                       std::optional<std::span<const uint8_t>> transparency,
                                       std::optional<uint32_t> max_dimension) {
    return written(plan_png_pixels(data, width, height, color_type, bit_depth, palette, transparency, max_dimension));
}

}  // namespace dl::codec
