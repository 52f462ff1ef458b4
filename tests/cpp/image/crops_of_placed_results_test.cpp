// Results placed off the pixel grid (scaled by a factor that leaves their bounds within
// pixels) and then flipped, turned or read around their pixels, cropped to whole-pixel
// rectangles at odd offsets, directly and from a crop of the result to its bounds, and
// written: the pixels of the uncropped result there, exactly.
// An orientation placed by a scale reads whole texels of its source, which must be planned
// where those texels lie; an operation reading around its pixels under a scale samples
// between texels, up to the texel beyond the last pixel a crop's bounds end within.
// Turned, such an operation's resampling reaches pixels beyond its turned edge, faintly.
// Every one-row crop of those shows the whole render's pixels: the edge pixels, and the
// reads of the first and last rows, which take a little of the texel beyond their reach.
// A palette reduction shows a faint pixel a crop failed to draw even where its alpha is
// written as zero: under it lies the palette colour nearest its own colour, not black's.
// A colour step over a crop joins the chain under the crop in one pass, as in the whole
// render, whatever an earlier crop left in the texture cache.
// A colour step that draws on transparent pixels too (derivatives beside an edge, a
// palette) over a scaled crop draws, in a crop of its result, the pixels beside the
// crop's edge the whole render draws.
// A colour step over a flipped or half-turned picture placed off the pixel grid renders
// the texels a blend reads there, one beyond each pixel's flipped area: a crop's rows are
// the whole render's, not transparent. One taking derivatives pairs the picture's texels
// in quads that, flipped, are not the screen's: a crop's flipped picture holds every
// partner.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "banded_test_support.h"
#include "codec/png.h"
#include "color/color_representation.h"
#include "color/icc_profile.h"
#include "draw/painter.h"
#include "draw/shapes.h"
#include "image/color_builders.h"
#include "image/effects/color_tone.h"
#include "image/execution.h"
#include "image/effects/blur.h"
#include "image/files/image_file.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "result_assertions.h"
#include "test_context.h"

