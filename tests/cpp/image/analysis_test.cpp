// The pixel analyses over CPU textures. Component boxes come from
// tests/cpp/image/fixtures/component_cases.json, which scipy.ndimage labels
// (tools/gen_components_fixture.py); the other expectations are worked out by hand.
#include "image/analysis/computations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <string>

namespace dl {
namespace {

// Checks the pixel analyses (component boxes, opaque bounds, lightness extremes, palette and
// histogram) against fixture data, slow reference loops and small textures worked out by hand.
// random_texture writes one set of random floats into a chosen pixel format, and the reference
// loops read the stored pixels back one at a time through rgba. The colour analyses take the four
// channels as L, a, b and alpha, while the component search looks at the first one as red.
// Histograms are compared by their bits, so the analysis has to reproduce the float sums of a
// plain scan exactly.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The pixels are in row order without padding, so the caller must pass exactly width * height of
// them.
CPUTexture texture_of(std::uint32_t width, std::uint32_t height, std::vector<PixelRGBAF32> pixels) {
    PixelRows<PixelRGBAF32> rows;
    rows.width = width;
    rows.height = height;
    rows.pixels = std::move(pixels);
    return CPUTexture(CPUTexture::Pixels(std::move(rows)));
}

// Hits are red 0.5001, the rest red exactly 0.5 (no hit).
CPUTexture mask_texture(const std::vector<std::string>& rows) {
    std::vector<PixelRGBAF32> pixels;
    for (const auto& row : rows) {
        for (char c : row) pixels.push_back({c == '1' ? 0.5001f : 0.5f, 0, 0, 1});
    }
    // The width is taken from the first row, so all rows must be equally long. No rows at all give
    // a 0 x 0 texture.
    return texture_of(rows.empty() ? 0 : rows[0].size(), rows.size(), std::move(pixels));
}

TEST(Components, BoxesEqualScipyLabelsInFirstPixelOrder) {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/image/fixtures/component_cases.json");
    ASSERT_TRUE(in.good());
    const auto fixture = nlohmann::json::parse(in);
    // Without this minimum, an emptied fixture would let the loop below pass without checking
    // anything.
    ASSERT_GE(fixture["cases"].size(), 10u);
    for (const auto& c : fixture["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto boxes = computations::connected_component_boxes(mask_texture(c["rows"]));
        std::vector<std::array<int, 4>> got;
        for (const auto& b : boxes) got.push_back({b.min.x, b.min.y, b.max.x, b.max.y});
        // The vectors are compared element by element, so the boxes must also come in the
        // fixture's order, not merely form the same set.
        EXPECT_EQ(got, (c["boxes"].get<std::vector<std::array<int, 4>>>()));
    }
}

TEST(Components, WholeImageComponentNeedsNoRecursion) {
    // 1000 x 1000 hits: one box over the whole texture from an explicit stack.
    const CPUTexture t = texture_of(1000, 1000, std::vector<PixelRGBAF32>(1000 * 1000, PixelRGBAF32{1, 1, 1, 1}));
    const auto boxes = computations::connected_component_boxes(t);
    ASSERT_EQ(boxes.size(), 1u);
    // The max corner is inclusive, so 1000 columns end at 999.
    EXPECT_EQ(boxes[0], Bounds2i({0, 0}, {999, 999}));
}

TEST(Components, NaNRedIsNoHit) {
    const CPUTexture t = texture_of(2, 1, {{kNaN, 0, 0, 1}, {1, 0, 0, 1}});
    // A comparison with NaN is false, so red > 0.5 does not hold. The neighbour at (1, 0) must
    // then get a box of its own, one pixel large.
    EXPECT_FALSE(computations::is_hit(t, {0, 0}));
    EXPECT_EQ(computations::connected_component_boxes(t), std::vector<Bounds2i>{Bounds2i({1, 0}, {1, 0})});
}

// The plainly right versions: every pixel through `rgba`, the components by the flood
// fill from each unvisited hit in scan order.
std::vector<Bounds2i> components_by_flood_fill(const CPUTexture& t) {
    // The scan and the fill share this tracker. The fill marks what it reaches, so the scan skips
    // the rest of a component and each component gives one box, ordered by its first pixel.
    computations::VisitedTracker visited = computations::VisitedTracker::create(t);
    std::vector<Bounds2i> boxes;
    for (std::int32_t y = 0; y < std::int32_t(t.height()); ++y) {
        for (std::int32_t x = 0; x < std::int32_t(t.width()); ++x) {
            if (visited.is_visited({x, y})) continue;
            // Marked before the hit test, so the fill starts from a seed that already counts as
            // visited and does not take it up again.
            visited.mark({x, y});
            if (computations::is_hit(t, {x, y})) boxes.push_back(computations::traverse_lookup(t, visited, {x, y}));
        }
    }
    return boxes;
}

std::optional<Bounds2i> opaque_bounds_pixel_by_pixel(const CPUTexture& t, float threshold) {
    std::optional<Bounds2i> box;
    for (std::int32_t y = 0; y < std::int32_t(t.height()); ++y) {
        for (std::int32_t x = 0; x < std::int32_t(t.width()); ++x) {
            // Written as a skip on <= rather than a keep on >, because the two differ for NaN:
            // with a NaN alpha or a NaN threshold the comparison is false and the pixel is kept.
            if (t.rgba({x, y})[3] <= threshold) continue;
            // The first kept pixel starts the box. If none is kept, the result stays empty instead
            // of becoming a box of size zero.
            if (!box) box = Bounds2i({x, y}, {x, y});
            box->min = Point2i{std::min(box->min.x, x), std::min(box->min.y, y)};
            box->max = Point2i{std::max(box->max.x, x), std::max(box->max.y, y)};
        }
    }
    return box;
}

OkLabHist histogram_sample_by_sample(const CPUTexture& t) {
    // These bin counts must equal the ones make_ok_lab_histogram uses, since same_bits compares
    // the sizes as well as the contents.
    OkLabHist h = OkLabHist::create(100, 150, 150, 360, 360, 30);
    for (std::int32_t y = 0; y < std::int32_t(t.height()); ++y) {
        for (std::int32_t x = 0; x < std::int32_t(t.width()); ++x) {
            const auto c = t.rgba({x, y});
            h.add_sample(c[0], c[1], c[2], c[3]);
        }
    }
    return h;
}

// Bit for bit, so that NaN sums compare equal.
bool same_bits(const OkLabHist& a, const OkLabHist& b) {
    // The sizes are compared first so that memcmp does not read past the shorter vector. Comparing
    // bits also tells 0.0 from -0.0.
    auto list = [](const std::vector<float>& x, const std::vector<float>& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    };
    auto grid = [&](const auto& x, const auto& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!list(x[i], y[i])) return false;
        return true;
    };
    return list(a.lightness, b.lightness) && grid(a.ab, b.ab) && list(a.hue, b.hue) && grid(a.hue_chroma, b.hue_chroma);
}

// A texture of `format` with random channels: blobs of bright red (so components of
// many shapes), alpha mostly 0 or 1 with a band of partial values, and, in the float
// formats, some NaN, infinite, negative and subnormal values.
CPUTexture random_texture(CPUTextureFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    // The seed is fixed by the caller, so a failure can be repeated. The engine's sequence is set
    // by the standard but the distribution's is not, so the values may differ between standard
    // libraries.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.25f,
                              1.5f,
                              1e-7f,
                              0.5f,
                              -0.0f};
    std::vector<std::array<float, 4>> values(std::size_t(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto& v = values[std::size_t(y) * width + x];
            // A sine across the columns times a cosine down the rows gives separate blobs, and the
            // seed shifts them sideways.
            const bool bright = std::sin(float(x) * 0.31f + float(seed)) * std::cos(float(y) * 0.23f) > 0.2f;
            // Background red goes up to 0.55, so about one background pixel in eleven is a hit as
            // well and adds specks beside the blobs. The left third is transparent: 12 of 37
            // columns, but none at width 1, where width / 3 is 0 and the single column keeps
            // visible pixels.
            v = {bright ? 0.5f + unit(rng) * 0.5f : unit(rng) * 0.55f, unit(rng) - 0.5f, unit(rng) - 0.5f,
                 x < width / 3 ? 0.0f : (y % 7 == 0 ? unit(rng) : 1.0f)};
            // About one pixel in 53 gets a special value in one channel. Since C++17 the right
            // side of an assignment is evaluated first, so the value is drawn before the channel;
            // changing the order or number of draws changes all later pixels.
            if (rng() % 53 == 0) v[rng() % 4] = specials[rng() % 8];
        }
    }
    // The pixel type follows from what make returns; decltype does not call it. The values are
    // drawn before this point, so the format has no influence on them, only on how they are
    // stored.
    auto rows_of = [&](auto make) {
        using P = decltype(make(values[0]));
        PixelRows<P> rows;
        rows.width = width;
        rows.height = height;
        for (const auto& v : values) rows.pixels.push_back(make(v));
        return CPUTexture(CPUTexture::Pixels(std::move(rows)));
    };
    auto u8 = [](float v) { return pixel_detail::unorm8(v); };
    auto u16 = [](float v) { return pixel_detail::unorm16(v); };
    switch (format) {
        case CPUTextureFormat::R8: return rows_of([&](const auto& v) { return PixelR8{u8(v[0])}; });
        case CPUTextureFormat::RGBU8:
            return rows_of([&](const auto& v) { return PixelRGBU8{u8(v[0]), u8(v[1]), u8(v[2])}; });
        case CPUTextureFormat::RGBU16:
            return rows_of([&](const auto& v) { return PixelRGBU16{u16(v[0]), u16(v[1]), u16(v[2])}; });
        case CPUTextureFormat::RGBAU8:
            return rows_of([&](const auto& v) { return PixelRGBAU8::from_rgba(v[0], v[1], v[2], v[3]); });
        case CPUTextureFormat::RGBAU16:
            return rows_of([&](const auto& v) { return PixelRGBAU16::from_rgba(v[0], v[1], v[2], v[3]); });
        case CPUTextureFormat::RGBAF16:
            return rows_of([&](const auto& v) { return PixelRGBAF16::from_rgba(v[0], v[1], v[2], v[3]); });
        case CPUTextureFormat::RGBAF32:
            return rows_of([&](const auto& v) { return PixelRGBAF32{v[0], v[1], v[2], v[3]}; });
    }
    // Each listed format returns from the switch, so this covers a value outside the list and
    // gives that path a return too.
    return rows_of([&](const auto& v) { return PixelRGBAF32{v[0], v[1], v[2], v[3]}; });
}

TEST(Analyses, EveryFormatGivesThePixelByPixelResults) {
    // Written out by hand, so a format added to the enum is tested only once it is added here and
    // to random_texture.
    const CPUTextureFormat formats[] = {CPUTextureFormat::R8,     CPUTextureFormat::RGBU8,   CPUTextureFormat::RGBU16,
                                        CPUTextureFormat::RGBAU8, CPUTextureFormat::RGBAU16, CPUTextureFormat::RGBAF16,
                                        CPUTextureFormat::RGBAF32};
    // Small, and large enough to be split into bands and chunks.
    const std::array<std::uint32_t, 2> sizes[] = {{37, 23}, {1, 5}, {5, 1}, {700, 760}};
    for (const CPUTextureFormat format : formats) {
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(std::to_string(int(format)) + " " + std::to_string(w) + "x" + std::to_string(h));
            // The seed depends on the size and not on the format, for example 37 * 31 + 23 = 1170,
            // so the formats of one size start from the same floats.
            const CPUTexture t = random_texture(format, w, h, w * 31 + h);
            // Catches a format that fell through to the RGBAF32 return at the end of
            // random_texture, which would test the wrong pixel type.
            ASSERT_EQ(t.format(), format);
            EXPECT_EQ(computations::connected_component_boxes(t), components_by_flood_fill(t));
            // With 0, only pixels of alpha 0 or less are left out; -1 lets those with alpha 0 in
            // too. With NaN each pixel is kept, as no alpha is <= NaN.
            for (float threshold : {0.0f, 0.5f, 0.999f, -1.0f, kNaN}) {
                EXPECT_EQ(computations::opaque_bounds(t, threshold), opaque_bounds_pixel_by_pixel(t, threshold))
                        << threshold;
            }
            EXPECT_TRUE(same_bits(computations::make_ok_lab_histogram(t), histogram_sample_by_sample(t)));
            const auto min_max = computations::min_max(t);
            ASSERT_TRUE(min_max.ok());
            std::optional<std::array<float, 4>> darkest, lightest;
            for (std::int32_t y = 0; y < std::int32_t(h); ++y) {
                for (std::int32_t x = 0; x < std::int32_t(w); ++x) {
                    const auto c = t.rgba({x, y});
                    // Tested with <= so that a NaN alpha counts as visible.
                    if (c[3] <= 0.0f) continue;
                    // Strict comparisons keep the earliest pixel on a tie, which matters because a
                    // later one of equal lightness can have another a, b or alpha. A NaN lightness
                    // met later replaces nothing.
                    if (!darkest || c[0] < (*darkest)[0]) darkest = c;
                    if (!lightest || c[0] > (*lightest)[0]) lightest = c;
                }
            }
            // min_max was asserted to succeed, which takes a visible pixel, so both optionals are
            // expected to hold one here.
            const auto& d = *darkest;
            const auto& l = *lightest;
            EXPECT_EQ((*min_max)[0], ProfiledColor::new_oklaba(d[0], d[1], d[2], d[3]));
            EXPECT_EQ((*min_max)[1], ProfiledColor::new_oklaba(l[0], l[1], l[2], l[3]));
        }
    }
}

