// Recipes written straight to PNG in bands of rows: the same bytes as the image rendered
// whole and then written, for several band heights and worker counts, also when the
// result is smaller than one band, empty, written from a task on a one-worker pool, or
// handed to a sink as it is made. A result in linear values reaches the file through its
// encoding's samples per half, not through the encoding's pass as the whole render does:
// the same bytes again, for values of every range.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/png.h"
#include "draw/crop_mask.h"
#include "draw/painter.h"
#include "draw/shapes.h"
#include "image/color_builders.h"
#include "image/effects/blur.h"
#include "image/banded_execution.h"
#include "image/files/image_file.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "kit/async.h"
#include "test_context.h"

namespace dl {
namespace {

// 8-bit RGBA rows with detail everywhere, so that a band boundary that moved one pixel shows.
std::vector<std::uint8_t> picture_png(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rows(std::size_t{w} * h * 4);
    std::uint32_t s = 12345;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        const std::size_t x = (i / 4) % w, y = (i / 4) / w;
        rows[i] = i % 4 == 3 ? static_cast<std::uint8_t>(128 + (s >> 25))
                             : static_cast<std::uint8_t>((x * 3 + y * 5 + (s >> 28)) & 0xff);
    }
    codec::PngWriteInfo info{w, h, 8, codec::PngWriteColorType::RGBA, {}};
    return codec::encode_png(info, rows).value();
}

Bounds2f box(float x0, float y0, float x1, float y1) { return Bounds2f({x0, y0}, {x1, y1}); }

Result<ImageRecipeRef> ellipse(const Context& c);

using Build = std::function<Result<ImageRecipeRef>(const Context&, ImageRecipeRef)>;

struct Case {
    std::string name;
    Build build;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
            {"image", [](const Context&, ImageRecipeRef image) -> Result<ImageRecipeRef> { return image; }},
            {"gaussian blur",
             [](const Context& c, ImageRecipeRef image) { return recipe::gaussian_blur(image, c, 3.5f); }},
            {"crop, shrink and sharpen",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 const Bounds2f rect = box(13, 7, 987, 171);
                 DL_TRY_ASSIGN(auto mask, crop_mask_painter(c, rect));
                 DL_TRY_ASSIGN(ImageRecipeRef cropped, image->cropped(rect, std::move(mask)));
                 Transform2 shrink;
                 shrink.forward.m = {0.9f, 0, -0.9f * rect.min.x, 0, 0.9f, -0.9f * rect.min.y, 0, 0, 1};
                 shrink.inverse.m = {1 / 0.9f, 0, rect.min.x, 0, 1 / 0.9f, rect.min.y, 0, 0, 1};
                 DL_TRY_ASSIGN(ImageRecipeRef shrunk, cropped->transform(shrink));
                 DL_TRY_ASSIGN(ImageRecipeRef linear, shrunk->convert_to_rgb(c, PixelEncoding::Linear));
                 const std::vector<float> kernel = {-1 / 8.0f, -1 / 8.0f, -1 / 8.0f, -1 / 8.0f, 16 / 8.0f,
                                                    -1 / 8.0f, -1 / 8.0f, -1 / 8.0f, -1 / 8.0f};
                 return recipe::convolution(linear, kernel, 3, 3, true);
             }},
            // Linear values that the encoding meets as subnormal halves, and as halves beyond
            // 1, beyond the largest half and below 0.
            {"tiny values encoded",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, image->convert_to_rgb(c, PixelEncoding::Linear));
                 return recipe::convolution(linear, {2e-6f, 0, -1e-6f, 0, 3e-5f, 0, 1e-7f, 0, 0}, 3, 3, false);
             }},
            {"huge values encoded",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, image->convert_to_rgb(c, PixelEncoding::Linear));
                 return recipe::convolution(linear, {0, 0, -70000.0f, 0, 1.5f, 0, 70000.0f, 0, 0}, 3, 3, false);
             }},
            // 8-bit pixels taken as linear: what the encoding would read is no half texture.
            {"picture marked linear",
             [](const Context&, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ColorRepresentation linear,
                               ColorRepresentation::create(ColorProfile::png_srgb(), PixelEncoding::Linear));
                 return image->mark_color_representation(linear);
             }},
            {"crop",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 const Bounds2f rect = box(10.5f, 20.25f, 990.75f, 160.5f);
                 DL_TRY_ASSIGN(auto mask, crop_mask_painter(c, rect));
                 return image->cropped(rect, std::move(mask));
             }},
            {"pixel-aligned crop",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 const Bounds2f rect = box(10, 20, 990, 170);
                 DL_TRY_ASSIGN(auto mask, crop_mask_painter(c, rect));
                 return image->cropped(rect, std::move(mask));
             }},
            {"rotation",
             [](const Context&, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 const float cs = 0.995f, sn = 0.0998f;
                 Transform2 turn;
                 turn.forward.m = {cs, -sn, 3.25f, sn, cs, -7.5f, 0, 0, 1};
                 turn.inverse.m = {cs, sn, -cs * 3.25f - sn * -7.5f, -sn, cs, sn * 3.25f - cs * -7.5f, 0, 0, 1};
                 return image->transform(turn);
             }},
            {"colour conversion",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, image->convert_to_rgb(c, PixelEncoding::Linear));
                 SquareMatrix<4> m = SquareMatrix<4>::identity();
                 m.m[1] = 0.25f;
                 m.m[8] = -0.125f;
                 return recipe::color_invert(recipe::linear_transform(linear, m));
             }},
            {"tall one-column kernel",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef linear, image->convert_to_rgb(c, PixelEncoding::Linear));
                 std::vector<float> kernel(61);
                 for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = float(1 + i % 7) / 240.0f;
                 return recipe::convolution(linear, kernel, 1, 61, true);
             }},
            {"painter", [](const Context& c, ImageRecipeRef) -> Result<ImageRecipeRef> { return ellipse(c); }},
            // Drawn over other bounds by the bands' plan than by the whole render's: each
            // pixel's canvas position, where the pattern wraps, is the same in both.
            {"freeform in linear values turned a quarter and cropped",
             [](const Context& c, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ColorRepresentation linear,
                               ColorRepresentation::create(ColorProfile::png_srgb(), PixelEncoding::Linear));
                 DL_TRY_ASSIGN(ImageRecipeRef drawn,
                               recipe::freeform_shader("return vec4<f32>(fract(canvas_position.x * 0.013), "
                                                       "fract(canvas_position.y * 0.021), 0.5, 0.9);",
                                                       "", box(0, 0, 180, 1000), linear, {}));
                 DL_TRY_ASSIGN(ImageRecipeRef turned, drawn->transform(Transform2::rotation(3.14159265f / 2)));
                 const Bounds2f rect = box(-990.3f, 3.7f, -10.6f, 171.2f);
                 DL_TRY_ASSIGN(auto mask, crop_mask_painter(c, rect));
                 return turned->cropped(rect, std::move(mask));
             }},
            {"plan too long for bands",
             [](const Context&, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 const std::vector<float> kernel = {0, 0.125f, 0, 0.125f, 0.5f, 0.125f, 0, 0.125f, 0};
                 for (std::size_t i = 0; i <= kMaxBandedExecutions; ++i) {
                     DL_TRY_ASSIGN(image, recipe::convolution(image, kernel, 3, 3, true));
                 }
                 return image;
             }},
            {"smaller than one band",
             [](const Context& c, ImageRecipeRef image) -> Result<ImageRecipeRef> {
                 const Bounds2f rect = box(100, 30, 160, 33);
                 DL_TRY_ASSIGN(auto mask, crop_mask_painter(c, rect));
                 DL_TRY_ASSIGN(ImageRecipeRef cropped, image->cropped(rect, std::move(mask)));
                 return recipe::gaussian_blur(cropped, c, 1.0f);
             }},
            {"blurred painter",
             [](const Context& c, ImageRecipeRef) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef painted, ellipse(c));
                 return recipe::gaussian_blur(painted, c, 1.5f);
             }},
    };
    return table;
}

