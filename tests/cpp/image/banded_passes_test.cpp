// A write in bands renders every operation's pixels once. For each shape of recipe users
// write (colour steps on a decoded picture, an orientation under them, rotations, wide and
// chained blurs, blends of several inputs, painters, custom shaders, a result read directly
// and through a blur under a crop), written in bands of
// a few rows, the texels each recipe node's executions rendered are counted through the
// render context's execution hook and set against those of the same recipe rendered whole:
// no node renders more than the whole render does, but for the rows of a margin that
// neighbouring bands both ask for (an eighth at most). The files are those of the whole
// render written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "banded_test_support.h"
#include "codec/half.h"
#include "codec/png.h"
#include "draw/painter.h"
#include "draw/shapes.h"
#include "color/icc_profile.h"
#include "image/color_builders.h"
#include "image/effects/blur.h"
#include "image/effects/color_tone.h"
#include "image/effects/distortion.h"
#include "image/files/image_file.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "test_context.h"

namespace dl {
namespace {

using test::crop;
using test::turn;

// Rows of 8 KiB at 16 bits: the writer's strips, and so the bands, are 32 rows high.
constexpr std::uint32_t kWidth = 1024;
constexpr std::uint32_t kHeight = 160;

Result<ImageRecipeRef> ellipse(const Context& c) {
    auto color = ProfiledColor::new_rgba(0.9f, 0.4f, 0.1f, 0.7f, ColorRepresentation::srgb()).value();
    DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, 2));
    DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
    DL_TRY_ASSIGN(
            PainterRef painter,
            Painter::add_illustration(Painter::make(), Ellipse{PathPoint::at(500.5f, 81.3f), Vector2f(400, 60), 0.3f},
                                      RenderStyle::create(brush, fill), {Transform2::identity()}));
    return ImageRecipe::painter(painter)->mark_color_representation(ColorRepresentation::srgb());
}

// Turned rectangles, every other one outlined, over `picture`.
Result<ImageRecipeRef> rectangles_over(const Context& c, const ImageRecipeRef& picture) {
    PainterRef painter = Painter::make();
    std::uint32_t s = 165;
    auto next = [&s](float low, float high) {
        s = s * 1664525u + 1013904223u;
        return low + (high - low) * float(s >> 8) / float(1u << 24);
    };
    for (int k = 0; k < 40; ++k) {
        auto color =
                ProfiledColor::new_rgba(next(0, 1), next(0, 1), next(0, 1), 1, ColorRepresentation::srgb()).value();
        DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
        DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, next(1, 4)));
        const Rectangle shape{PathPoint::at(next(-20, kWidth + 20), next(-20, kHeight + 20)),
                              Vector2f(next(20, 600), next(20, 400)), next(0, 3)};
        DL_TRY_ASSIGN(painter, Painter::add_illustration(
                                       painter, shape,
                                       RenderStyle::create(k % 2 == 0 ? std::optional(brush) : std::nullopt, fill),
                                       {Transform2::identity()}));
    }
    return ImageRecipe::painter(painter)->blend(picture, Transform2::identity(), BlendMode::Alpha);
}

// The recipe over two decoded pictures.
using Build = std::function<Result<ImageRecipeRef>(const Context&, ImageRecipeRef, ImageRecipeRef)>;

