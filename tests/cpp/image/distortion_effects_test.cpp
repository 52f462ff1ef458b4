// Distortion, stylising and refinement effects: refusals, identities and properties
// (their pixels against numpy are in effect_fixture_test.cpp).
#include "image/effects/distortion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "draw/crop_mask.h"
#include "effect_test_support.h"
#include "image/color_builders.h"
#include "image/effects/color_tone.h"
#include "image/effects/median_selection.h"
#include "image/effects/refine_foreground.h"
#include "image/filter_builders.h"

namespace dl {
namespace {

using test::Rgba;

// The one context the rendering tests share. KaleidoscopeBuildsAndRendersAgainAndAgain makes its
// own contexts instead, because a fresh pipeline is what it is after, and the median network test
// needs none.
const Context& ctx() { return test::engine_context(); }

// The sRGB colour profile with linear encoding, so tests can compare linear values, including ones
// above 1, without changing the profile.
ColorRepresentation linear() {
    return *ColorRepresentation::create(ColorRepresentation::srgb().color_profile, PixelEncoding::Linear);
}

// Crop mask maker for the effects that take one: kaleidoscope, median, halftone and emboss. It is
// a function-local static, so it is built on first use and the returned reference stays valid. Its
// painters belong to ctx(), so a test with another context must make its own maker.
const recipe::CropMaskMaker& crop_mask() {
    static const recipe::CropMaskMaker maker = [](const Bounds2f& rect) -> Result<std::shared_ptr<const ImagePainter>> {
        DL_TRY_ASSIGN(auto painter, crop_mask_painter(ctx(), rect));
        return std::shared_ptr<const ImagePainter>(std::move(painter));
    };
    return maker;
}

// Repeatable pseudo-random pixels: the same n and seed give the same values on each run. Colours
// lie in [0, 1) and alpha starts at 0.25, so no pixel is fully transparent and its colour still
// matters when premultiplied.
std::vector<Rgba> noise(std::size_t n, std::uint32_t seed) {
    std::vector<Rgba> out;
    std::uint32_t s = seed;
    auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        s = s * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly; dividing by 2^24 =
        // 16777216 keeps the result below 1.
        return static_cast<float>(s >> 8) / 16777216.0f;
    };
    // A braced list is evaluated left to right, so the four draws land in red, green, blue, alpha
    // order with any compiler.
    for (std::size_t i = 0; i < n; ++i) out.push_back({next(), next(), next(), 0.25f + 0.75f * next()});
    return out;
}

// Compares two renders channel by channel through near_half, with slack as extra tolerance. A size
// mismatch leaves this helper before pixels are indexed, but the ASSERT returns only from here:
// the calling test carries on.
void expect_same(const test::Rendered& a, const test::Rendered& b, float slack = 0.0f) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(test::near_half(a.pixels[i][c], b.pixels[i][c], slack)) << i << " " << c;
    }
}

TEST(DistortionEffects, KaleidoscopeBuildsAndRendersAgainAndAgain) {
    // 24 contexts in turn, each building the kaleidoscope's pipeline anew (the software
    // driver once faulted building it now and then), each 16 x 16 render the same.
    std::optional<test::Rendered> first;
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE(run);
        Context::Options options;
        options.workers = 1;
        auto context = Context::create(options);
        ASSERT_TRUE(context.ok()) << context.error().to_string();
        const Context& c = *context;
        // Captures this run's context by reference, so the maker must not outlive the loop body.
        // Using crop_mask() here would mix in a painter from the shared context.
        const recipe::CropMaskMaker mask = [&c](const Bounds2f& rect) -> Result<std::shared_ptr<const ImagePainter>> {
            DL_TRY_ASSIGN(auto painter, crop_mask_painter(c, rect));
            return std::shared_ptr<const ImagePainter>(std::move(painter));
        };
        // 256 is 16 x 16, and the seed is fixed, so each run starts from identical pixels.
        const ImageRecipeRef image = test::float_image(c, 16, 16, noise(256, 9), ColorRepresentation::srgb());
        auto built = recipe::kaleidoscope(image, c, mask, 5.0f, 0.3f, 0.1f, 3.0f);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        auto rendered = test::render_raw(c, *built);
        ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
        ASSERT_EQ(rendered->width, 16u);
        // The first run becomes the reference and the later 23 are compared with it, with no
        // slack. A fault common to all the runs would not show here.
        if (first) {
            expect_same(*first, *rendered);
        } else {
            first = std::move(*rendered);
        }
    }
}

