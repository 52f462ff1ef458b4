// Recipes drawn at random from a seed, written in bands of rows: the same bytes as the
// image rendered whole and then written. Each recipe reads one result both directly and
// through an operation over a neighbourhood (a blur, a sharpen, a convolution, a minimum or
// maximum filter), from a picture, a drawing, a freeform shader or a cropped and scaled
// picture, under crops, placements and colour steps, so that the whole plan needs that
// result at several sizes. On one, two and eight workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "banded_test_support.h"
#include "codec/png.h"
#include "draw/painter.h"
#include "draw/shapes.h"
#include "image/color_builders.h"
#include "image/effects/blur.h"
#include "image/effects/color_tone.h"
#include "image/files/image_file.h"
#include "image/execution.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "test_context.h"

namespace dl {
namespace {

using test::crop;
using test::turn;

constexpr std::uint32_t kWidth = 240;
constexpr std::uint32_t kHeight = 150;
constexpr std::uint32_t kRecipes = 40;

// The seeds run: 1 to kRecipes, or to DL_BANDED_RECIPE_SEEDS when it is set lower. The
// sanitizer stage of scripts/test.sh runs a few: the engine is not instrumented there, so
// its bytes are those of the plain build, and the instrumented code it calls (the PNG
// codec, the workers) is reached alike by every seed.
std::uint64_t seeds_run() {
    const char* set = std::getenv("DL_BANDED_RECIPE_SEEDS");
    if (set == nullptr) return kRecipes;
    const unsigned long count = std::strtoul(set, nullptr, 10);
    return count >= 1 && count < kRecipes ? count : kRecipes;
}

// A small generator whose draws are the same on every platform.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // An integer in [0, n).
    std::uint32_t below(std::uint32_t n) { return next() % n; }
    // A float in [lo, hi).
    float in(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() % 1000000) / 1e6f; }

private:
    std::uint64_t state_;
};

Bounds2f box(float x0, float y0, float x1, float y1) { return Bounds2f({x0, y0}, {x1, y1}); }

// x -> scale (x - from) + to, about both axes.
Transform2 scaling(float scale, Point2f from, Point2f to) {
    Transform2 t;
    t.forward.m = {scale, 0, to.x - scale * from.x, 0, scale, to.y - scale * from.y, 0, 0, 1};
    t.inverse.m = {1 / scale, 0, from.x - to.x / scale, 0, 1 / scale, from.y - to.y / scale, 0, 0, 1};
    return t;
}

// A rectangle inside `within`, at least a third of it on each axis.
Bounds2f inner_rect(Draws& d, const Bounds2f& within) {
    const float w = within.max.x - within.min.x, h = within.max.y - within.min.y;
    const float x0 = within.min.x + d.in(0, w / 3), y0 = within.min.y + d.in(0, h / 3);
    return box(x0, y0, x0 + d.in(w / 3, within.max.x - x0), y0 + d.in(h / 3, within.max.y - y0));
}

// The result read twice, of kind `kind` below 5: a picture, a drawing, a freeform shader, a
// cropped and scaled picture, or a colour step over one of these.
Result<ImageRecipeRef> source(Draws& d, const Context& c, const ImageRecipeRef& picture, std::uint32_t kind) {
    switch (kind) {
        case 0: return picture;
        case 1: {
            auto color = ProfiledColor::new_rgba(d.in(0, 1), d.in(0, 1), d.in(0, 1), d.in(0.5f, 1),
                                                 ColorRepresentation::srgb())
                                 .value();
            DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, d.in(1, 4)));
            DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
            const Ellipse shape{PathPoint::at(d.in(80, 160), d.in(50, 100)), Vector2f(d.in(40, 110), d.in(25, 70)),
                                d.in(0, 1)};
            DL_TRY_ASSIGN(PainterRef painter,
                          Painter::add_illustration(Painter::make(), shape, RenderStyle::create(brush, fill),
                                                    {Transform2::identity()}));
            return ImageRecipe::painter(painter)->mark_color_representation(ColorRepresentation::srgb());
        }
        case 2: {
            const std::string body = "return vec4<f32>(fract(canvas_position.x * " + std::to_string(d.in(0.02f, 0.3f)) +
                                     "), fract(canvas_position.y * " + std::to_string(d.in(0.02f, 0.3f)) +
                                     "), fract((canvas_position.x + canvas_position.y) * 0.05), 0.8);";
            return recipe::freeform_shader(body, "", box(d.in(-10, 20), d.in(-10, 20), d.in(180, 260), d.in(110, 170)),
                                           ColorRepresentation::srgb(), {});
        }
        case 3: {
            const Bounds2f rect = inner_rect(d, box(0, 0, kWidth, kHeight));
            DL_TRY_ASSIGN(ImageRecipeRef cropped, crop(c, picture, rect));
            return cropped->transform(scaling(d.in(0.7f, 1.6f), rect.min, Point2f{d.in(0, 20), d.in(0, 20)}));
        }
        default: {
            DL_TRY_ASSIGN(ImageRecipeRef base, source(d, c, picture, d.below(4)));
            return recipe::saturation_adjust(base, c, d.in(0.5f, 1.5f));
        }
    }
}