// Borrowed rows with padding after each row (filled with bright opaque pixels, which no
// analysis may see) give the same results as the texture they were copied from.
template <class P>
void expect_padded_rows_give_the_same_results(const CPUTexture& t, P padding) {
    // P must be the pixel type the texture holds, otherwise std::get throws.
    const auto& rows = std::get<PixelRows<P>>(t.pixels());
    // The stride counts pixels, not bytes: rows 37 wide start 44 apart.
    const std::size_t stride = rows.width + 7;
    std::vector<P> padded(stride * rows.height, padding);
    for (std::uint32_t y = 0; y < rows.height; ++y) {
        std::copy(rows.row(y).begin(), rows.row(y).end(), padded.begin() + std::ptrdiff_t(y * stride));
    }
    // The view only points into padded, which must therefore stay alive and unresized through the
    // calls below.
    const CPUPixelsView view = PixelRowsView<P>{rows.width, rows.height, stride, padded.data()};
    EXPECT_EQ(computations::connected_component_boxes(view), computations::connected_component_boxes(t));
    EXPECT_EQ(computations::opaque_bounds(view, 0.5f), computations::opaque_bounds(t, 0.5f));
    EXPECT_TRUE(same_bits(computations::make_ok_lab_histogram(view), computations::make_ok_lab_histogram(t)));
    // By bits: the random pixels hold NaNs, which k-means carries into some centres.
    const auto palette_view = computations::make_palette(view, 3);
    const auto palette_texture = computations::make_palette(t, 3);
    ASSERT_EQ(palette_view.size(), palette_texture.size());
    for (std::size_t i = 0; i < palette_view.size(); ++i) {
        EXPECT_EQ(std::memcmp(palette_view[i].values().data(), palette_texture[i].values().data(), 4 * sizeof(float)),
                  0);
    }
    const auto a = computations::min_max(view);
    const auto b = computations::min_max(t);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
}