// An antialiased ellipse over most of the picture.
Result<ImageRecipeRef> ellipse(const Context& c) {
    auto color = ProfiledColor::new_rgba(0.2f, 0.6f, 0.9f, 0.8f, ColorRepresentation::srgb()).value();
    DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, 3));
    DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
    DL_TRY_ASSIGN(
            PainterRef painter,
            Painter::add_illustration(Painter::make(), Ellipse{PathPoint::at(480.3f, 90.7f), Vector2f(900, 150), 0.1f},
                                      RenderStyle::create(brush, fill), {Transform2::identity()}));
    return ImageRecipe::painter(painter)->mark_color_representation(ColorRepresentation::srgb());
}

TEST(BandedPng, SameBytesAsTheWholeRenderWrittenForEveryBandHeightAndWorkerCount) {
    const std::vector<std::uint8_t> input = picture_png(1000, 180);
    for (const Case& test_case : cases()) {
        SCOPED_TRACE(test_case.name);
        std::vector<std::uint8_t> first_whole;
        for (std::size_t workers : {1, 2, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Context& context = test::shared_context(workers);
            auto image = Image::new_from_bytes(context, input);
            ASSERT_TRUE(image.ok()) << image.error().to_string();
            auto built = test_case.build(context, image_recipe_root_from_image(*image));
            ASSERT_TRUE(built.ok()) << built.error().to_string();
            // Banded first: the whole render leaves its result in the texture cache.
            std::vector<std::vector<std::uint8_t>> banded;
            for (std::uint32_t band_rows : {1u, 40u, 0u, 100000u}) {
                auto file = render_to_png_blocking(*built, context, band_rows);
                ASSERT_TRUE(file.ok()) << band_rows << ": " << file.error().to_string();
                banded.push_back(std::move(*file).take());
            }
            auto rendered = render_to_image_blocking(*built, context);
            ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
            auto whole = rendered->write_to_bytes_blocking(context);
            ASSERT_TRUE(whole.ok()) << whole.error().to_string();
            ASSERT_GT(whole->size(), 1000u);
            for (std::size_t i = 0; i < banded.size(); ++i) EXPECT_TRUE(banded[i] == *whole) << "band case " << i;
            // The result found whole in the cache is read from there.
            auto cached = render_to_png_blocking(*built, context, 1);
            ASSERT_TRUE(cached.ok()) << cached.error().to_string();
            EXPECT_TRUE(std::move(*cached).take() == *whole);
            if (first_whole.empty()) first_whole = *whole;
            EXPECT_TRUE(first_whole == *whole) << "differs from one worker's";
        }
    }
}

TEST(BandedPng, EmptyResultWritesAsTheWholeRender) {
    const Context& context = test::shared_context(2);
    const ImageRecipeRef empty = ImageRecipe::transparent();
    auto banded = render_to_png_blocking(empty, context, 8);
    auto rendered = render_to_image_blocking(empty, context);
    ASSERT_EQ(banded.ok(), rendered.ok());
    if (!rendered.ok()) {
        EXPECT_EQ(banded.error().to_string(), rendered.error().to_string());
        return;
    }
    auto whole = rendered->write_to_bytes_blocking(context);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    EXPECT_TRUE(std::move(*banded).take() == *whole);
}

// Awaited inside a task of a pool of one worker, as a node awaits it: the encoder's
// helpers queue behind the task itself, which deflates every strip alone.
TEST(BandedPng, OneWorkerPoolTaskFinishes) {
    const Context& context = test::shared_context(1);
    auto image = Image::new_from_bytes(context, picture_png(300, 700));
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    auto blurred = recipe::gaussian_blur(image_recipe_root_from_image(*image), context, 2.0f);
    ASSERT_TRUE(blurred.ok()) << blurred.error().to_string();
    const ImageRecipeRef recipe = *blurred;
    auto on_pool = block_on([](ImageRecipeRef r, Context c) -> Task<Result<ByteBlocks>> {
        co_return co_await c.thread_pool()->spawn(render_to_png(std::move(r), c, 16));
    }(recipe, context));
    ASSERT_TRUE(on_pool.ok()) << on_pool.error().to_string();
    auto rendered = render_to_image_blocking(recipe, context);
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    auto whole = rendered->write_to_bytes_blocking(context);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    EXPECT_TRUE(std::move(*on_pool).take() == *whole);
}

// A file handed to a sink piece by piece is the file given back whole: for an 8-bit result
// (the writer is made again once the first band tells the format), a 16-bit one, and the
// empty result written from a whole render. A sink that refuses a piece fails the write.
TEST(BandedPng, SinkReceivesTheSameFileAndItsRefusalFails) {
    const Context& context = test::shared_context(8);
    auto image = Image::new_from_bytes(context, picture_png(1000, 180));
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    std::vector<std::pair<std::string, ImageRecipeRef>> recipes = {{"empty", ImageRecipe::transparent()}};
    for (const Case& test_case : cases()) {
        if (test_case.name != "image" && test_case.name != "crop, shrink and sharpen") continue;
        auto built = test_case.build(context, image_recipe_root_from_image(*image));
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        recipes.emplace_back(test_case.name, *built);
    }
    ASSERT_EQ(recipes.size(), 3u);
    for (const auto& [name, recipe] : recipes) {
        SCOPED_TRACE(name);
        auto whole = render_to_png_blocking(recipe, context, 40);
        ASSERT_TRUE(whole.ok()) << whole.error().to_string();
        const std::vector<std::uint8_t> expected = std::move(*whole).take();
        ASSERT_GT(expected.size(), 24u);
        EXPECT_EQ(expected[24], name == "image" ? 8 : 16) << "IHDR bit depth";
        std::vector<std::uint8_t> received;
        std::size_t pieces = 0;
        auto sunk = render_to_png_blocking(recipe, context, 40, nullptr, [&](std::span<const std::uint8_t> piece) {
            received.insert(received.end(), piece.begin(), piece.end());
            ++pieces;
            return true;
        });
        ASSERT_TRUE(sunk.ok()) << sunk.error().to_string();
        EXPECT_EQ(sunk->size(), 0u);
        EXPECT_TRUE(received == expected);
        // Refused at the start, in the middle and at the last piece (the file's end).
        for (std::size_t refused : {std::size_t{0}, pieces / 2, pieces - 1}) {
            std::size_t seen = 0;
            auto failed = render_to_png_blocking(recipe, context, 40, nullptr,
                                                 [&](std::span<const std::uint8_t>) { return seen++ != refused; });
            ASSERT_FALSE(failed.ok()) << "refused piece " << refused;
            EXPECT_EQ(failed.error().to_string(), Error::PngWriteFailure().to_string());
        }
    }
}

}  // namespace
}  // namespace dl