// An operation over a neighbourhood of `x`.
Result<ImageRecipeRef> neighbourhood(Draws& d, const Context& c, const ImageRecipeRef& x) {
    switch (d.below(6)) {
        case 0: return recipe::gaussian_blur(x, c, d.in(0.5f, 4));
        case 1: return recipe::box_blur(x, c, static_cast<std::int32_t>(1 + d.below(4)));
        case 2: return recipe::sharpen(x, c, d.in(0.5f, 3), d.in(0.5f, 2));
        case 3: {
            const std::int32_t w = 1 + 2 * static_cast<std::int32_t>(d.below(3)),
                               h = 1 + 2 * static_cast<std::int32_t>(d.below(3));
            std::vector<float> kernel(static_cast<std::size_t>(w * h));
            for (float& k : kernel) k = d.in(-0.3f, 0.6f);
            DL_TRY_ASSIGN(ImageRecipeRef linear, x->convert_to_rgb(c, PixelEncoding::Linear));
            return recipe::convolution(linear, kernel, w, h, d.below(2) == 0);
        }
        case 4: return recipe::morphological_max(x, static_cast<std::int32_t>(1 + d.below(3)));
        default: return recipe::morphological_min(x, static_cast<std::int32_t>(1 + d.below(3)));
    }
}

// `x` read directly and through a neighbourhood operation by one node: a sharpen, the same
// unsharp mask written out, or a blend of the two in either order, perhaps placed.
Result<ImageRecipeRef> read_twice(Draws& d, const Context& c, const ImageRecipeRef& x) {
    switch (d.below(4)) {
        case 0: return recipe::sharpen(x, c, d.in(0.5f, 3), d.in(0.5f, 2));
        case 1: {
            DL_TRY_ASSIGN(ImageRecipeRef blurred, recipe::gaussian_blur(x, c, d.in(0.5f, 3)));
            const ImageRecipeRef detail = x->blend(blurred, Transform2::identity(), BlendMode::Subtract);
            return detail->blend(x, Transform2::identity(), BlendMode::Add);
        }
        default: {
            DL_TRY_ASSIGN(ImageRecipeRef around, neighbourhood(d, c, x));
            constexpr BlendMode kModes[] = {BlendMode::Add, BlendMode::Subtract, BlendMode::Max,
                                            BlendMode::Min, BlendMode::Multiply, BlendMode::Alpha};
            const BlendMode mode = kModes[d.below(6)];
            const Transform2 placement =
                    d.below(3) == 0 ? turn(d.in(-8, 8), kWidth / 2.0f, kHeight / 2.0f) : Transform2::identity();
            return d.below(2) == 0 ? around->blend(x, placement, mode) : x->blend(around, placement, mode);
        }
    }
}