TEST(Analyses, BorrowedRowsWithPaddingGiveTheTexturesResults) {
    for (const auto& [w, h] : {std::array<std::uint32_t, 2>{37, 23}, std::array<std::uint32_t, 2>{300, 1000}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        expect_padded_rows_give_the_same_results(random_texture(CPUTextureFormat::RGBAU8, w, h, 5),
                                                 PixelRGBAU8{255, 255, 255, 255});
        // 0x3C00 is 1.0 in half precision, so this padding is the same bright opaque pixel as in
        // the other two formats.
        expect_padded_rows_give_the_same_results(random_texture(CPUTextureFormat::RGBAF16, w, h, 6),
                                                 PixelRGBAF16{0x3C00, 0x3C00, 0x3C00, 0x3C00});
        expect_padded_rows_give_the_same_results(random_texture(CPUTextureFormat::RGBAF32, w, h, 7),
                                                 PixelRGBAF32{1, 1, 1, 1});
    }
}

TEST(Components, EveryHalfFloatRedIsAHitExactlyWhenAboveOneHalf) {
    // Red takes each of the 65536 half bit patterns once, at the even columns of the even
    // rows of a 512 x 512 texture (zero elsewhere), so every hit is a box of its own.
    PixelRows<PixelRGBAF16> rows;
    rows.width = rows.height = 512;
    rows.pixels.resize(512 * 512);
    // bits / 256 picks the row and bits % 256 the column, both doubled; 1024 is two rows of 512.
    // Pattern 0x3801 (14337) gives 56 and 1, so it lands at row 112, column 2. The last pattern
    // lands at row 510, column 510, still inside the texture.
    for (std::uint32_t bits = 0; bits < 65536; ++bits) rows.pixels[(bits / 256) * 1024 + (bits % 256) * 2].r = bits;
    const CPUTexture t{CPUTexture::Pixels(std::move(rows))};
    const auto boxes = computations::connected_component_boxes(t);
    EXPECT_EQ(boxes, components_by_flood_fill(t));
    // Half 0.5 is 0x3800 and infinity is 0x7C00, so the hits are 0x3801 to 0x7C00, 17408 patterns.
    // Above infinity come the NaNs, and patterns with the sign bit set are not above 0.5 either.
    EXPECT_EQ(boxes.size(), 0x7C00u - 0x3800u);  // above 0.5 up to infinity
}

TEST(OpaqueBounds, ThresholdIsExclusiveAndNaNCounts) {
    // Alphas, row by row: 0   0.5  0
    //                     0   0    0.25
    const CPUTexture t = texture_of(
            3, 2, {{0, 0, 0, 0}, {0, 0, 0, 0.5f}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0.25f}});
    // At threshold 0 the opaque pixels are (1, 0) and (2, 1). The box spans both corners and so
    // also covers transparent pixels such as (1, 1).
    struct Case {
        float threshold;
        std::optional<Bounds2i> expected;
    } cases[] = {
            {0.0f, Bounds2i({1, 0}, {2, 1})},
            {0.25f, Bounds2i({1, 0}, {1, 0})},  // alpha equal to the threshold is not opaque
            {0.5f, std::nullopt},
            {-1.0f, Bounds2i({0, 0}, {2, 1})},
            {kNaN, Bounds2i({0, 0}, {2, 1})},
    };
    for (const auto& c : cases) EXPECT_EQ(computations::opaque_bounds(t, c.threshold), c.expected) << c.threshold;
    const CPUTexture nan_alpha = texture_of(2, 1, {{0, 0, 0, 0}, {0, 0, 0, kNaN}});
    // A NaN alpha counts as opaque against an ordinary threshold as well.
    EXPECT_EQ(computations::opaque_bounds(nan_alpha, 0.5f), Bounds2i({1, 0}, {1, 0}));
}