// Each row pairs an effect given a bad argument with the exact message expected. The effects are
// called while the array is initialised, so the refusal must come from building the recipe, before
// anything is rendered.
TEST(DistortionEffects, InvalidRadiiAndDisplacementsAreRefused) {
    const ImageRecipeRef image = test::float_image(ctx(), 4, 4, noise(16, 1), ColorRepresentation::srgb());
    // NaN falls on both sides of this test: it is refused as a zoom blur radius and a liquify
    // amplitude, but accepted as a swirl radius and an emboss distance.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        Result<ImageRecipeRef> result;
        const char* text;
    } rows[] = {
            {"swirl", recipe::swirl(image, {1, 1}, inf, 1), "swirl radius must be finite, got inf"},
            {"fisheye", recipe::fisheye(image, {1, 1}, inf, 1), "fisheye radius must be finite, got inf"},
            {"zoom blur NaN", recipe::zoom_blur(image, ctx(), {1, 1}, 1, 1, nan),
             "effect_radius must be finite and non-negative, got NaN"},
            {"zoom blur negative", recipe::zoom_blur(image, ctx(), {1, 1}, 1, 1, -1),
             "effect_radius must be finite and non-negative, got -1"},
            {"liquify", recipe::liquify(image, nan, 1), "liquify amplitude must be finite, got NaN"},
            {"emboss", recipe::emboss(image, ctx(), crop_mask(), 0, inf, 1), "emboss distance must be finite, got inf"},
            {"vignette", recipe::vignette(image, ctx(), {inf, 0}, 1, 1, 1, 1),
             "vignette center must be finite, got (inf, 0)"},
    };
    for (auto& row : rows) {
        ASSERT_FALSE(row.result.ok()) << row.name;
        // The texts in the table leave out the common prefix, which is added here. Changing the
        // wording or number formatting of an error breaks these rows.
        EXPECT_EQ(row.result.error().to_string(), std::string("Invalid input: ") + row.text) << row.name;
    }
    // Clamped instead: NaN and tiny radii, a NaN distance.
    EXPECT_TRUE(recipe::swirl(image, {1, 1}, nan, 1).ok());
    // A negative radius is finite, so it passes the check that refuses infinity.
    EXPECT_TRUE(recipe::fisheye(image, {1, 1}, -5, 0).ok());
    EXPECT_TRUE(recipe::emboss(image, ctx(), crop_mask(), 0, nan, 1).ok());
}

// Value of the first input with this name. The input must hold a Float, since std::get throws on
// another alternative. A missing name records a failure and yields 0, which matches none of the
// values expected below, so the caller's check fails too.
float float_named(const std::vector<CustomTransformerShaderInput>& inputs, const std::string& name) {
    for (const auto& input : inputs) {
        if (input.name == name) return std::get<CustomTransformerShaderInputType::Float>(input.type.value).value;
    }
    ADD_FAILURE() << "no input " << name;
    return 0;
}