struct Case {
    std::string name;
    Build build;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
            {"colour step on the picture",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) { return recipe::brightness_adjust(a, c, 0.05f); }},
            {"chain of colour steps",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef saturated, recipe::saturation_adjust(a, c, 1.2f));
                 DL_TRY_ASSIGN(ImageRecipeRef brighter, recipe::brightness_adjust(saturated, c, -0.1f));
                 return recipe::color_invert(brighter);
             }},
            {"colour step on the picture turned upright",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) {
                 const ImageRecipeRef upright = ImageRecipe::create(ModifyOrientationOp{{a}, 4});
                 return recipe::saturation_adjust(upright, c, 0.8f);
             }},
            {"picture flipped top to bottom over a colour step",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef bright, recipe::brightness_adjust(a, c, 0.1f));
                 return ImageRecipe::create(ModifyOrientationOp{{bright}, 2});
             }},
            {"half turn of a blurred picture",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef blurred, recipe::gaussian_blur(a, c, 1.5f));
                 return ImageRecipe::create(ModifyOrientationOp{{blurred}, 1});
             }},
            {"sharpen", [](const Context& c, ImageRecipeRef a, ImageRecipeRef) { return recipe::sharpen(a, c, 2, 1); }},
            {"blur then a 45 degree turn",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef blurred, recipe::gaussian_blur(a, c, 1.5f));
                 return blurred->transform(turn(45, kWidth / 2.0f, kHeight / 2.0f));
             }},
            {"levelling turn, sharpen and vignette",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef level, a->transform(turn(2, kWidth / 2.0f, kHeight / 2.0f)));
                 DL_TRY_ASSIGN(ImageRecipeRef sharp, recipe::sharpen(level, c, 2, 1));
                 DL_TRY_ASSIGN(ImageRecipeRef saturated, recipe::saturation_adjust(sharp, c, 1.2f));
                 return recipe::vignette(saturated, c, Point2f{512, 80}, 300, 50, 40, 0.5f);
             }},
            {"wide blur",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) { return recipe::gaussian_blur(a, c, 9); }},
            // Each band asks for its rows and 30 above and below them of the convolution.
            {"tall one-column kernel",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, a->convert_to_rgb(c, PixelEncoding::Linear));
                 std::vector<float> kernel(61);
                 for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = float(1 + i % 7) / 240.0f;
                 return recipe::convolution(linear, kernel, 1, 61, true);
             }},
            {"chained blurs",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 for (float sigma : {3.0f, 4.0f, 2.5f}) {
                     DL_TRY_ASSIGN(a, recipe::gaussian_blur(a, c, sigma));
                 }
                 return a;
             }},
            {"blend of several inputs",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef b) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef blurred, recipe::gaussian_blur(b, c, 2));
                 DL_TRY_ASSIGN(ImageRecipeRef painted, ellipse(c));
                 const ImageRecipeRef under = blurred->blend(a, turn(10, 400, 50), BlendMode::Alpha);
                 return painted->blend(under, Transform2::identity(), BlendMode::Alpha);
             }},
            {"blurred painter",
             [](const Context& c, ImageRecipeRef, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef painted, ellipse(c));
                 return recipe::gaussian_blur(painted, c, 2);
             }},
            // A result read both directly and through a blur, under a crop: the whole plan
            // renders it at two sizes.
            {"cropped sharpened painter",
             [](const Context& c, ImageRecipeRef, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef painted, ellipse(c));
                 DL_TRY_ASSIGN(ImageRecipeRef sharp, recipe::sharpen(painted, c, 3, 1));
                 return crop(c, sharp, Bounds2f({130.5f, 12.25f}, {880, 150}));
             }},
            {"cropped sharpened freeform shader",
             [](const Context& c, ImageRecipeRef, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(
                         ImageRecipeRef drawn,
                         recipe::freeform_shader("return vec4<f32>(fract(canvas_position * 0.01), 0.5, 1.0);", "",
                                                 Bounds2f({0, 0}, {kWidth, kHeight}), ColorRepresentation::srgb(), {}));
                 DL_TRY_ASSIGN(ImageRecipeRef sharp, recipe::sharpen(drawn, c, 2, 1));
                 return crop(c, sharp, Bounds2f({20, 30}, {1000, 140}));
             }},
            {"unsharp mask written out over a cropped and scaled picture, cropped",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef cropped, crop(c, a, Bounds2f({100, 10}, {900, 150})));
                 Transform2 grow;
                 grow.forward.m = {1.2f, 0, -120, 0, 1.2f, -12, 0, 0, 1};
                 grow.inverse.m = {1 / 1.2f, 0, 100, 0, 1 / 1.2f, 10, 0, 0, 1};
                 DL_TRY_ASSIGN(ImageRecipeRef x, cropped->transform(grow));
                 DL_TRY_ASSIGN(ImageRecipeRef blurred, recipe::gaussian_blur(x, c, 2.5f));
                 const ImageRecipeRef detail = x->blend(blurred, Transform2::identity(), BlendMode::Subtract);
                 const ImageRecipeRef sharp = detail->blend(x, Transform2::identity(), BlendMode::Add);
                 return crop(c, sharp, Bounds2f({40.5f, 20}, {900, 150}));
             }},
            // The layer the rectangles are drawn in is drawn once for every band: over the
            // extent the whole render draws it, for the same texels. In linear values, the
            // file's encoding is a pass of its own over the result.
            {"turned rectangles painted over a picture, scaled, flipped and cropped within pixels",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, a->convert_to_rgb(c, PixelEncoding::Linear));
                 DL_TRY_ASSIGN(ImageRecipeRef painted, rectangles_over(c, linear));
                 Transform2 grow;
                 grow.forward.m = {1.5f, 0, 0, 0, 1.5f, 0, 0, 0, 1};
                 grow.inverse.m = {1 / 1.5f, 0, 0, 0, 1 / 1.5f, 0, 0, 0, 1};
                 DL_TRY_ASSIGN(ImageRecipeRef scaled, painted->transform(grow));
                 const ImageRecipeRef flipped = ImageRecipe::create(ModifyOrientationOp{{scaled}, 2});
                 return crop(c, flipped, Bounds2f({5.5f, 1.5f}, {1496, 224.3f}));
             }},
            {"custom shaders",
             [](const Context& c, ImageRecipeRef a, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef bright, recipe::brightness_adjust(a, c, 0.1f));
                 DL_TRY_ASSIGN(ImageRecipeRef point,
                               recipe::point_effect_shader(bright, "return sample(position) * 0.8;", "",
                                                           Point2f{400, 50}, {}, 300));
                 return recipe::color_transformer_shader(point, "return vec4<f32>(input.bgr, input.a);", "", {});
             }},
    };
    return table;
}