TEST(MinMax, FirstOfEqualLightnessWinsAndNaNNeverReplaces) {
    // The a and b values differ from pixel to pixel, so the expected colours show which of two
    // equally light pixels was kept.
    const CPUTexture t = texture_of(6, 1,
                                    {{0.1f, 9, 9, 0},       // invisible, darkest
                                     {0.3f, 1, 2, 0.5f},    // first darkest
                                     {kNaN, 0, 0, 1},       // never replaces
                                     {0.8f, 3, 4, 1},       // first lightest
                                     {0.3f, 5, 6, 1},       // tie: keeps the earlier
                                     {0.8f, 7, 8, kNaN}});  // NaN alpha is visible, tie
    auto result = computations::min_max(t);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)[0], ProfiledColor::new_oklaba(0.3f, 1, 2, 0.5f));
    EXPECT_EQ((*result)[1], ProfiledColor::new_oklaba(0.8f, 3, 4, 1));

    // Zero and negative alpha are both invisible. With nothing left to choose from, the call
    // returns an error rather than a colour.
    const CPUTexture transparent = texture_of(2, 1, {{0.5f, 0, 0, 0}, {0.5f, 0, 0, -1}});
    auto none = computations::min_max(transparent);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Internal error: Expected composition to contain at least one visible pixel");
}