// Reads the parameters out of the built recipe nodes without rendering, so it also fixes the shape
// of the tree: kaleidoscope and median are a crop around the effect, while fisheye, vignette,
// liquify and pixelate have the effect at the root.
TEST(DistortionEffects, GeometryAndClampedInputs) {
    // A 10 x 6 image placed at (2, 4): bounds (2, 4) to (12, 10).
    const ImageRecipeRef at_origin = test::float_image(ctx(), 10, 6, noise(60, 6), ColorRepresentation::srgb());
    Transform2 move;
    // Row-major, with the translation in the third column: (0, 0) goes to (2, 4) and (10, 6) to
    // (12, 10). The inverse is written out by hand and must be kept in step with it.
    move.forward.m = {1, 0, 2, 0, 1, 4, 0, 0, 1};
    move.inverse.m = {1, 0, -2, 0, 1, -4, 0, 0, 1};
    auto moved = at_origin->transform(move);
    ASSERT_TRUE(moved.ok()) << moved.error().to_string();
    const ImageRecipeRef image = *moved;
    const Bounds2f bounds = image->working_space_bounds();
    ASSERT_EQ(bounds, Bounds2f({0, 0}, {12, 10}));  // a transform keeps the origin inside

    // Kaleidoscope: half the diagonal around the centre, segments at least 1, cropped.
    auto kaleidoscope = recipe::kaleidoscope(image, ctx(), crop_mask(), 0.5f, 0, 0, 0);
    ASSERT_TRUE(kaleidoscope.ok()) << kaleidoscope.error().to_string();
    const auto* crop = (*kaleidoscope)->op().get_if<CropOp>();
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->rect, bounds);
    const auto* point = crop->source->op().get_if<PointEffectShaderOp>();
    ASSERT_NE(point, nullptr);
    // The centre follows the bounds with the origin included, (0, 0) to (12, 10), not the
    // picture's own rectangle, whose centre would be (7, 7).
    EXPECT_EQ(point->effect_center_point, (Point2f{6, 5}));
    // Half of 12 and half of 10 give sqrt(36 + 25), about 7.81.
    EXPECT_FLOAT_EQ(point->effect_radius, std::sqrt(36.0f + 25.0f));
    EXPECT_EQ(float_named(point->inputs, "segments"), 1.0f);
    // NaN segments end up as 1 as well, like the 0 segments above.
    EXPECT_EQ(float_named(recipe::kaleidoscope(image, ctx(), crop_mask(), std::nanf(""), 0, 0, 0)
                                  .value()
                                  ->op()
                                  .get_if<CropOp>()
                                  ->source->op()
                                  .get_if<PointEffectShaderOp>()
                                  ->inputs,
                          "segments"),
              1.0f);

    // Fisheye with strength 0: theta max 1.55 x 0.0001; a NaN radius becomes 0.0001.
    auto fisheye = recipe::fisheye(image, {3, 3}, std::nanf(""), 0);
    ASSERT_TRUE(fisheye.ok());
    const auto* lens = (*fisheye)->op().get_if<PointEffectShaderOp>();
    ASSERT_NE(lens, nullptr);
    EXPECT_EQ(float_named(lens->inputs, "fisheye_theta_max"), 1.55f * 0.0001f);
    EXPECT_EQ(lens->effect_radius, 0.0001f);

    // Vignette: the farthest corner from the centre.
    auto vignette = recipe::vignette(image, ctx(), {3, 2}, 1, 1, 1, 1);
    ASSERT_TRUE(vignette.ok());
    const auto* v = (*vignette)->op().get_if<PointEffectShaderOp>();
    ASSERT_NE(v, nullptr);
    // From (3, 2) the farthest corner is (12, 10), 9 across and 8 down: sqrt(81 + 64), about
    // 12.04.
    EXPECT_FLOAT_EQ(v->effect_radius, std::sqrt(81.0f + 64.0f));

    // Displacements: |amplitude|, max(size, 1), k - 1 with k clamped to [1, 5].
    EXPECT_EQ((*recipe::liquify(image, -3, 1))->op().get_if<SpacialEffectShaderOp>()->max_displacement, 3.0f);
    EXPECT_EQ((*recipe::pixelate(image, -2))->op().get_if<SpacialEffectShaderOp>()->max_displacement, 1.0f);
    const auto median_recipe = recipe::median(image, ctx(), crop_mask(), 9);
    ASSERT_TRUE(median_recipe.ok());
    const auto* median = (*median_recipe)->op().get_if<CropOp>();
    ASSERT_NE(median, nullptr);
    // k = 9 is clamped to 5, so the displacement is 5 - 1 = 4. It sits on the crop's source, not
    // on the root.
    EXPECT_EQ(median->source->op().get_if<SpacialEffectShaderOp>()->max_displacement, 4.0f);
}