// The texels each recipe node's executions rendered while `run` ran, by recipe hash.
std::map<std::uint64_t, std::uint64_t> texels_rendered(const std::function<void()>& run) {
    std::map<std::uint64_t, std::uint64_t> texels;
    RenderContext::set_execution_hook_for_testing(
            [&](std::uint64_t recipe, std::uint64_t count) { texels[recipe] += count; });
    run();
    RenderContext::set_execution_hook_for_testing(nullptr);
    return texels;
}

TEST(BandedPasses, EachOperationRendersItsPixelsOnceWithTheWholeRendersBytes) {
    const std::vector<std::uint8_t> first = test::banded_picture_png(kWidth, kHeight, 12345),
                                    second = test::banded_picture_png(kWidth, kHeight, 777);
    for (const Case& test_case : cases()) {
        SCOPED_TRACE(test_case.name);
        for (std::size_t workers : {1, 2, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Context& context = test::shared_context(workers);
            auto a = Image::new_from_bytes(context, first);
            auto b = Image::new_from_bytes(context, second);
            ASSERT_TRUE(a.ok() && b.ok());
            auto built = test_case.build(context, image_recipe_root_from_image(*a), image_recipe_root_from_image(*b));
            ASSERT_TRUE(built.ok()) << built.error().to_string();
            // Banded first: the whole render leaves its results in the texture cache.
            Result<ByteBlocks> banded = Error::InternalUnexpected("not written");
            const auto in_bands = texels_rendered([&] { banded = render_to_png_blocking(*built, context, 8); });
            ASSERT_TRUE(banded.ok()) << banded.error().to_string();
            Result<Image> rendered = Error::InternalUnexpected("not rendered");
            const auto whole = texels_rendered([&] { rendered = render_to_image_blocking(*built, context); });
            ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
            auto written = rendered->write_to_bytes_blocking(context);
            ASSERT_TRUE(written.ok()) << written.error().to_string();
            EXPECT_TRUE(std::move(*banded).take() == *written);

            std::uint64_t total_in_bands = 0, total_whole = 0;
            for (const auto& [recipe, texels] : in_bands) {
                auto found = whole.find(recipe);
                // Only the encoding's pass over the 65536 halves is not the whole render's.
                if (found == whole.end()) {
                    EXPECT_LE(texels, 65536u) << "recipe " << recipe;
                    continue;
                }
                EXPECT_LE(texels, found->second + found->second / 8) << "recipe " << recipe;
                total_in_bands += texels;
                total_whole += found->second;
            }
            EXPECT_LE(total_in_bands, total_whole + total_whole / 8);
        }
    }
}

// An 8-bit RGBA picture of `width` x `height` with detail everywhere.
std::vector<std::uint8_t> sized_picture_png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rows(std::size_t{width} * height * 4);
    std::uint32_t s = width * 7919u + height;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        const std::size_t x = (i / 4) % width, y = (i / 4) / width;
        rows[i] = i % 4 == 3 ? static_cast<std::uint8_t>(128 + (s >> 25))
                             : static_cast<std::uint8_t>((x * 3 + y * 5 + (i % 4) * 40 + (s >> 27)) & 0xff);
    }
    codec::PngWriteInfo info{width, height, 8, codec::PngWriteColorType::RGBA, {}};
    return codec::encode_png(info, rows).value();
}