TEST(Palette, VisiblePixelsOnlyAndAlwaysOpaque) {
    // The visible pixel has alpha 0.25, but its palette colour is expected with alpha 1; the
    // lighter pixel beside it has alpha 0 and must leave no trace.
    const CPUTexture one = texture_of(2, 1, {{0.4f, 0.1f, -0.1f, 0.25f}, {0.9f, 0, 0, 0}});
    // As many colours as visible pixels, however many more are asked.
    for (std::int32_t size : {1, 2, 1000}) {
        EXPECT_EQ(computations::make_palette(one, size),
                  std::vector<ProfiledColor>{ProfiledColor::new_oklaba(0.4f, 0.1f, -0.1f, 1)});
    }
    const CPUTexture transparent = texture_of(1, 1, {{0.4f, 0, 0, 0}});
    // No visible pixel means an empty palette here, where min_max reports an error.
    EXPECT_TRUE(computations::make_palette(transparent, 1).empty());

    // Equal pixels give one colour, exactly theirs (not a rounded mean of many of them),
    // however many colours are asked.
    const CPUTexture flat =
            texture_of(300, 200, std::vector<PixelRGBAF32>(300 * 200, PixelRGBAF32{0.7f, 0.01f, -0.02f, 1}));
    // The texture has 60000 pixels. At the largest request, storage sized by the number of colours
    // asked instead of by the pixels would take gigabytes.
    for (std::int32_t size : {1, 5, 256, 257, 1000000000}) {
        EXPECT_EQ(computations::make_palette(flat, size),
                  std::vector<ProfiledColor>{ProfiledColor::new_oklaba(0.7f, 0.01f, -0.02f, 1)})
                << "size " << size;
    }

    // Two tight clusters give their means.
    const CPUTexture two = texture_of(4, 1, {{0.2f, 0, 0, 1}, {0.9f, 0.1f, 0, 1}, {0.4f, 0, 0, 1}, {0.7f, 0.1f, 0, 1}});
    // The clusters alternate along the row: 0.2 and 0.4 average to 0.3, and 0.9 and 0.7 to 0.8.
    auto palette = computations::make_palette(two, 2);
    ASSERT_EQ(palette.size(), 2u);
    std::vector<float> ls{palette[0].values()[0], palette[1].values()[0]};
    // Sorted because the test does not depend on the order in which the palette lists its colours.
    std::sort(ls.begin(), ls.end());
    EXPECT_NEAR(ls[0], 0.3f, 1e-6f);
    EXPECT_NEAR(ls[1], 0.8f, 1e-6f);
    for (const auto& c : palette) EXPECT_EQ(c.values()[3], 1.0f);
}