// A zoom blur states how far from its centre it samples: its radius within the node's
// ranges (strength 0 to 2, falloff 0 to 0.02), else radius x |1 - s| with s the blur's
// stretch at the radius, strength (1 - exp(-radius falloff)), and a ten-thousandth to
// spare; never past the picture's farthest corner and two pixels. It asks its input for
// that square wherever its circle is asked for.
TEST(DistortionEffects, AZoomBlurStatesTheReachItsStrengthNeeds) {
    // The size puts the centre used below, (500, 400), in the middle, so each corner is hypot(500,
    // 400), about 640.3, away.
    const ImageRecipeRef image = test::float_image(ctx(), 1000, 800, noise(800000, 3), ColorRepresentation::srgb());
    struct Row {
        float strength, falloff, radius, reach;
    };
    // The stretch s at the radius for two of the rows, worked out in double. s3 is 3 x (1 -
    // exp(-6)), about 2.993, so the reach is 300 x 1.993 x 1.0001, about 597.8. s_negative is
    // about -0.632, which gives 100 x 1.632 x 1.0001, about 163.2.
    const double s3 = 3.0 * (1.0 - std::exp(-300.0 * 0.02));
    const double s_negative = -1.0 * (1.0 - std::exp(-100.0 * 0.01));
    // At strength 6 the formula would give about 1496, so the cap of 640.3 + 2 applies instead.
    // With radius 0 the reach is 0 even at that strength, and the relative tolerance below shrinks
    // to 0, so it must match exactly.
    const Row rows[] = {
            {0.0f, 0.01f, 300.0f, 300.0f},
            {2.0f, 0.02f, 300.0f, 300.0f},                                       // the range's end
            {3.0f, 0.02f, 300.0f, float(300.0 * (s3 - 1.0) * 1.0001)},           // past the range
            {-1.0f, 0.01f, 100.0f, float(100.0 * (1.0 - s_negative) * 1.0001)},  // outwards
            {6.0f, 0.02f, 300.0f, float(std::hypot(500.0, 400.0) + 2.0)},        // strength 6: the farthest corner
            {6.0f, 0.02f, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("strength " + std::to_string(row.strength) + " radius " + std::to_string(row.radius));
        auto blur = recipe::zoom_blur(image, ctx(), {500, 400}, row.strength, row.falloff, row.radius);
        ASSERT_TRUE(blur.ok()) << blur.error().to_string();
        const auto* point = (*blur)->op().get_if<PointEffectShaderOp>();
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->effect_radius, row.radius);
        EXPECT_NEAR(point->reach, row.reach, row.reach * 1e-5f);
        if (row.radius > 0) {
            // The band from y = 390 to 410 crosses the centre's row, so it meets the circle and
            // the request must grow to the whole square. With a reach of 300 it becomes 100 to
            // 700. The min and max keep the band itself inside the answer when the reach is under
            // 10.
            const Bounds2f asked = (*blur)->expand_bounds(Bounds2f({0, 390}, {1000, 410}));
            EXPECT_NEAR(asked.min.y, std::min(390.0f, 400.0f - point->reach), 1e-3f);
            EXPECT_NEAR(asked.max.y, std::max(410.0f, 400.0f + point->reach), 1e-3f);
        }
    }
}

// The median's network leaves the middle value at n / 2 for every window size: values with
// many ties, distinct values in random order, and sorted and reversed runs.
TEST(MedianSelection, LeavesTheMiddleOfEveryWindow) {
    // Seeded once, outside the loops, so the sequence runs on through the sizes and a failing
    // trial can be repeated.
    std::uint32_t s = 12345;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    // The squares of the odd widths 1 to 9. The largest, 81, is 9 x 9, the span of the median's
    // greatest displacement of 4 to either side.
    for (int n : {1, 9, 25, 49, 81}) {
        SCOPED_TRACE(n);
        const auto network = effects::middle_selection_network(n);
        for (int trial = 0; trial < 400; ++trial) {
            std::vector<std::uint32_t> v(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                const auto u = static_cast<std::uint32_t>(i);
                // Trial 0 ascends from 0 to n - 1 and trial 1 descends from n to 1. After that,
                // odd trials draw from 0 to 3, which forces ties, and even ones from 0 to 999.
                v[u] = trial == 0   ? u
                       : trial == 1 ? static_cast<std::uint32_t>(n) - u
                                    : next() % (trial % 2 ? 4 : 1000);
            }
            std::vector<std::uint32_t> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            // Runs the network step by step. A step may write only one of its two slots; the other
            // then keeps a stale value, so v need not remain a permutation of its input.
            for (const auto& c : network) {
                auto& a = v[static_cast<std::size_t>(c.low)];
                auto& b = v[static_cast<std::size_t>(c.high)];
                // Both results are taken before either write, because a and b refer into v and the
                // first write would spoil the second.
                const std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
                if (c.keeps_min) a = lo;
                if (c.keeps_max) b = hi;
            }
            // Only the middle slot is compared, since the network promises nothing about the
            // others. For n = 9 it is index 4, the fifth smallest value.
            ASSERT_EQ(v[static_cast<std::size_t>(n / 2)], sorted[static_cast<std::size_t>(n / 2)]) << "trial " << trial;
        }
    }
}