namespace dl {
namespace {

Bounds2f rect_of(float x0, float y0, float x1, float y1) { return Bounds2f({x0, y0}, {x1, y1}); }

// x -> scale x + (dx, dy).
Transform2 scaled_by(float scale, float dx, float dy) {
    Transform2 t;
    t.forward.m = {scale, 0, dx, 0, scale, dy, 0, 0, 1};
    t.inverse.m = {1 / scale, 0, -dx / scale, 0, 1 / scale, -dy / scale, 0, 0, 1};
    return t;
}

// A recipe over the picture, named; cropped to each of its rows too where `every_row`,
// and perhaps with a crop of its own, (x, y, width, height) from the result's first pixel,
// besides the crops every case is cropped to.
struct PlacedCase {
    std::string name;
    std::function<Result<ImageRecipeRef>(const Context&, const ImageRecipeRef&)> build;
    // The first rows of strips of three rows across the result cropped besides the others.
    std::vector<float> strips_from = {};
    bool every_row = false;
    std::optional<std::array<float, 4>> own_crop = std::nullopt;
};

std::vector<PlacedCase> placed_cases() {
    std::vector<PlacedCase> cases;
    // Each orientation of a picture moved within pixels (drawn for the region asked of
    // it), scaled 2.68 times: the orientation, placed by the scale, reads the source's
    // whole texels flipped.
    for (std::uint8_t code = 0; code <= 6; ++code) {
        cases.push_back({"orientation " + std::to_string(code) + " under a scale",
                         [code](const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                             DL_TRY_ASSIGN(ImageRecipeRef moved, x->transform(scaled_by(1, 0.3f, -0.6f)));
                             return moved->modify_orientation(code)->transform(scaled_by(2.68539f, -0.77f, 0.3f));
                         }});
    }
    // An erosion of a picture moved within pixels, scaled to bounds ending past the middle
    // of a pixel, flipped top to bottom: a crop's rows map onto rows ending within the last
    // pixel the flip reads, whose window reaches a row beyond those bounds' own reach. Its
    // reads under the scale lie between texels: a one-row crop's first and last reads take
    // the texel beyond their window's reach too.
    cases.push_back({"an erosion under a scale, flipped",
                     [](const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                         DL_TRY_ASSIGN(ImageRecipeRef moved, x->transform(scaled_by(1, 0.3f, -0.6f)));
                         DL_TRY_ASSIGN(ImageRecipeRef eroded, recipe::morphological_min(moved, 4));
                         DL_TRY_ASSIGN(ImageRecipeRef placed, eroded->transform(scaled_by(1.06968f, 14.99f, 13.18f)));
                         return placed->modify_orientation(2);
                     },
                     {},
                     true});
    // An erosion and a dilation of translucent rectangles painted over the picture (values
    // beyond 8 bits), scaled: each pixel's taps are found through its working space and back
    // to the screen, a hair beside the texel centres they aim at, so each bilinear read also
    // weighs the texel beyond, which must hold the whole render's value there.
    for (const bool is_max : {false, true}) {
        cases.push_back({is_max ? "a dilation of painted rectangles under a scale"
                                : "an erosion of painted rectangles under a scale",
                         [is_max](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                             DL_TRY_ASSIGN(ProfiledColor color, ProfiledColor::new_rgba(0.8f, 0.3f, 0.55f, 0.7f,
                                                                                        ColorRepresentation::srgb()));
                             DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
                             PainterRef painter = Painter::make();
                             for (const Rectangle& shape : {Rectangle{PathPoint::at(40, 15), Vector2f(70, 30), 0.3f},
                                                            Rectangle{PathPoint::at(15, 50), Vector2f(90, 35), 2.0f}}) {
                                 DL_TRY_ASSIGN(painter, Painter::add_illustration(
                                                                painter, shape, RenderStyle::create(std::nullopt, fill),
                                                                {Transform2::identity()}));
                             }
                             const ImageRecipeRef painted =
                                     ImageRecipe::painter(painter)
                                             ->mark_color_representation(ColorRepresentation::srgb())
                                             ->blend(x, Transform2::identity(), BlendMode::Alpha);
                             DL_TRY_ASSIGN(ImageRecipeRef filtered, is_max ? recipe::morphological_max(painted, 3)
                                                                           : recipe::morphological_min(painted, 2));
                             return filtered->transform(scaled_by(1.05756f, 0.14725f, 1.90395f));
                         },
                         is_max ? std::vector<float>{12, 65} : std::vector<float>{60, 64}});
    }
    // Colour steps ending beyond 8 bits, whose file's encoding joins them in one pass: over
    // a crop of a crop, as over one crop, they run beneath the crops, as in the whole render.
    cases.push_back({"an identity colour step in ACEScg, then an exposure",
                     [](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                         DL_TRY_ASSIGN(ColorRepresentation aces,
                                       ColorRepresentation::create(ColorProfile::icc(ICCProfile::aces_cg()),
                                                                   PixelEncoding::Linear));
                         DL_TRY_ASSIGN(ImageRecipeRef converted, x->convert_to_color_representation(c, aces));
                         DL_TRY_ASSIGN(ImageRecipeRef step,
                                       recipe::color_transformer_shader(converted, "return input;", "", {}));
                         return recipe::exposure_adjust(step, c, 0.3f);
                     }});
    // A picture grown by a maximum or a blur, turned by 0.1 rad: the faint stepped edge
    // beyond the turned bounds lies outside the screen box of the part of those bounds a
    // row needs, but inside the box of the whole.
    cases.push_back({"a maximum of 3, turned",
                     [](const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                         DL_TRY_ASSIGN(ImageRecipeRef grown, recipe::morphological_max(x, 3));
                         return grown->transform(Transform2::rotation(0.1f));
                     },
                     {},
                     true});
    cases.push_back({"a blur of sigma 1, turned",
                     [](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                         DL_TRY_ASSIGN(ImageRecipeRef grown, recipe::gaussian_blur(x, c, 1.0f));
                         return grown->transform(Transform2::rotation(0.1f));
                     },
                     {},
                     true});
    // A blurred picture turned and reduced to a palette holding a colour near black: at the
    // bottom of one column its faint tail (alpha 4e-6, written as zero) carries a light
    // palette colour, which a crop of that column that leaves the pixel undrawn writes as
    // the colour nearest black.
    cases.push_back({"a blurred picture turned and reduced to a palette",
                     [](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                         DL_TRY_ASSIGN(ImageRecipeRef blurred, recipe::gaussian_blur(x, c, 1.0f));
                         DL_TRY_ASSIGN(ImageRecipeRef turned, blurred->transform(test::turn(33.1f, 60, 40)));
                         return recipe::palette_reduction(turned, c,
                                                          {ProfiledColor::new_oklaba(0.3f, 0.05f, -0.1f, 1),
                                                           ProfiledColor::new_oklaba(0.8f, -0.02f, 0.1f, 1),
                                                           ProfiledColor::new_oklaba(0.6f, 0.1f, 0.05f, 1),
                                                           ProfiledColor::new_oklaba(0.95f, 0.0f, 0.0f, 1),
                                                           ProfiledColor::new_oklaba(0.02f, 0.0f, 0.0f, 1)});
                     },
                     {},
                     false,
                     std::array<float, 4>{112, 0, 1, 161}});
    // A crop of a picture after a colour step, blended over that crop in linear values,
    // scaled: the conversion over the second crop goes beneath it and runs in one pass with
    // the step under it, also where the first crop, fused first, took that step's result
    // from the texture cache (an earlier crop left it there).
    cases.push_back(
            {"a crop after a colour step, over that crop in linear values, scaled",
             [](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef brighter, recipe::brightness_adjust(x, c, 0.1f));
                 DL_TRY_ASSIGN(ImageRecipeRef cropped, test::crop(c, brighter, rect_of(11.18f, 12.02f, 110.1f, 87.3f)));
                 DL_TRY_ASSIGN(ImageRecipeRef linear, cropped->convert_to_rgb(c, PixelEncoding::Linear));
                 return cropped->blend(linear, Transform2::identity(), BlendMode::Alpha)->transform(scaled_by(3, 0, 0));
             }});
    // A crop of the picture scaled so that its top edge lies on row 5 and its left edge
    // within a pixel, under a colour step drawing on transparent pixels too: user code taking
    // derivatives (row 4, paired with row 5 in a quad, takes the picture's edge) or a
    // reduction to a palette (every pixel of the result). A crop of the result at row 4
    // away from the left edge samples the picture's crop itself in the scale's pass, which
    // must cover that row as the whole render's pass over the crop's own rendering does.
    for (const bool derivatives : {true, false}) {
        cases.push_back({derivatives ? "a scaled crop under user code taking derivatives"
                                     : "a scaled crop reduced to a palette",
                         [derivatives](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                             DL_TRY_ASSIGN(ImageRecipeRef cropped,
                                           test::crop(c, x, rect_of(8.25f, 10.5f, 104.3f, 86.3f)));
                             DL_TRY_ASSIGN(ImageRecipeRef placed, cropped->transform(scaled_by(1.25f, -5, -8.125f)));
                             if (!derivatives) {
                                 return recipe::palette_reduction(placed, c,
                                                                  {ProfiledColor::new_oklaba(0.3f, 0.05f, -0.1f, 1),
                                                                   ProfiledColor::new_oklaba(0.8f, -0.02f, 0.1f, 1)});
                             }
                             return recipe::color_transformer_shader(
                                     placed,
                                     "return vec4<f32>(mix(input.rgb, abs(dpdy(input.rgb)) + abs(dpdx(input.rgb)), "
                                     "0.5), input.a);",
                                     "", {});
                         },
                         {},
                         false,
                         std::array<float, 4>{31, 4, 60, 40}});
    }
    // A flip or a half turn of a picture off the origin (moved, cropped beyond its edges, or
    // grown by a blur or a sharpening), a colour step, then a placement off the pixel grid
    // or a scale: the step runs over the source's texels flipped, and a blend reading pixel
    // n at its corner reads the texel beyond the far end of that pixel's flipped area, which
    // the step must render. A step taking derivatives pairs the picture's texels in quads,
    // which flipped are not the screen's: a column starting a screen quad reads a texel
    // whose partner lies beyond the flipped column. Each row: the orientation code, how the
    // picture is put off the origin, the step, how the result is placed, whether every row
    // is cropped, and a crop of its own.
    using Step = std::function<Result<ImageRecipeRef>(const Context&, const ImageRecipeRef&)>;
    struct FlippedStep {
        std::uint8_t code;
        std::string source_name;
        Step source;
        std::string step_name;
        Step step;
        Transform2 placement;
        bool every_row;
        std::optional<std::array<float, 4>> own_crop = std::nullopt;
    };
    const Step moved = [](const Context&, const ImageRecipeRef& x) { return x->transform(scaled_by(1, -1, 0)); };
    const Step exposure = [](const Context& c, const ImageRecipeRef& x) { return recipe::exposure_adjust(x, c, 0.3f); };
    const std::vector<FlippedStep> flipped_steps = {
            {1, "a moved picture", moved, "an exposure", exposure, scaled_by(1, 0.5f, 0.5f), true},
            {2, "a moved picture", moved, "an exposure", exposure, scaled_by(1, 0.5f, 0.5f), true},
            {1, "a blurred picture",
             [](const Context& c, const ImageRecipeRef& x) { return recipe::gaussian_blur(x, c, 1.0f); }, "an exposure",
             exposure, scaled_by(2, 0, 0), false},
            {2, "a picture cropped beyond its edges",
             [](const Context& c, const ImageRecipeRef& x) { return test::crop(c, x, rect_of(-3, -2, 133, 99)); },
             "a grayscale", [](const Context& c, const ImageRecipeRef& x) { return recipe::grayscale(x, c); },
             scaled_by(2, 0, 0), false},
            {1, "a picture cropped beyond its edges",
             [](const Context& c, const ImageRecipeRef& x) { return test::crop(c, x, rect_of(-3, -2, 133, 99)); },
             "a step of user code making every pixel opaque",
             [](const Context&, const ImageRecipeRef& x) {
                 return recipe::color_transformer_shader(x, "return vec4<f32>(input.rgb, 1.0);", "", {});
             },
             scaled_by(2, 0, 0), true},
            {0, "a sharpened picture",
             [](const Context& c, const ImageRecipeRef& x) { return recipe::sharpen(x, c, 1.0f, 0.7f); },
             "a step of user code",
             [](const Context&, const ImageRecipeRef& x) {
                 return recipe::color_transformer_shader(x, "return vec4<f32>(input.gbr, input.a);", "", {});
             },
             scaled_by(1, 0.5f, -0.5f), false},
            {0, "a moved picture", moved, "a step of user code taking derivatives",
             [](const Context&, const ImageRecipeRef& x) {
                 return recipe::color_transformer_shader(
                         x, "return vec4<f32>(abs(dpdx(input.rgb)) * 4.0 + input.rgb * 0.5, input.a);", "", {});
             },
             scaled_by(1, 0.5f, 0.5f), false, std::array<float, 4>{40, 10, 1, 60}},
    };
    for (const FlippedStep& row : flipped_steps) {
        cases.push_back({"orientation " + std::to_string(row.code) + " of " + row.source_name + ", " + row.step_name +
                                 ", placed off the pixel grid",
                         [row](const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                             DL_TRY_ASSIGN(ImageRecipeRef off_origin, row.source(c, x));
                             DL_TRY_ASSIGN(ImageRecipeRef stepped,
                                           row.step(c, off_origin->modify_orientation(row.code)));
                             return stepped->transform(row.placement);
                         },
                         {},
                         row.every_row,
                         row.own_crop});
    }
    return cases;
}

// The decoded pixels of `recipe` rendered whole and written.
Result<codec::DecodedPng> written(const ImageRecipeRef& recipe, const Context& context) {
    DL_TRY_ASSIGN(auto image, render_to_image_blocking(recipe, context));
    DL_TRY_ASSIGN(auto file, image.write_to_bytes_blocking(context));
    return codec::decode_png(file);
}

// How many pixels of `part` (a crop at `rect`) differ from `whole` (whose first pixel is at
// `origin`) there.
std::size_t pixels_differing(const codec::DecodedPng& part, const codec::DecodedPng& whole, Point2i origin,
                             const Bounds2f& rect) {
    const std::size_t texel = whole.info.row_bytes / whole.info.width;
    const std::size_t width = part.info.width, height = part.info.height;
    const std::size_t wx = static_cast<std::size_t>(rect.min.x) - origin.x;
    const std::size_t wy = static_cast<std::size_t>(rect.min.y) - origin.y;
    std::size_t differing = 0;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* a = part.pixels.data() + y * part.info.row_bytes;
        const std::uint8_t* w = whole.pixels.data() + (wy + y) * whole.info.row_bytes + wx * texel;
        for (std::size_t x = 0; x < width; ++x) {
            if (!std::equal(a + x * texel, a + (x + 1) * texel, w + x * texel)) ++differing;
        }
    }
    return differing;
}

