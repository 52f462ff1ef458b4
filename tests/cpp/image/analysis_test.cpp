// The pixel analyses over CPU textures. Component boxes come from
// tests/cpp/image/fixtures/component_cases.json, which scipy.ndimage labels
// (tools/gen_components_fixture.py); the other expectations are worked out by hand.
#include "image/analysis/computations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

namespace dl {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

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
    return texture_of(rows.empty() ? 0 : rows[0].size(), rows.size(), std::move(pixels));
}

TEST(Components, BoxesEqualScipyLabelsInFirstPixelOrder) {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/image/fixtures/component_cases.json");
    ASSERT_TRUE(in.good());
    const auto fixture = nlohmann::json::parse(in);
    ASSERT_GE(fixture["cases"].size(), 10u);
    for (const auto& c : fixture["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto boxes = computations::connected_component_boxes(mask_texture(c["rows"]));
        std::vector<std::array<int, 4>> got;
        for (const auto& b : boxes) got.push_back({b.min.x, b.min.y, b.max.x, b.max.y});
        EXPECT_EQ(got, (c["boxes"].get<std::vector<std::array<int, 4>>>()));
    }
}

TEST(Components, WholeImageComponentNeedsNoRecursion) {
    // 1000 x 1000 hits: one box over the whole texture from an explicit stack.
    const CPUTexture t = texture_of(1000, 1000, std::vector<PixelRGBAF32>(1000 * 1000, PixelRGBAF32{1, 1, 1, 1}));
    const auto boxes = computations::connected_component_boxes(t);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], Bounds2i({0, 0}, {999, 999}));
}

TEST(Components, NaNRedIsNoHit) {
    const CPUTexture t = texture_of(2, 1, {{kNaN, 0, 0, 1}, {1, 0, 0, 1}});
    EXPECT_FALSE(computations::is_hit(t, {0, 0}));
    EXPECT_EQ(computations::connected_component_boxes(t), std::vector<Bounds2i>{Bounds2i({1, 0}, {1, 0})});
}

TEST(OpaqueBounds, ThresholdIsExclusiveAndNaNCounts) {
    // Alphas, row by row: 0   0.5  0
    //                     0   0    0.25
    const CPUTexture t = texture_of(
            3, 2, {{0, 0, 0, 0}, {0, 0, 0, 0.5f}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0.25f}});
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
    EXPECT_EQ(computations::opaque_bounds(nan_alpha, 0.5f), Bounds2i({1, 0}, {1, 0}));
}

TEST(MinMax, FirstOfEqualLightnessWinsAndNaNNeverReplaces) {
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

    const CPUTexture transparent = texture_of(2, 1, {{0.5f, 0, 0, 0}, {0.5f, 0, 0, -1}});
    auto none = computations::min_max(transparent);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Internal error: Expected composition to contain at least one visible pixel");
}

TEST(Palette, VisiblePixelsOnlyAndAlwaysOpaque) {
    const CPUTexture one = texture_of(2, 1, {{0.4f, 0.1f, -0.1f, 0.25f}, {0.9f, 0, 0, 0}});
    EXPECT_EQ(computations::make_palette(one, 1),
              std::vector<ProfiledColor>{ProfiledColor::new_oklaba(0.4f, 0.1f, -0.1f, 1)});
    EXPECT_TRUE(computations::make_palette(one, 2).empty());  // more colours than visible pixels
    const CPUTexture transparent = texture_of(1, 1, {{0.4f, 0, 0, 0}});
    EXPECT_TRUE(computations::make_palette(transparent, 1).empty());

    // Two tight clusters give their means.
    const CPUTexture two = texture_of(4, 1, {{0.2f, 0, 0, 1}, {0.9f, 0.1f, 0, 1}, {0.4f, 0, 0, 1}, {0.7f, 0.1f, 0, 1}});
    auto palette = computations::make_palette(two, 2);
    ASSERT_EQ(palette.size(), 2u);
    std::vector<float> ls{palette[0].values()[0], palette[1].values()[0]};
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
    EXPECT_EQ(h.lightness[97], 0.5f);
    EXPECT_EQ(h.lightness[50], 1.25f);
    float hue_total = 0;
    for (float v : h.hue) hue_total += v;
    EXPECT_EQ(hue_total, 0.25f);
    EXPECT_EQ(h.hue[180], 0.25f);  // hue 0 sits in the middle bin
}

}  // namespace
}  // namespace dl