TEST(DistortionEffects, NeutralSettingsChangeNothing) {
    const std::vector<Rgba> px = noise(48, 2);
    const ImageRecipeRef image = test::float_image(ctx(), 8, 6, px, linear());
    auto original = test::render_raw(ctx(), image);
    ASSERT_TRUE(original.ok()) << original.error().to_string();
    // Checks first that the source image itself renders back to px, so a failure further down
    // points at the effect and not at the upload or readback.
    expect_same(*original, test::Rendered{linear(), 8, 6, px}, 1e-3f);
    struct Row {
        const char* name;
        Result<ImageRecipeRef> recipe;
    } rows[] = {
            {"vignette strength 0", recipe::vignette(image, ctx(), {4, 3}, 2, 2, 1, 0)},
            {"scanlines intensity 0", recipe::scanlines(image, 3, 2, 0.1f, 0)},
            {"zoom blur strength 0", recipe::zoom_blur(image, ctx(), {4, 3}, 0, 1, 0)},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.recipe.ok()) << row.recipe.error().to_string();
        auto r = test::render_raw(ctx(), *row.recipe);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // The image sits at the origin of every result.
        for (std::uint32_t y = 0; y < 6; ++y) {
            for (std::uint32_t x = 0; x < 8; ++x) {
                const Bounds2f b = (*row.recipe)->working_space_bounds();
                // A result's bounds may start away from the origin, so the pixel for image
                // position (x, y) is found relative to the floored minimum. If the bounds start at
                // -1, ox is -1 and x = 0 is read at column 1; the unsigned subtraction wraps to
                // just that.
                const int ox = int(std::floor(b.min.x)), oy = int(std::floor(b.min.y));
                const Rgba& got = r->at(x - ox, y - oy);
                Rgba want = px[y * 8 + x];
                // Tests for a name starting with "zoom", so the row's label decides what is
                // expected and renaming it changes the check. A colour of 0.8 with alpha 0.5 is
                // then expected as 0.4.
                if (std::string(row.name).rfind("zoom", 0) == 0) {  // premultiplied
                    for (int c = 0; c < 3; ++c) want[c] *= want[3];
                }
                for (int c = 0; c < 4; ++c) EXPECT_TRUE(test::near_half(got[c], want[c], 1e-3f)) << x << "," << y;
            }
        }
    }
}

TEST(DistortionEffects, GrainStaysInRangeAndBothHashesRepeat) {
    std::vector<Rgba> lab = noise(64, 3);
    for (auto& p : lab) {
        // Moves the second and third channels from [0, 1) to about -0.45 to 0.45, a little wider
        // than the 0.4 limit checked below, so the source alone does not guarantee that the result
        // is in range.
        p[1] = (p[1] - 0.5f) * 0.9f;
        p[2] = (p[2] - 0.5f) * 0.9f;
    }
    const ImageRecipeRef image = test::float_image(ctx(), 8, 8, lab, ColorRepresentation::oklaba());
    auto grain = recipe::film_grain(image, ctx(), 50, 300, 1, 120, 1, 40, 1);
    ASSERT_TRUE(grain.ok()) << grain.error().to_string();
    auto first = test::render_raw(ctx(), *grain);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    for (const Rgba& p : first->pixels) {
        EXPECT_GE(p[0], 0.0f);
        EXPECT_LE(p[0], 1.0f);
        for (int c : {1, 2}) {
            EXPECT_GE(p[c], -0.4f);
            EXPECT_LE(p[c], 0.4f);
        }
    }
    // A fresh recipe (no cache) renders the same bytes.
    auto again = test::render_raw(ctx(), *recipe::film_grain(image, ctx(), 50, 300, 1, 120, 1, 40, 1));
    ASSERT_TRUE(again.ok());
    // Exact equality, unlike the near_half checks elsewhere: the noise must depend only on the
    // inputs, not on time or on state left by an earlier render.
    EXPECT_EQ(first->pixels, again->pixels);

    const ImageRecipeRef rgb = test::float_image(ctx(), 8, 8, noise(64, 4), ColorRepresentation::srgb());
    // The corners are about 5.66 from the centre (4, 4), so a radius of 6 covers the whole 8 x 8
    // image. Each render builds its own recipe here too.
    auto zoom = test::render_raw(ctx(), *recipe::zoom_blur(rgb, ctx(), {4, 4}, 0.8f, 0.5f, 6));
    auto zoom_again = test::render_raw(ctx(), *recipe::zoom_blur(rgb, ctx(), {4, 4}, 0.8f, 0.5f, 6));
    ASSERT_TRUE(zoom.ok() && zoom_again.ok());
    EXPECT_EQ(zoom->pixels, zoom_again->pixels);
}