TEST(CropsOfPlacedResults, ShowTheUncroppedResultsPixelsExactly) {
    const Context& context = test::shared_context(2);
    auto image = Image::new_from_bytes(context, test::banded_picture_png(130, 96, 33));
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    const ImageRecipeRef picture = image_recipe_root_from_image(*image);
    for (const PlacedCase& placed : placed_cases()) {
        SCOPED_TRACE(placed.name);
        auto built = placed.build(context, picture);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        const Bounds2i b = integer_top_bounds((*built)->working_space_bounds());
        const float x0 = float(b.min.x), y0 = float(b.min.y), x1 = float(b.max.x), y1 = float(b.max.y);
        const float w = x1 - x0, h = y1 - y0;
        // A part at odd offsets, one reaching the far edges, and strips of rows across (the
        // case's own too).
        std::vector<Bounds2f> rects = {
                rect_of(x0 + 31, y0 + 17, x0 + std::floor(w * 0.7f), y0 + std::floor(h * 0.6f)),
                rect_of(x0 + 3, y0 + std::floor(h * 0.5f) + 1, x1, y1),
                rect_of(x0, y0 + 1, x1, y0 + 4),
                rect_of(x0, y1 - 3, x1, y1 - 1),
        };
        for (const float row : placed.strips_from) rects.push_back(rect_of(x0, row, x1, row + 3));
        if (placed.own_crop) {
            const auto [x, y, cw, ch] = *placed.own_crop;
            ASSERT_TRUE(x + cw <= w && y + ch <= h) << "the own crop lies outside the result";
            rects.push_back(rect_of(x0 + x, y0 + y, x0 + x + cw, y0 + y + ch));
        }
        // Each rectangle cropped directly and from a crop of the result to its bounds, both
        // written before the whole (whose results, in the texture cache, would serve them).
        std::vector<std::pair<codec::DecodedPng, codec::DecodedPng>> parts;
        for (const Bounds2f& rect : rects) {
            auto cropped = test::crop(context, *built, rect);
            ASSERT_TRUE(cropped.ok()) << cropped.error().to_string();
            auto outer = test::crop(context, *built, rect_of(x0, y0, x1, y1));
            ASSERT_TRUE(outer.ok()) << outer.error().to_string();
            auto twice = test::crop(context, *outer, rect);
            ASSERT_TRUE(twice.ok()) << twice.error().to_string();
            DL_ASSERT_OK_AND_ASSIGN(codec::DecodedPng part, written(*cropped, context));
            DL_ASSERT_OK_AND_ASSIGN(codec::DecodedPng part_of_part, written(*twice, context));
            parts.emplace_back(std::move(part), std::move(part_of_part));
        }
        DL_ASSERT_OK_AND_ASSIGN(const codec::DecodedPng whole, written(*built, context));
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const Bounds2f& rect = rects[i];
            SCOPED_TRACE("crop (" + std::to_string(rect.min.x) + ", " + std::to_string(rect.min.y) + ") to (" +
                         std::to_string(rect.max.x) + ", " + std::to_string(rect.max.y) + ")");
            const codec::DecodedPng& part = parts[i].first;
            ASSERT_EQ(part.info.width, std::uint32_t(rect.max.x - rect.min.x));
            ASSERT_EQ(part.info.height, std::uint32_t(rect.max.y - rect.min.y));
            ASSERT_EQ(part.info.row_bytes / part.info.width, whole.info.row_bytes / whole.info.width);
            EXPECT_EQ(pixels_differing(part, whole, b.min, rect), 0u);
            EXPECT_EQ(pixels_differing(parts[i].second, whole, b.min, rect), 0u) << "a crop of a crop";
        }
        if (!placed.every_row) continue;
        std::vector<int> rows_differing;
        for (float y = y0; y < y1; ++y) {
            const Bounds2f row = rect_of(x0, y, x1, y + 1);
            auto cropped = test::crop(context, *built, row);
            ASSERT_TRUE(cropped.ok()) << cropped.error().to_string();
            DL_ASSERT_OK_AND_ASSIGN(const codec::DecodedPng part, written(*cropped, context));
            if (pixels_differing(part, whole, b.min, row) != 0) {
                rows_differing.push_back(static_cast<int>(y));
            }
        }
        EXPECT_EQ(rows_differing, std::vector<int>{}) << "one-row crops differing from the whole render";
    }
}

}  // namespace
}  // namespace dl