TEST(Histogram, PixelsWeighedByAlpha) {
    // L 0.97 (no hue bin: too light), a grey pixel (no hue bin), a saturated one, a
    // transparent one (no trace).
    const CPUTexture t =
            texture_of(4, 1, {{0.97f, 0.1f, 0, 0.5f}, {0.5f, 0, 0, 1}, {0.5f, 0.1f, 0, 0.25f}, {0.5f, 0.1f, 0, 0}});
    const OkLabHist h = computations::make_ok_lab_histogram(t);
    ASSERT_EQ(h.lightness.size(), 100u);
    ASSERT_EQ(h.ab.size(), 150u);
    ASSERT_EQ(h.ab[0].size(), 150u);
    ASSERT_EQ(h.hue.size(), 360u);
    ASSERT_EQ(h.hue_chroma.size(), 360u);
    ASSERT_EQ(h.hue_chroma[0].size(), 30u);
    // L 0.97 falls into bin 97 of 100, which receives the pixel's alpha, 0.5, instead of a count
    // of 1.
    EXPECT_EQ(h.lightness[97], 0.5f);
    // The two visible pixels at L 0.5 add their alphas, 1 + 0.25. These values are exact in
    // binary, so plain equality works.
    EXPECT_EQ(h.lightness[50], 1.25f);
    float hue_total = 0;
    for (float v : h.hue) hue_total += v;
    // Summing over all bins would also reveal a stray entry from the light pixel (0.5 more) or the
    // grey one (1 more), wherever it landed.
    EXPECT_EQ(hue_total, 0.25f);
    // With b at 0 and a positive the hue angle is 0, and index 180 of 360 means the bins start at
    // -180 degrees, not at 0.
    EXPECT_EQ(h.hue[180], 0.25f);  // hue 0 sits in the middle bin
}

}  // namespace
}  // namespace dl