TEST(DistortionEffects, EmbossOfAFlatImageIsMidGrey) {
    const ImageRecipeRef flat = test::float_image(ctx(), 5, 4, std::vector<Rgba>(20, Rgba{0.3f, 0.6f, 0.9f, 0.75f}),
                                                  ColorRepresentation::srgb());
    // Without differences between neighbours there is no relief, so neither the distance nor the
    // amount may tint the result. The distance of 2 reaches past the border of a 5 x 4 image, and
    // border pixels are checked as well, so an edge must not count as relief. Alpha keeps the
    // source's 0.75.
    auto r = test::render_raw(ctx(), *recipe::emboss(flat, ctx(), crop_mask(), 0.4f, 2, 3));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->width, 5u);
    ASSERT_EQ(r->height, 4u);
    for (const Rgba& p : r->pixels) {
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(test::near_half(p[c], 0.5f));
        EXPECT_TRUE(test::near_half(p[3], 0.75f));
    }
}

// The user-shader nodes of a recipe tree: whether each runs the engine's own code, and
// how many there are.
struct ShaderNodes {
    int engine = 0;
    int user = 0;
};

// Walks the tree depth first and adds to nodes, which the caller must start at zero. A recipe
// reachable by two paths is counted once for each path.
void count_shader_nodes(const ImageRecipeRef& recipe, ShaderNodes& nodes) {
    // The conditional yields the chosen field itself, not a copy, so the increment lands in nodes.
    auto tally = [&](bool engine_code) { ++(engine_code ? nodes.engine : nodes.user); };
    if (const auto* point = recipe->op().get_if<PointEffectShaderOp>()) tally(point->engine_code);
    if (const auto* spatial = recipe->op().get_if<SpacialEffectShaderOp>()) tally(spatial->engine_code);
    if (const auto* colour = recipe->op().get_if<ColorTransformerShaderOp>()) {
        // A colour transformer can hold several passes, so it is counted per custom pass and not
        // per node; passes of other kinds are skipped.
        for (const ColorTransformerPass& pass : colour->passes) {
            if (const auto* custom = pass.get_if<ColorTransformerPass::Custom>()) tally(custom->engine_code);
        }
    }
    for (const ImageRecipeDependency& dependency : recipe->dependencies()) count_shader_nodes(dependency.recipe, nodes);
}