// The colour recipes users write most, over a picture.
using ColourBuild = std::function<Result<ImageRecipeRef>(const Context&, ImageRecipeRef)>;

struct ColourCase {
    std::string name;
    ColourBuild build;
};

const std::vector<ColourCase>& colour_cases() {
    static const std::vector<ColourCase> table = {
            {"brightness", [](const Context& c, ImageRecipeRef a) { return recipe::brightness_adjust(a, c, 0.05f); }},
            {"saturation", [](const Context& c, ImageRecipeRef a) { return recipe::saturation_adjust(a, c, 1.2f); }},
            {"contrast",
             [](const Context& c, ImageRecipeRef a) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, a->convert_to_rgb(c, PixelEncoding::Linear));
                 const CurveType s(PivotedSigmoid{0.5f, 1.0f});
                 return recipe::rgb_curve(linear, {s, s, s, CurveType::identity()});
             }},
            {"curve",
             [](const Context&, ImageRecipeRef a) -> Result<ImageRecipeRef> {
                 const CurveType g(Gamma{1.8f});
                 return recipe::rgb_curve(a, {g, g, g, CurveType::identity()});
             }},
            {"profile conversion",
             [](const Context& c, ImageRecipeRef a) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ColorRepresentation p3,
                               ColorRepresentation::create(ColorProfile::icc(ICCProfile::display_p3()),
                                                           PixelEncoding::Encoded));
                 return a->convert_to_color_representation(c, p3);
             }},
    };
    return table;
}