// Crops, placements and colour steps over `x`, the last one most often a crop.
Result<ImageRecipeRef> wrapped(Draws& d, const Context& c, ImageRecipeRef x) {
    const std::uint32_t steps = 1 + d.below(3);
    for (std::uint32_t i = 0; i < steps; ++i) {
        const std::uint32_t pick = i + 1 == steps ? d.below(5) : d.below(4);
        switch (pick) {
            case 0: {
                DL_TRY_ASSIGN(x, x->transform(turn(d.in(-20, 20), kWidth / 2.0f, kHeight / 2.0f)));
                break;
            }
            case 1: {
                DL_TRY_ASSIGN(
                        x, x->transform(scaling(d.in(0.6f, 1.5f), Point2f{0, 0}, Point2f{d.in(-5, 5), d.in(-5, 5)})));
                break;
            }
            case 2: {
                DL_TRY_ASSIGN(x, recipe::brightness_adjust(x, c, d.in(-0.2f, 0.2f)));
                break;
            }
            default: {
                const Bounds2i b = integer_top_bounds(x->working_space_bounds());
                DL_TRY_ASSIGN(
                        x,
                        crop(c, x, inner_rect(d, box(float(b.min.x), float(b.min.y), float(b.max.x), float(b.max.y)))));
                break;
            }
        }
    }
    return x;
}

Result<ImageRecipeRef> random_recipe(std::uint64_t seed, const Context& c, const ImageRecipeRef& picture) {
    Draws d(seed);
    // Every kind of source in turn.
    DL_TRY_ASSIGN(ImageRecipeRef x, source(d, c, picture, static_cast<std::uint32_t>(seed % 5)));
    // Now and then under a placement or a crop before it is read twice.
    if (d.below(3) == 0) {
        DL_TRY_ASSIGN(x, wrapped(d, c, x));
    }
    DL_TRY_ASSIGN(ImageRecipeRef twice, read_twice(d, c, x));
    // Now and then read twice once more, the whole of it.
    if (d.below(4) == 0) {
        DL_TRY_ASSIGN(twice, read_twice(d, c, twice));
    }
    return wrapped(d, c, twice);
}

// Where two files' pixels differ: the largest difference of a 16-bit sample (8-bit ones
// scaled), and the rows it is found in.
std::string pixel_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    auto da = codec::decode_png(a), db = codec::decode_png(b);
    if (!da.ok() || !db.ok()) return "undecodable";
    if (da->pixels.size() != db->pixels.size() || da->info.bit_depth != db->info.bit_depth) return "other sizes";
    const std::size_t sample = da->info.bit_depth / 8, row = da->pixels.size() / da->info.height;
    int largest = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i + sample <= da->pixels.size(); i += sample) {
        auto value = [&](const codec::PixelBuffer& p) {
            return sample == 2 ? p.data()[i] * 256 + p.data()[i + 1] : p.data()[i] * 257;
        };
        const int difference = std::abs(value(da->pixels) - value(db->pixels));
        if (difference == 0) continue;
        if (largest == 0) first = i / row;
        last = i / row;
        largest = std::max(largest, difference);
    }
    return "largest difference " + std::to_string(largest) + "/65535 in rows " + std::to_string(first) + " to " +
           std::to_string(last);
}

TEST(BandedRecipes, ResultReadDirectlyAndThroughANeighbourhoodWritesTheWholeRendersBytes) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 2024);
    const std::uint64_t seeds = seeds_run();
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (std::size_t workers : {1, 2, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Context& context = test::shared_context(workers);
            auto image = Image::new_from_bytes(context, input);
            ASSERT_TRUE(image.ok()) << image.error().to_string();
            auto built = random_recipe(seed, context, image_recipe_root_from_image(*image));
            ASSERT_TRUE(built.ok()) << built.error().to_string();
            // Banded first: the whole render leaves its results in the texture cache.
            const std::uint32_t band_rows = 3 + static_cast<std::uint32_t>(seed * 7 % 29);
            auto banded = render_to_png_blocking(*built, context, band_rows);
            ASSERT_TRUE(banded.ok()) << banded.error().to_string();
            auto rendered = render_to_image_blocking(*built, context);
            ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
            auto whole = rendered->write_to_bytes_blocking(context);
            ASSERT_TRUE(whole.ok()) << whole.error().to_string();
            const std::vector<std::uint8_t> file = std::move(*banded).take();
            EXPECT_TRUE(file == *whole) << "bands of " << band_rows << " rows: " << pixel_difference(file, *whole);
        }
    }
}

}  // namespace
}  // namespace dl