TEST(EffectSnippets, RunAsTheEnginesOwnCodeAndUserCodeDoesNot) {
    // The built-in effects' loops (median, zoom blur, palette) are bounded by the parameters
    // the effects allow and count against no user-code budget; user code's loops count.
    const ImageRecipeRef image = test::float_image(ctx(), 6, 4, noise(24, 3), ColorRepresentation::srgb());
    const std::vector<ProfiledColor> palette(64, ProfiledColor::new_oklaba(0.5f, 0, 0, 1));
    const ProfiledColor grey = ProfiledColor::new_oklaba(0.5f, 0, 0, 1);
    const std::pair<const char*, Result<ImageRecipeRef>> effects[] = {
            {"median", recipe::median(image, ctx(), crop_mask(), 5)},
            {"zoom blur", recipe::zoom_blur(image, ctx(), {3, 2}, 1, 1, 100)},
            {"kaleidoscope", recipe::kaleidoscope(image, ctx(), crop_mask(), 6, 0.5f, 0.5f, 2)},
            {"swirl", recipe::swirl(image, {3, 2}, 4, 1)},
            {"fisheye", recipe::fisheye(image, {3, 2}, 4, 1)},
            {"vignette", recipe::vignette(image, ctx(), {3, 2}, 2, 2, 1, 1)},
            {"film grain", recipe::film_grain(image, ctx(), 1, 1, 1, 1, 1, 1, 1)},
            {"liquify", recipe::liquify(image, 2, 1)},
            {"halftone", recipe::halftone(image, ctx(), crop_mask(), 3, grey, grey)},
            {"pixelate", recipe::pixelate(image, 3)},
            {"scanlines", recipe::scanlines(image, 2, 1, 0, 1)},
            {"emboss", recipe::emboss(image, ctx(), crop_mask(), 0.5f, 2, 1)},
            {"refine foreground", recipe::refine_foreground(image, ctx(), image)},
            {"palette reduction", recipe::palette_reduction(image, ctx(), palette)},
            {"vibrance", recipe::vibrance_adjustment(image, ctx(), 0.5f)},
            {"duotone", recipe::duotone(image, ctx(), grey, grey, 0.5f)},
            {"lightness threshold", recipe::lightness_threshold(image, ctx(), 0.5f)},
    };
    for (const auto& [name, built] : effects) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        ShaderNodes nodes;
        count_shader_nodes(*built, nodes);
        // An effect may be made of several shader nodes, so only a minimum is asked for. The user
        // count must be exactly 0: one helper shader built without the engine mark would fail its
        // effect here.
        EXPECT_GE(nodes.engine, 1);
        EXPECT_EQ(nodes.user, 0);
    }
    // One loop body that serves all three kinds of user shader. The recipes are only built and
    // inspected here, not rendered.
    const char* loop = "var x = 0.0;\nfor (var i = 0; i < 4; i++) { x += 0.25; }\nreturn vec4<f32>(x);";
    const Result<ImageRecipeRef> users[] = {
            recipe::point_effect_shader(image, loop, "", {3, 2}, {}, 2),
            recipe::spacial_effect_shader(image, loop, "", {}, 1),
            recipe::color_transformer_shader(image, loop, "", {}),
    };
    for (const Result<ImageRecipeRef>& built : users) {
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        ShaderNodes nodes;
        count_shader_nodes(*built, nodes);
        EXPECT_EQ(nodes.engine, 0);
        // Exactly one, which also shows that the source image adds no shader node of its own to
        // the counts.
        EXPECT_EQ(nodes.user, 1);
    }
}

TEST(RefineForeground, OpaqueMatteKeepsTheImageAndEmptyMatteClearsIt) {
    std::vector<Rgba> px = noise(36, 5);
    // Index 7 is column 1, row 1 of the 6 x 6 image. It is opaque, so a clamp to 1 anywhere on the
    // way would show as a plain mismatch.
    px[7] = {1.5f, 2.0f, 0.25f, 1.0f};  // linear values above 1 survive
    const ImageRecipeRef image = test::float_image(ctx(), 6, 6, px, linear());
    for (float matte_alpha : {1.0f, 0.0f}) {
        SCOPED_TRACE(matte_alpha);
        // The matte is uniform and white, so only its alpha differs between the two runs. It is
        // sRGB while the image is linear, and the result must take the image's representation, not
        // the matte's.
        const ImageRecipeRef matte = test::float_image(ctx(), 6, 6, std::vector<Rgba>(36, Rgba{1, 1, 1, matte_alpha}),
                                                       ColorRepresentation::srgb());
        auto refined = recipe::refine_foreground(image, ctx(), matte);
        ASSERT_TRUE(refined.ok()) << refined.error().to_string();
        EXPECT_EQ((*refined)->color_representation().value(), linear());
        auto r = test::render_raw(ctx(), *refined);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const Bounds2f b = (*refined)->working_space_bounds();
        const int ox = int(std::floor(b.min.x)), oy = int(std::floor(b.min.y));
        for (std::uint32_t y = 0; y < 6; ++y) {
            for (std::uint32_t x = 0; x < 6; ++x) {
                // Under an empty matte the colour must go to zero along with alpha; leftover
                // colour in transparent pixels would fail.
                const Rgba want = matte_alpha == 1.0f ? px[y * 6 + x] : Rgba{0, 0, 0, 0};
                const Rgba& got = r->at(x - ox, y - oy);
                for (int c = 0; c < 4; ++c)
                    EXPECT_TRUE(test::near_half(got[c], want[c], 2e-3f)) << x << "," << y << " " << c;
            }
        }
    }
}

}  // namespace
}  // namespace dl