// Colour recipes over a decoded picture, upright or turned as an EXIF orientation turns it
// (2 to 8 are the orientation codes 0 to 6), written in bands: the whole render's file
// byte for byte, with the colour step rendered band by band (no execution but the
// picture's own renders as much as the whole result), at sizes about multiples of the
// texture pool's 256 and one pixel wide or high.
TEST(BandedPasses, ColourRecipesStreamInBandsWithTheWholeRendersBytes) {
    struct Size {
        std::uint32_t width, height;
    };
    const std::vector<Size> sizes = {{1023, 257}, {1025, 255}, {1, 700}, {700, 1}};
    const std::vector<std::optional<std::uint8_t>> orientations = {std::nullopt, 4, 1, 6, 2};
    for (const Size& size : sizes) {
        const std::vector<std::uint8_t> file = sized_picture_png(size.width, size.height);
        for (std::size_t workers : {1, 2, 8}) {
            const Context& context = test::shared_context(workers);
            for (const std::optional<std::uint8_t>& orientation : orientations) {
                for (const ColourCase& test_case : colour_cases()) {
                    SCOPED_TRACE(test_case.name + ", " + std::to_string(size.width) + " x " +
                                 std::to_string(size.height) + ", workers " + std::to_string(workers) +
                                 ", orientation " + (orientation ? std::to_string(*orientation) : "none"));
                    auto image = Image::new_from_bytes(context, file);
                    ASSERT_TRUE(image.ok());
                    const ImageRecipeRef root = image_recipe_root_from_image(*image);
                    const ImageRecipeRef picture =
                            orientation ? ImageRecipe::create(ModifyOrientationOp{{root}, *orientation}) : root;
                    auto built = test_case.build(context, picture);
                    ASSERT_TRUE(built.ok()) << built.error().to_string();
                    Result<ByteBlocks> banded = Error::InternalUnexpected("not written");
                    std::uint64_t largest = 0;
                    RenderContext::set_execution_hook_for_testing([&](std::uint64_t recipe, std::uint64_t count) {
                        if (recipe != root->hash()) largest = std::max(largest, count);
                    });
                    banded = render_to_png_blocking(*built, context, 8);
                    RenderContext::set_execution_hook_for_testing(nullptr);
                    ASSERT_TRUE(banded.ok()) << banded.error().to_string();
                    auto rendered = render_to_image_blocking(*built, context);
                    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
                    auto written = rendered->write_to_bytes_blocking(context);
                    ASSERT_TRUE(written.ok()) << written.error().to_string();
                    EXPECT_TRUE(std::move(*banded).take() == *written);
                    // Bands of 32 rows (the writer's strips at these widths): several of them
                    // whenever the result is more than a strip high.
                    const std::uint32_t result_height =
                            orientation && orientation_swaps_axes(*orientation) ? size.width : size.height;
                    if (size.width > 1 && size.height > 1 && result_height > 64) {
                        EXPECT_LT(largest, std::uint64_t{size.width} * size.height);
                    }
                }
            }
        }
    }
}

// The texels of a rendered image as floats (8-bit or half-float RGBA).
std::vector<float> texels_of(const Context& context, const Image& image) {
    const SharedTextureHandle texture = image.texture();
    auto bytes = context.device().read_texture(texture->texture());
    EXPECT_TRUE(bytes.ok());
    std::vector<float> out;
    if (!bytes.ok()) return out;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes->data());
    const std::size_t count = std::size_t{texture->width()} * texture->height() * 4;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(texture->format() == WGPUTextureFormat_RGBA8Unorm
                              ? b[i] / 255.0f
                              : codec::half_to_float(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8))));
    }
    return out;
}

// A colour step over a picture renders only what a crop of it shows; that part is kept
// for that crop, not as the step's whole result: rendering the step whole afterwards
// gives the whole picture (within the rounding of a half-float result read again, 1/256).
TEST(BandedPasses, PartOfAColourStepIsNotCachedAsItsWhole) {
    const Context& context = test::shared_context(2);
    const std::vector<std::uint8_t> file = sized_picture_png(300, 200);
    auto fresh = Image::new_from_bytes(context, file);
    auto image = Image::new_from_bytes(context, file);
    ASSERT_TRUE(fresh.ok() && image.ok());
    auto expected_recipe = recipe::brightness_adjust(image_recipe_root_from_image(*fresh), context, 0.1f);
    ASSERT_TRUE(expected_recipe.ok());
    auto expected = render_to_image_blocking(*expected_recipe, context);
    ASSERT_TRUE(expected.ok()) << expected.error().to_string();

    auto bright = recipe::brightness_adjust(image_recipe_root_from_image(*image), context, 0.1f);
    ASSERT_TRUE(bright.ok());
    const Bounds2f rect(Point2f(Tuple<2, float>(20, 30)), Point2f(Tuple<2, float>(90, 70)));
    auto mask = crop_mask_painter(context, rect);
    ASSERT_TRUE(mask.ok());
    auto cropped = (*bright)->cropped(rect, std::move(*mask));
    ASSERT_TRUE(cropped.ok()) << cropped.error().to_string();
    auto part = render_to_image_blocking(*cropped, context);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    auto whole = render_to_image_blocking(*bright, context);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    ASSERT_EQ(whole->texture()->width(), expected->texture()->width());
    ASSERT_EQ(whole->texture()->height(), expected->texture()->height());
    const std::vector<float> got = texels_of(context, *whole), want = texels_of(context, *expected);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, 1.0f / 256);
}

}  // namespace
}  // namespace dl
