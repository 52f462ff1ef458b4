// Recipes drawn at random from a seed, written in bands of rows: the same bytes as the
// image rendered whole and then written. Each recipe reads one result through an
// operation over a neighbourhood, of every kind the kinds table says reads around its
// pixels (image/image_ops.def). Every kind of that table has builders here (a kind without
// one fails the tests by name), each written in bands and cropped against the whole render,
// so that a kind reading farther than its line declares fails them.
// Some user bodies sample past what they state they read, and some zoom blurs past their
// strength's range: what they read there is held within their reach, alike in every plan.
// Most read the result directly too, so that the whole plan needs it at several sizes.
// The result is a picture, a picture moved off the pixel grid (by a fraction of a pixel,
// a small turn, a scale), a drawing (alone or over the picture), a freeform shader or a
// cropped and scaled picture, under crops, placements (off the pixel grid too: moves by
// half a pixel or a fraction of one, scales of 2 or more), orientation changes (mostly
// followed by a colour step and a placement off the grid) and colour steps, and now and
// then a step of any kind of the table (per-pixel ones too) before or after the operation;
// the operation is now and then the recipe's last. Now and then the recipe ends in
// linear values (turned rectangles perhaps painted over it), scaled to more pixels than
// the file's encoding runs as a pass of its own at, and cropped within pixels: the bands
// are then those of what that pass reads. On one, two and eight workers.
// Each recipe is also cropped to a whole-pixel rectangle (all of it, a strip of rows, or a
// part, at odd offsets too), written whole and in bands: the same pixels as the whole
// render's there. Fewer recipes end in a colour step in linear or OkLab values (beyond 8
// bits) or in a reduction to a palette analysed from their pixels, or pass through user
// code that takes derivatives; each is written in bands and cropped alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "banded_test_support.h"
#include "image_gpu_support.h"
#include "kind_registries.h"
#include "codec/png.h"
#include "curve/curve_type.h"
#include "draw/painter.h"
#include "draw/shapes.h"
#include "image/color_builders.h"
#include "image/effects/blur.h"
#include "image/effects/color_tone.h"
#include "image/effects/distortion.h"
#include "image/files/image_file.h"
#include "image/analysis/computations.h"
#include "image/execution.h"
#include "image/textures/cpu_texture.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "test_context.h"

namespace dl {
namespace {

using test::crop;
using test::turn;

constexpr std::uint32_t kWidth = 240;
constexpr std::uint32_t kHeight = 150;
constexpr std::uint32_t kRecipes = 40;

// The seeds run: kRecipes of them from 1, or DL_BANDED_RECIPE_SEEDS of them (any count)
// from DL_BANDED_RECIPE_FIRST_SEED, so that a sweep over many seeds needs no edit. Every
// random test takes its draws from them: a recipe for each seed, and for the per-kind
// tests three draws of each builder for every kRecipes seeds. The sanitizer stage of scripts/test.sh runs a few: the
// engine is not instrumented there, so its bytes are those of the plain build, and the instrumented code it calls (the
// PNG codec, the workers) is reached alike by every seed.
std::uint64_t seed_from_environment(const char* name, std::uint64_t otherwise) {
    const char* set = std::getenv(name);
    if (set == nullptr || *set == '\0') return otherwise;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(set, &end, 10);
    if (*end != '\0' || value < 1) {
        ADD_FAILURE() << name << " must be a whole number from 1, got \"" << set << "\"";
        return otherwise;
    }
    return value;
}
std::uint64_t first_seed() { return seed_from_environment("DL_BANDED_RECIPE_FIRST_SEED", 1); }
std::uint64_t seeds_run() { return seed_from_environment("DL_BANDED_RECIPE_SEEDS", kRecipes); }
std::uint64_t end_seed() { return first_seed() + seeds_run(); }
// Whether the seeds run are the default ones, which the counts of what the draws reach are
// checked on.
bool default_seeds() { return first_seed() == 1 && seeds_run() == kRecipes; }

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

// x -> x + (dx, dy).
Transform2 moving(float dx, float dy) {
    Transform2 t;
    t.forward.m = {1, 0, dx, 0, 1, dy, 0, 0, 1};
    t.inverse.m = {1, 0, -dx, 0, 1, -dy, 0, 0, 1};
    return t;
}

// The picture off the pixel grid: moved by half a pixel or by a drawn fraction, turned by a
// small angle, or scaled by 1.5 or a drawn factor.
Result<ImageRecipeRef> off_grid(Draws& d, const ImageRecipeRef& picture) {
    switch (d.below(4)) {
        case 0: return picture->transform(d.below(2) == 0 ? moving(0.5f, 0.5f) : moving(d.in(-3, 3), d.in(-3, 3)));
        case 1: return picture->transform(moving(0, d.in(0.1f, 0.9f)));
        case 2: return picture->transform(turn(d.in(-3, 3), kWidth / 2.0f, kHeight / 2.0f));
        default: {
            const float scale = d.below(2) == 0 ? 1.5f : d.in(0.8f, 1.3f);
            return picture->transform(scaling(scale, Point2f{0, 0}, Point2f{d.in(-2, 2), d.in(-2, 2)}));
        }
    }
}

// `count` turned rectangles, their corners in `within` and their sides up to `largest`,
// filled and now and then outlined, painted over `x`.
Result<ImageRecipeRef> rectangles_over(Draws& d, const Context& c, const ImageRecipeRef& x, const Brush& brush,
                                       const Fill& fill, std::uint32_t count, const Bounds2f& within,
                                       Vector2f largest) {
    PainterRef painter = Painter::make();
    for (std::uint32_t k = 0; k < count; ++k) {
        const Rectangle shape{PathPoint::at(d.in(within.min.x, within.max.x), d.in(within.min.y, within.max.y)),
                              Vector2f(d.in(10, largest.x), d.in(6, largest.y)), d.in(0, 3)};
        DL_TRY_ASSIGN(painter, Painter::add_illustration(
                                       painter, shape,
                                       RenderStyle::create(d.below(2) == 0 ? std::optional(brush) : std::nullopt, fill),
                                       {Transform2::identity()}));
    }
    return ImageRecipe::painter(painter)
            ->mark_color_representation(ColorRepresentation::srgb())
            ->blend(x, Transform2::identity(), BlendMode::Alpha);
}

// The result read twice, of kind `kind` below 6: a picture, a drawing, a freeform shader, a
// cropped and scaled picture, a picture off the pixel grid, or a colour step over one of
// these.
Result<ImageRecipeRef> source(Draws& d, const Context& c, const ImageRecipeRef& picture, std::uint32_t kind) {
    switch (kind) {
        case 0: return picture;
        case 4: return off_grid(d, picture);
        case 1: {
            auto color = ProfiledColor::new_rgba(d.in(0, 1), d.in(0, 1), d.in(0, 1), d.in(0.5f, 1),
                                                 ColorRepresentation::srgb())
                                 .value();
            DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, d.in(1, 4)));
            DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
            if (d.below(2) == 0) {
                const Ellipse shape{PathPoint::at(d.in(80, 160), d.in(50, 100)), Vector2f(d.in(40, 110), d.in(25, 70)),
                                    d.in(0, 1)};
                DL_TRY_ASSIGN(PainterRef painter,
                              Painter::add_illustration(Painter::make(), shape, RenderStyle::create(brush, fill),
                                                        {Transform2::identity()}));
                return ImageRecipe::painter(painter)->mark_color_representation(ColorRepresentation::srgb());
            }
            return rectangles_over(d, c, picture, brush, fill, 2 + d.below(5), box(0, 0, kWidth, kHeight),
                                   Vector2f(90, 60));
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
            DL_TRY_ASSIGN(ImageRecipeRef base, source(d, c, picture, d.below(5)));
            return recipe::saturation_adjust(base, c, d.in(0.5f, 1.5f));
        }
    }
}

using KindBuild = std::function<Result<ImageRecipeRef>(Draws&, const Context&, const ImageRecipeRef&)>;

// A user shader's offset of at most `reach` pixels: along one axis or both, as far as it
// goes or a drawn part of it, whole or fractional.
std::vector<CustomTransformerShaderInput> offset_within(Draws& d, float reach) {
    const float length = d.below(2) == 0 ? reach : d.in(0, reach);
    const float along = d.below(2) == 0 ? 1.0f : -1.0f;
    float dx = 0, dy = 0;
    switch (d.below(3)) {
        case 0: dy = along * length; break;
        case 1: dx = along * length; break;
        default: dx = dy = along * length * 0.7071f;
    }
    return {CustomTransformerShaderInput::float_input("offset_x", dx),
            CustomTransformerShaderInput::float_input("offset_y", dy)};
}

// A drawn placement: none, a move by a drawn fraction of a pixel, or a small turn.
Transform2 placement(Draws& d) {
    switch (d.below(3)) {
        case 0: return Transform2::identity();
        case 1: return moving(d.in(-20, 20), d.in(-20, 20));
        default: return turn(d.in(-6, 6), kWidth / 2.0f, kHeight / 2.0f);
    }
}

// A drawn blend mode.
BlendMode blend_mode(Draws& d) {
    constexpr BlendMode kModes[] = {BlendMode::Add, BlendMode::Subtract, BlendMode::Max,
                                    BlendMode::Min, BlendMode::Multiply, BlendMode::Alpha};
    return kModes[d.below(6)];
}

// `layer` drawn over `x` or `x` over it, at a drawn placement and in a drawn mode.
ImageRecipeRef layered(Draws& d, const ImageRecipeRef& layer, const ImageRecipeRef& x) {
    const Transform2 at = placement(d);
    const BlendMode mode = blend_mode(d);
    return d.below(2) == 0 ? layer->blend(x, at, mode) : x->blend(layer, at, mode);
}

// The kinds that render no image of their own, which neither bands nor crops can write: a
// blit draws into a texture its maker owns, and a colour root stands for one colour, which
// is converted but never rendered. Their builders are checked to render none.
bool renders_no_image(ImageRecipeKind kind) {
    return kind == ImageRecipeKind::Blit || kind == ImageRecipeKind::ProfiledColorRoot;
}

// The builders of every kind of the kinds table (image/image_ops.def), each drawing its
// parameters and building its kind over `x`, or beside it for a leaf.
const std::map<ImageRecipeKind, std::vector<KindBuild>>& kind_builders() {
    static const std::map<ImageRecipeKind, std::vector<KindBuild>> builders = {
            {ImageRecipeKind::ImageRoot,
             {[](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(Image image, Image::new_from_bytes(c, test::banded_picture_png(97, 61, d.next())));
                 return layered(d, image_recipe_root_from_image(std::move(image)), x);
             }}},
            {ImageRecipeKind::TextureRoot,
             {[](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 constexpr std::uint32_t w = 73, h = 45;
                 std::vector<float> texels(std::size_t{w} * h * 4);
                 for (float& v : texels) v = d.in(0, 1);
                 const SharedTexture texture = test::texture_with(c, WGPUTextureFormat_RGBA32Float, w, h, 1,
                                                                  std::as_bytes(std::span(texels)));
                 return layered(d, ImageRecipe::texture_root(texture, ColorRepresentation::srgb()), x);
             }}},
            {ImageRecipeKind::Crop, {[](Draws& d, const Context& c, const ImageRecipeRef& x) {
                 return crop(c, x, inner_rect(d, x->working_space_bounds()));
             }}},
            {ImageRecipeKind::Blend,
             {[](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ImageRecipeRef other, recipe::saturation_adjust(x, c, d.in(0, 2)));
                 return layered(d, other, x);
             }}},
            {ImageRecipeKind::ModifyOrientation,
             {[](Draws& d, const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 return x->modify_orientation(static_cast<std::uint8_t>(d.below(7)));
             }}},
            {ImageRecipeKind::Passthrough,
             {[](Draws&, const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 return x->passthrough();
             }}},
            {ImageRecipeKind::Painter,
             {[](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 auto color = ProfiledColor::new_rgba(d.in(0, 1), d.in(0, 1), d.in(0, 1), d.in(0.5f, 1),
                                                      ColorRepresentation::srgb())
                                      .value();
                 DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, d.in(1, 4)));
                 DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
                 return rectangles_over(d, c, x, brush, fill, 1 + d.below(4), x->working_space_bounds(),
                                        Vector2f(80, 50));
             }}},
            {ImageRecipeKind::Blit, {[](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(TextureHandle target,
                               c.get_texture_exact(40 + d.below(40), 30 + d.below(30), 1, WGPUTextureFormat_RGBA8Unorm,
                                                   TextureKind::Render(1)));
                 return ImageRecipe::create(
                         BlitOp::create(x, std::make_shared<const TextureHandle>(std::move(target))));
             }}},
            {ImageRecipeKind::MarkColorRepresentation,
             {[](Draws&, const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 DL_TRY_ASSIGN(ColorRepresentation representation, x->color_representation());
                 return x->mark_color_representation(representation);
             }}},
            {ImageRecipeKind::ColorTransformerShader,
             {[](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::color_transformer_shader(
                          x,
                          "return vec4<f32>(clamp(input.rgb * gain + vec3<f32>(lift), vec3<f32>(0.0), "
                          "vec3<f32>(1.0)), input.a);",
                          "",
                          {CustomTransformerShaderInput::float_input("gain", d.in(0.5f, 1.5f)),
                           CustomTransformerShaderInput::float_input("lift", d.in(-0.1f, 0.1f))});
              },
              [](Draws& d, const Context& c, const ImageRecipeRef& x) {
                  return recipe::chroma_offset(x, c, Vector<2, float>(d.in(-0.04f, 0.04f), d.in(-0.04f, 0.04f)));
              }}},
            {ImageRecipeKind::ProfiledColorRoot,
             {[](Draws& d, const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 auto color = ProfiledColor::new_rgba(d.in(0, 1), d.in(0, 1), d.in(0, 1), d.in(0.5f, 1),
                                                      ColorRepresentation::srgb())
                                      .value();
                 return layered(d, ImageRecipe::profiled_color_root(color), x);
             }}},
            {ImageRecipeKind::FreeformShader,
             {[](Draws& d, const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 const std::string body = "return vec4<f32>(fract(canvas_position.x * " +
                                          std::to_string(d.in(0.02f, 0.3f)) + "), fract(canvas_position.y * " +
                                          std::to_string(d.in(0.02f, 0.3f)) + "), 0.5, 0.7);";
                 DL_TRY_ASSIGN(ImageRecipeRef drawn,
                               recipe::freeform_shader(body, "", inner_rect(d, x->working_space_bounds()),
                                                       ColorRepresentation::srgb(), {}));
                 return layered(d, drawn, x);
             }}},
            {ImageRecipeKind::Transparent,
             {[](Draws& d, const Context&, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                 // Marked as the engine's builders mark it: unmarked, it has no colour profile a
                 // colour step over a blend onto it could convert from.
                 DL_TRY_ASSIGN(ColorRepresentation representation, x->color_representation());
                 return layered(d, ImageRecipe::transparent()->mark_color_representation(representation), x);
             }}},
            {ImageRecipeKind::Convolution,
             {[](Draws& d, const Context& c, const ImageRecipeRef& x) {
                  return recipe::gaussian_blur(x, c, d.in(0.5f, 4));
              },
              [](Draws& d, const Context& c, const ImageRecipeRef& x) {
                  return recipe::box_blur(x, c, static_cast<std::int32_t>(1 + d.below(4)));
              },
              [](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                  const std::int32_t w = 1 + static_cast<std::int32_t>(d.below(5)),
                                     h = 1 + static_cast<std::int32_t>(d.below(5));
                  std::vector<float> kernel(static_cast<std::size_t>(w * h));
                  for (float& k : kernel) k = d.in(-0.3f, 0.6f);
                  DL_TRY_ASSIGN(ImageRecipeRef linear, x->convert_to_rgb(c, PixelEncoding::Linear));
                  return recipe::convolution(linear, kernel, w, h, d.below(2) == 0);
              }}},
            {ImageRecipeKind::Morphological,
             {[](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::morphological_max(x, static_cast<std::int32_t>(1 + d.below(4)));
              },
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::morphological_min(x, static_cast<std::int32_t>(1 + d.below(4)));
              }}},
            {ImageRecipeKind::SpacialEffectShader,
             {// Sampling as far as the displacement it states.
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  const float reach = d.below(2) == 0 ? static_cast<float>(1 + d.below(9)) : d.in(0.5f, 9);
                  return recipe::spacial_effect_shader(x, "return sample(position + vec2<f32>(offset_x, offset_y));",
                                                       "", offset_within(d, reach), reach);
              },
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::pixelate(x, static_cast<std::int32_t>(2 + d.below(9)));
              },
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::liquify(x, d.in(1, 7), d.in(0.02f, 0.2f));
              },
              // Sampling past the small displacement it states, up to six times as far (a
              // small one: bands asking for its margin do not make its input one kept
              // whole), in OkLab values as a shader node converts to its own: its input is
              // a colour step rendered over the rows asked of it.
              [](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                  const float reach = d.in(0.5f, 2);
                  DL_TRY_ASSIGN(ImageRecipeRef lab,
                                x->convert_to_color_representation(c, ColorRepresentation::oklaba()));
                  return recipe::spacial_effect_shader(lab, "return sample(position + vec2<f32>(offset_x, offset_y));",
                                                       "", offset_within(d, reach * d.in(2, 6)), reach);
              }}},
            {ImageRecipeKind::PointEffectShader,
             {// Sampling anywhere in its square, as far from the pixel as the square allows.
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  const float radius = d.in(4, 60);
                  return recipe::point_effect_shader(
                          x,
                          "let r = vec2<f32>(effect_radius, effect_radius);\n"
                          "return sample(clamp(position + vec2<f32>(offset_x, offset_y), effect_center_point - r, "
                          "effect_center_point + r));",
                          "", Point2f{d.in(0, kWidth), d.in(0, kHeight)}, offset_within(d, radius), radius);
              },
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::swirl(x, Point2f{d.in(0, kWidth), d.in(0, kHeight)}, d.in(5, 80), d.in(-4, 4));
              },
              [](Draws& d, const Context&, const ImageRecipeRef& x) {
                  return recipe::fisheye(x, Point2f{d.in(0, kWidth), d.in(0, kHeight)}, d.in(5, 80), d.in(0.2f, 1));
              },
              // Sampling past its small square, up to four times its radius from the pixel,
              // in OkLab values.
              [](Draws& d, const Context& c, const ImageRecipeRef& x) -> Result<ImageRecipeRef> {
                  const float radius = d.in(3, 12);
                  DL_TRY_ASSIGN(ImageRecipeRef lab,
                                x->convert_to_color_representation(c, ColorRepresentation::oklaba()));
                  return recipe::point_effect_shader(lab, "return sample(position + vec2<f32>(offset_x, offset_y));",
                                                     "", Point2f{d.in(0, kWidth), d.in(0, kHeight)},
                                                     offset_within(d, radius * d.in(1.5f, 4)), radius);
              },
              // A zoom blur past its strength's range (0 to 2), sampling beyond its circle.
              [](Draws& d, const Context& c, const ImageRecipeRef& x) {
                  return recipe::zoom_blur(x, c, Point2f{d.in(0, kWidth), d.in(0, kHeight)}, d.in(2.5f, 8),
                                           d.in(0.01f, 0.2f), d.in(5, 60));
              }}},
    };
    return builders;
}

// The kinds the kinds table says read around their pixels.
std::vector<ImageRecipeKind> neighbourhood_kinds() {
    std::vector<ImageRecipeKind> kinds;
    for (std::size_t k = 0; k < kImageRecipeKindCount; ++k) {
        const auto kind = static_cast<ImageRecipeKind>(k);
        if (image_recipe_kind_reach(kind) == ImageOpReach::Neighbourhood) kinds.push_back(kind);
    }
    return kinds;
}

// An operation over a neighbourhood of `x`, of a drawn kind that reads around its pixels.
Result<ImageRecipeRef> neighbourhood(Draws& d, const Context& c, const ImageRecipeRef& x) {
    const std::vector<ImageRecipeKind> kinds = neighbourhood_kinds();
    const ImageRecipeKind kind = kinds[d.below(static_cast<std::uint32_t>(kinds.size()))];
    auto builders = kind_builders().find(kind);
    if (builders == kind_builders().end() || builders->second.empty()) {
        return Error::InvalidInput("no recipe builder for " + std::string(image_recipe_kind_name(kind)) +
                                   ", which reads around its pixels");
    }
    return builders->second[d.below(static_cast<std::uint32_t>(builders->second.size()))](d, c, x);
}

// A step of a drawn kind over `x` (or a leaf beside it), of any kind of the kinds table that
// renders an image: a per-pixel one (a colour step, a blend, a crop, a placement, a leaf)
// or one over a neighbourhood, by one of its builders.
Result<ImageRecipeRef> any_kind(Draws& d, const Context& c, const ImageRecipeRef& x) {
    static const std::vector<ImageRecipeKind> kinds = [] {
        std::vector<ImageRecipeKind> rendering;
        for (const auto& [kind, builders] : kind_builders()) {
            if (!renders_no_image(kind) && !builders.empty()) rendering.push_back(kind);
        }
        return rendering;
    }();
    const std::vector<KindBuild>& builders =
            kind_builders().at(kinds[d.below(static_cast<std::uint32_t>(kinds.size()))]);
    return builders[d.below(static_cast<std::uint32_t>(builders.size()))](d, c, x);
}

// `x` read through a neighbourhood operation, and mostly directly too by one node: the
// operation alone, a sharpen, the same unsharp mask written out, or a blend of the two in
// either order, perhaps placed.
Result<ImageRecipeRef> read_twice(Draws& d, const Context& c, const ImageRecipeRef& x) {
    switch (d.below(6)) {
        case 4:
        case 5: return neighbourhood(d, c, x);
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

// A per-pixel colour step over `x`, of those the nodes make: a brightness, an exposure, a
// saturation, a grayscale, an inversion in linear or encoded values, a contrast curve, an
// opacity, a chroma offset or user code.
Result<ImageRecipeRef> color_step(Draws& d, const Context& c, const ImageRecipeRef& x) {
    switch (d.below(9)) {
        case 0: return recipe::brightness_adjust(x, c, d.in(-0.2f, 0.2f));
        case 1: return recipe::exposure_adjust(x, c, d.in(-1, 1));
        case 2: return recipe::saturation_adjust(x, c, d.in(0, 2));
        case 3: return recipe::grayscale(x, c);
        case 4: {
            DL_TRY_ASSIGN(ImageRecipeRef values,
                          x->convert_to_rgb(c, d.below(2) == 0 ? PixelEncoding::Linear : PixelEncoding::Encoded));
            return recipe::color_invert(values);
        }
        case 5: {
            DL_TRY_ASSIGN(ImageRecipeRef linear, x->convert_to_rgb(c, PixelEncoding::Linear));
            const CurveType s(PivotedSigmoid{0.5f, d.in(-3, 3)});
            return recipe::rgb_curve(linear, {s, s, s, CurveType::identity()});
        }
        case 6: {
            DL_TRY_ASSIGN(ImageRecipeRef encoded, x->convert_to_rgb(c, PixelEncoding::Encoded));
            SquareMatrix<4> m = SquareMatrix<4>::identity();
            m(3, 3) = d.in(0.3f, 1);
            return recipe::linear_transform(encoded, m);
        }
        case 7: return recipe::chroma_offset(x, c, Vector<2, float>(d.in(-0.04f, 0.04f), d.in(-0.04f, 0.04f)));
        default:
            return recipe::color_transformer_shader(
                    x, "return vec4<f32>(clamp(input.rgb * gain, vec3<f32>(0.0), vec3<f32>(1.0)), input.a);", "",
                    {CustomTransformerShaderInput::float_input("gain", d.in(0.5f, 1.5f))});
    }
}

// The most pixels a placement scales a result to.
constexpr float kLargestScaledPixels = 120000;

// `x` placed off the pixel grid: moved by half a pixel on both axes (pixel centres then land
// on texel edges) or by a drawn fraction of one, or scaled by a drawn factor of 2 or more
// about the origin, to the origin or near it (when that stays within kLargestScaledPixels;
// else moved by half a pixel).
Result<ImageRecipeRef> placed_off_grid(Draws& d, const ImageRecipeRef& x) {
    const Bounds2f b = x->working_space_bounds();
    const float pixels = (b.max.x - b.min.x) * (b.max.y - b.min.y);
    const float largest = std::isfinite(pixels) && pixels > 1 ? std::sqrt(kLargestScaledPixels / pixels) : 0;
    const std::uint32_t pick = d.below(4);
    if (pick == 1) return x->transform(moving(d.in(-3, 3), d.in(-3, 3)));
    if (pick == 0 || largest < 2) {
        return x->transform(moving(float(d.below(5)) - 1.5f, float(d.below(5)) - 1.5f));
    }
    const float scale = d.in(2, std::min(3.0f, largest));
    return x->transform(scaling(scale, Point2f{0, 0}, pick == 2 ? Point2f{0, 0} : Point2f{d.in(-1, 1), d.in(-1, 1)}));
}

// Crops, placements (off the pixel grid too), orientation changes (mostly followed by a
// colour step and a placement off the grid) and colour steps over `x`, the last one most
// often a crop.
Result<ImageRecipeRef> wrapped(Draws& d, const Context& c, ImageRecipeRef x) {
    const std::uint32_t steps = 1 + d.below(3);
    for (std::uint32_t i = 0; i < steps; ++i) {
        const std::uint32_t pick = i + 1 == steps ? d.below(8) : d.below(6);
        switch (pick) {
            case 3: {
                const auto code = static_cast<std::uint8_t>(d.below(7));
                x = x->modify_orientation(code);
                if (d.below(4) != 0) {
                    DL_TRY_ASSIGN(x, color_step(d, c, x));
                    DL_TRY_ASSIGN(x, placed_off_grid(d, x));
                }
                break;
            }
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
                DL_TRY_ASSIGN(x, color_step(d, c, x));
                break;
            }
            case 4: {
                DL_TRY_ASSIGN(x, placed_off_grid(d, x));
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

// The fewest pixels of a result in linear values whose encoding for the file is a pass of
// its own over it: the bands are those of what that pass reads, planned as the whole render
// plans that pass's input.
constexpr float kEncodingPassPixels = 65536;

// `x` in linear values, now and then with turned rectangles painted over it (a layer the
// bands may draw once for all), scaled about a point off the pixel grid to a little more
// than kEncodingPassPixels, now and then flipped or turned over, and cropped within pixels:
// the file's encoding reads it up to edges within pixels.
Result<ImageRecipeRef> in_linear_values(Draws& d, const Context& c, const ImageRecipeRef& x) {
    DL_TRY_ASSIGN(ImageRecipeRef linear, x->convert_to_rgb(c, PixelEncoding::Linear));
    const Bounds2f b = linear->working_space_bounds();
    const float w = b.max.x - b.min.x, h = b.max.y - b.min.y;
    if (d.below(2) == 0) {
        auto color =
                ProfiledColor::new_rgba(d.in(0, 1), d.in(0, 1), d.in(0, 1), d.in(0.5f, 1), ColorRepresentation::srgb())
                        .value();
        DL_TRY_ASSIGN(Brush brush, Brush::solid(c, color, d.in(1, 4)));
        DL_TRY_ASSIGN(Fill fill, Fill::solid(c, color));
        DL_TRY_ASSIGN(linear, rectangles_over(d, c, linear, brush, fill, 2 + d.below(8),
                                              box(b.min.x - 10, b.min.y - 10, b.max.x + 10, b.max.y + 10),
                                              Vector2f(std::max(20.0f, w), std::max(12.0f, h))));
    }
    // Cropped by at most a fiftieth of each side on each edge, the result keeps more than
    // kEncodingPassPixels.
    const Bounds2f p = linear->working_space_bounds();
    const float scale = std::sqrt(kEncodingPassPixels / std::max(1.0f, (p.max.x - p.min.x) * (p.max.y - p.min.y))) *
                        d.in(1.05f, 1.2f);
    DL_TRY_ASSIGN(linear, linear->transform(scaling(scale, p.min, Point2f{d.in(-0.9f, 0.9f), d.in(-0.9f, 0.9f)})));
    if (d.below(2) == 0) linear = linear->modify_orientation(static_cast<std::uint8_t>(d.below(7)));
    const Bounds2f s = linear->working_space_bounds();
    const float sw = (s.max.x - s.min.x) / 50, sh = (s.max.y - s.min.y) / 50;
    return crop(c, linear,
                box(s.min.x + d.in(0.1f, sw), s.min.y + d.in(0.1f, sh), s.max.x - d.in(0.1f, sw),
                    s.max.y - d.in(0.1f, sh)));
}

Result<ImageRecipeRef> random_recipe(std::uint64_t seed, const Context& c, const ImageRecipeRef& picture) {
    Draws d(seed);
    // Every kind of source in turn.
    DL_TRY_ASSIGN(ImageRecipeRef x, source(d, c, picture, static_cast<std::uint32_t>(seed % 6)));
    // Now and then under a placement or a crop before it is read twice.
    if (d.below(3) == 0) {
        DL_TRY_ASSIGN(x, wrapped(d, c, x));
    }
    // Now and then a step of any kind, before the operation or over it.
    const std::uint32_t any_step = d.below(6);
    if (any_step == 0) {
        DL_TRY_ASSIGN(x, any_kind(d, c, x));
    }
    DL_TRY_ASSIGN(ImageRecipeRef twice, read_twice(d, c, x));
    // Now and then read twice once more, the whole of it.
    if (d.below(4) == 0) {
        DL_TRY_ASSIGN(twice, read_twice(d, c, twice));
    }
    if (any_step == 1) {
        DL_TRY_ASSIGN(twice, any_kind(d, c, twice));
    }
    // Now and then that is the recipe: each band renders its rows of the last operation.
    if (d.below(3) != 0) {
        DL_TRY_ASSIGN(twice, wrapped(d, c, twice));
    }
    // Now and then in linear values, large enough that the file's encoding is a pass of its own.
    if (d.below(3) == 0) return in_linear_values(d, c, twice);
    return twice;
}

// Where two files' pixels differ: how many pixels, the largest difference of a 16-bit sample
// (8-bit ones scaled), and the rows it is found in.
std::string pixel_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    auto da = codec::decode_png(a), db = codec::decode_png(b);
    if (!da.ok() || !db.ok()) return "undecodable";
    if (da->pixels.size() != db->pixels.size() || da->info.bit_depth != db->info.bit_depth) return "other sizes";
    const std::size_t sample = da->info.bit_depth / 8, row = da->pixels.size() / da->info.height;
    const std::size_t texel = row / da->info.width;
    int largest = 0;
    std::size_t first = 0, last = 0, pixels = 0, last_pixel = SIZE_MAX;
    for (std::size_t i = 0; i + sample <= da->pixels.size(); i += sample) {
        auto value = [&](const codec::PixelBuffer& p) {
            return sample == 2 ? p.data()[i] * 256 + p.data()[i + 1] : p.data()[i] * 257;
        };
        const int difference = std::abs(value(da->pixels) - value(db->pixels));
        if (difference == 0) continue;
        if (largest == 0) first = i / row;
        last = i / row;
        largest = std::max(largest, difference);
        if (i / texel != last_pixel) ++pixels, last_pixel = i / texel;
    }
    return std::to_string(pixels) + " pixels differ, by up to " + std::to_string(largest) + "/65535, in rows " +
           std::to_string(first) + " to " + std::to_string(last);
}

// Writes `recipe` in bands of `band_rows` rows (first: the whole render leaves its results
// in the texture cache), then renders it whole and writes that: the same bytes.
void expect_bands_write_the_whole_renders_bytes(const ImageRecipeRef& recipe, const Context& context,
                                                std::uint32_t band_rows) {
    auto banded = render_to_png_blocking(recipe, context, band_rows);
    ASSERT_TRUE(banded.ok()) << banded.error().to_string();
    auto rendered = render_to_image_blocking(recipe, context);
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    auto whole = rendered->write_to_bytes_blocking(context);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    const std::vector<std::uint8_t> file = std::move(*banded).take();
    EXPECT_TRUE(file == *whole) << "bands of " << band_rows << " rows: " << pixel_difference(file, *whole);
}

// Whether `recipe` or a recipe under it is of `kind`.
bool holds_kind(const ImageRecipeRef& recipe, ImageRecipeKind kind) {
    std::vector<ImageRecipeRef> stack{recipe};
    while (!stack.empty()) {
        const ImageRecipeRef node = std::move(stack.back());
        stack.pop_back();
        if (node->kind() == kind) return true;
        for (const ImageRecipeDependency& input : node->dependencies()) stack.push_back(input.recipe);
    }
    return false;
}

// Every kind of the kinds table, named, in its order: a line added to the table is here too.
struct KindLine {
    ImageRecipeKind kind;
    const char* name;
};
constexpr KindLine kKindsTable[] = {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) {ImageRecipeKind::Kind, #Kind},
#include "image/image_ops.def"
#undef DL_IMAGE_OP
};

// Every kind has builders, which build a recipe holding it: the tests below write each in
// bands and crop it against the whole render, so that an operation reading its input farther
// than its line in the kinds table says fails them, whatever reach that line declares.
TEST(BandedRecipes, EveryKindOfTheKindsTableHasBuildersOfItsKind) {
    const Context& context = test::shared_context(1);
    const ImageRecipeRef picture =
            image_recipe_root_from_image(Image::new_from_bytes(context, test::banded_picture_png(8, 8, 1)).value());
    ASSERT_EQ(std::size(kKindsTable), kImageRecipeKindCount);
    for (const KindLine& line : kKindsTable) {
        const std::string name = line.name;
        auto builders = kind_builders().find(line.kind);
        if (builders == kind_builders().end() || builders->second.empty()) {
            ADD_FAILURE() << "no band recipe builder for " << name
                          << ": every kind of src/image/image_ops.def needs builders in "
                             "tests/cpp/image/banded_recipes_test.cpp, which write it in bands and crop it against the "
                             "whole render";
            continue;
        }
        for (std::size_t i = 0; i < builders->second.size(); ++i) {
            Draws d(i + 1);
            auto built = builders->second[i](d, context, picture);
            ASSERT_TRUE(built.ok()) << name << " builder " << i << ": " << built.error().to_string();
            EXPECT_TRUE(holds_kind(*built, line.kind)) << name << " builder " << i << " builds no " << name;
            if (renders_no_image(line.kind)) {
                EXPECT_FALSE(render_to_image_blocking(*built, context).ok())
                        << name << " renders an image: write it in bands and crop it like every other kind";
            }
        }
    }
}

TEST(BandedRecipes, ResultReadDirectlyAndThroughANeighbourhoodWritesTheWholeRendersBytes) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 2024);
    std::uint64_t encoded_by_a_pass = 0;  // results whose encoding for the file is a pass of its own
    std::set<ImageRecipeKind> held;       // the kinds the recipes hold
    for (std::uint64_t seed = first_seed(); seed < end_seed(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (std::size_t workers : {1, 2, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Context& context = test::shared_context(workers);
            auto image = Image::new_from_bytes(context, input);
            ASSERT_TRUE(image.ok()) << image.error().to_string();
            auto built = random_recipe(seed, context, image_recipe_root_from_image(*image));
            ASSERT_TRUE(built.ok()) << built.error().to_string();
            if (workers == 1) {
                auto representation = (*built)->color_representation();
                ASSERT_TRUE(representation.ok()) << representation.error().to_string();
                const Bounds2i b = integer_top_bounds((*built)->working_space_bounds());
                if (representation->pixel_encoding == PixelEncoding::Linear &&
                    float(b.max.x - b.min.x) * float(b.max.y - b.min.y) >= kEncodingPassPixels) {
                    ++encoded_by_a_pass;
                }
                for (const KindLine& line : kKindsTable) {
                    if (holds_kind(*built, line.kind)) held.insert(line.kind);
                }
            }
            const std::uint32_t band_rows = 3 + static_cast<std::uint32_t>(seed * 7 % 29);
            expect_bands_write_the_whole_renders_bytes(*built, context, band_rows);
        }
    }
    // The draws reach results written through the encoding's own pass: 18 of the 40.
    if (default_seeds()) {
        EXPECT_GE(encoded_by_a_pass, kRecipes / 5);
    }
    // They reach every kind that renders an image, per-pixel ones too, but the texture leaf
    // (drawn only as one of the steps of any kind, which a sweep reaches).
    if (default_seeds()) {
        for (const KindLine& line : kKindsTable) {
            EXPECT_TRUE(renders_no_image(line.kind) || line.kind == ImageRecipeKind::TextureRoot ||
                        held.count(line.kind) == 1)
                    << "no recipe of the default seeds holds " << line.name;
        }
    }
}

// The per-kind tests' draws of each builder: kKindDraws for every kRecipes seeds. Draw k
// (from 0) belongs to seed 1 + k kRecipes / kKindDraws (the default seeds take draws 0 to 2,
// the sanitizer stage's 8 draw 0), and the seeds run take the draws that belong to them: a
// sweep in chunks takes the draws of one run over all its seeds, and a failing draw runs
// again alone from the seed it names.
constexpr std::uint64_t kKindDraws = 3;
std::uint64_t first_kind_draw_from(std::uint64_t seed) { return ((seed - 1) * kKindDraws + kRecipes - 1) / kRecipes; }
std::uint64_t seed_of_kind_draw(std::uint64_t draw) { return 1 + draw * kRecipes / kKindDraws; }

// Calls `body(builder, draws_seed)` for each builder of each kind of the kinds table that
// renders an image, once for each draw the seeds run take, under a trace naming the kind,
// the builder, the draw and its seed; fails naming a kind without a builder. The generator's
// seed of a draw is `base_seed` apart for each test.
template <class Body>
void for_each_kind_builder(std::uint64_t base_seed, Body body) {
    const std::uint64_t first = first_kind_draw_from(first_seed()), end = first_kind_draw_from(end_seed());
    for (const KindLine& line : kKindsTable) {
        if (renders_no_image(line.kind)) continue;
        const std::string name = line.name;
        auto builders = kind_builders().find(line.kind);
        ASSERT_TRUE(builders != kind_builders().end()) << "no band recipe builder for " << name;
        for (std::size_t b = 0; b < builders->second.size(); ++b) {
            for (std::uint64_t draw = first; draw < end; ++draw) {
                const std::uint64_t draws_seed = draw / kKindDraws * 1000000 + base_seed +
                                                 1000 * (static_cast<std::uint64_t>(line.kind) + 1) + 10 * b +
                                                 draw % kKindDraws + 1;
                SCOPED_TRACE(name + " builder " + std::to_string(b) + " draw " + std::to_string(draw) + ", seed " +
                             std::to_string(seed_of_kind_draw(draw)));
                body(builders->second[b], draws_seed);
            }
        }
    }
}

// Each builder of each kind, over a picture moved off the pixel grid (now and then under a
// colour step), mostly read last, else under crops, placements and colour steps: the bands'
// operation reads its input as far around as the whole render's does, bilinear taps
// included. Three draws of each for every 40 seeds run.
TEST(BandedRecipes, EveryOperationOverAPictureOffThePixelGridWritesTheWholeRendersBytes) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 77);
    for_each_kind_builder(0, [&](const auto& builder, std::uint64_t seed) {
        for (std::size_t workers : {1, 2, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Context& context = test::shared_context(workers);
            auto image = Image::new_from_bytes(context, input);
            ASSERT_TRUE(image.ok()) << image.error().to_string();
            Draws d(seed);
            auto built = [&]() -> Result<ImageRecipeRef> {
                DL_TRY_ASSIGN(ImageRecipeRef x, off_grid(d, image_recipe_root_from_image(*image)));
                if (d.below(3) == 0) {
                    DL_TRY_ASSIGN(x, recipe::brightness_adjust(x, context, d.in(-0.2f, 0.2f)));
                }
                DL_TRY_ASSIGN(x, builder(d, context, x));
                if (d.below(4) != 0) return x;
                return wrapped(d, context, x);
            }();
            ASSERT_TRUE(built.ok()) << built.error().to_string();
            expect_bands_write_the_whole_renders_bytes(*built, context, 2 + d.below(23));
        }
    });
}

// The pixels of a recipe's result: its PNG, decoded.
Result<codec::DecodedPng> rendered_pixels(const ImageRecipeRef& recipe, const Context& context) {
    DL_TRY_ASSIGN(Image image, render_to_image_blocking(recipe, context));
    DL_TRY_ASSIGN(std::vector<std::uint8_t> file, image.write_to_bytes_blocking(context));
    return codec::decode_png(file);
}

// Expects `part`, the pixels of a crop to the whole-pixel rectangle `rect`, to be those of
// `whole`, whose first pixel is at `origin`, there; `plan` says how the crop was written.
void expect_crop_shows_the_whole_render(const codec::DecodedPng& part, const codec::DecodedPng& whole, Point2i origin,
                                        const Bounds2f& rect, const std::string& plan) {
    ASSERT_EQ(part.info.bit_depth, whole.info.bit_depth) << plan;
    ASSERT_EQ(part.info.color_type, whole.info.color_type) << plan;
    const std::size_t texel = whole.info.row_bytes / whole.info.width, sample = whole.info.bit_depth / 8;
    const std::size_t width = static_cast<std::size_t>(rect.max.x - rect.min.x);
    const std::size_t height = static_cast<std::size_t>(rect.max.y - rect.min.y);
    ASSERT_EQ(part.info.width, width) << plan;
    ASSERT_EQ(part.info.height, height) << plan;
    // The crop lies inside the whole render: a corner before its origin would wrap below.
    ASSERT_GE(rect.min.x, float(origin.x)) << plan;
    ASSERT_GE(rect.min.y, float(origin.y)) << plan;
    const std::size_t wx = static_cast<std::size_t>(rect.min.x - float(origin.x));
    const std::size_t wy = static_cast<std::size_t>(rect.min.y - float(origin.y));
    ASSERT_LE(wx + width, std::size_t{whole.info.width}) << plan;
    ASSERT_LE(wy + height, std::size_t{whole.info.height}) << plan;
    auto value = [&](const std::uint8_t* p) { return sample == 2 ? p[0] * 256 + p[1] : p[0] * 257; };
    std::size_t differing = 0;
    int largest = 0;
    // The box of the differing pixels, in the whole render's coordinates.
    float first_x = rect.max.x, first_y = rect.max.y, last_x = rect.min.x, last_y = rect.min.y;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* a = part.pixels.data() + y * part.info.row_bytes;
        const std::uint8_t* w = whole.pixels.data() + (wy + y) * whole.info.row_bytes + wx * texel;
        for (std::size_t x = 0; x < width; ++x) {
            if (std::equal(a + x * texel, a + (x + 1) * texel, w + x * texel)) continue;
            ++differing;
            first_x = std::min(first_x, rect.min.x + float(x));
            first_y = std::min(first_y, rect.min.y + float(y));
            last_x = std::max(last_x, rect.min.x + float(x) + 1);
            last_y = std::max(last_y, rect.min.y + float(y) + 1);
            for (std::size_t i = 0; i < texel; i += sample) {
                largest = std::max(largest, std::abs(value(a + x * texel + i) - value(w + x * texel + i)));
            }
        }
    }
    EXPECT_TRUE(differing == 0) << plan << ": " << differing << " of " << width << " x " << height
                                << " pixels cropped at (" << rect.min.x << ", " << rect.min.y << ") differ, by up to "
                                << largest << "/65535, within (" << first_x << ", " << first_y << ") to (" << last_x
                                << ", " << last_y << ")";
}

// `recipe` cropped to the whole-pixel rectangle `rect`, written whole and in bands of
// `band_rows` rows (first: the whole render's results, in the texture cache, would serve
// them): the pixels of the whole render there, in both.
void expect_crops_show_the_whole_render(const ImageRecipeRef& recipe, const Context& context, const Bounds2f& rect,
                                        std::uint32_t band_rows) {
    auto cropped = crop(context, recipe, rect);
    ASSERT_TRUE(cropped.ok()) << cropped.error().to_string();
    auto part = rendered_pixels(*cropped, context);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    auto banded_file = render_to_png_blocking(*cropped, context, band_rows);
    ASSERT_TRUE(banded_file.ok()) << banded_file.error().to_string();
    const std::vector<std::uint8_t> file = std::move(*banded_file).take();
    auto banded = codec::decode_png(file);
    ASSERT_TRUE(banded.ok()) << banded.error().to_string();
    auto whole = rendered_pixels(recipe, context);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    const Point2i origin = integer_top_bounds(recipe->working_space_bounds()).min;
    expect_crop_shows_the_whole_render(*part, *whole, origin, rect, "the crop rendered whole");
    expect_crop_shows_the_whole_render(*banded, *whole, origin, rect,
                                       "the crop written in bands of " + std::to_string(band_rows) + " rows");
}

// Each builder of each kind, over the picture in OkLab values
// (a colour step, which renders only the rows and columns asked of it), cropped to
// whole pixels within its result: the crop, written whole and in bands, shows the whole
// render's pixels there, exactly.
// Three draws of each for every 40 seeds run.
TEST(BandedRecipes, ACropOfEveryOperationShowsTheWholeRendersPixels) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 91);
    const Context& context = test::shared_context(2);
    for_each_kind_builder(5000, [&](const auto& builder, std::uint64_t seed) {
        auto image = Image::new_from_bytes(context, input);
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        Draws d(seed);
        auto built = [&]() -> Result<ImageRecipeRef> {
            DL_TRY_ASSIGN(ImageRecipeRef x, image_recipe_root_from_image(*image)->convert_to_color_representation(
                                                    context, ColorRepresentation::oklaba()));
            return builder(d, context, x);
        }();
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        const Bounds2i whole_bounds = integer_top_bounds((*built)->working_space_bounds());
        const Bounds2f inner = inner_rect(d, box(float(whole_bounds.min.x), float(whole_bounds.min.y),
                                                 float(whole_bounds.max.x), float(whole_bounds.max.y)));
        const Bounds2f rect =
                box(std::floor(inner.min.x), std::floor(inner.min.y), std::floor(inner.max.x), std::floor(inner.max.y));
        expect_crops_show_the_whole_render(*built, context, rect, 2 + d.below(23));
    });
}

// A whole-pixel rectangle within `b`: all of it, a strip of one to three rows across it, or
// a rectangle at least a third of it on each axis; with `odd`, the strip or the rectangle
// starts an odd number of pixels from its edges.
Bounds2f whole_pixel_rect(Draws& d, const Bounds2i& b, bool odd) {
    const std::int32_t w = b.max.x - b.min.x, h = b.max.y - b.min.y;
    auto offset = [&](std::int32_t room) {
        const std::int32_t o = static_cast<std::int32_t>(d.below(static_cast<std::uint32_t>(std::max(1, room))));
        return odd && room > 1 ? o | 1 : o;
    };
    std::int32_t x0 = 0, y0 = 0, x1 = w, y1 = h;
    switch (d.below(4)) {
        case 0: break;
        case 1: {
            const std::int32_t rows = std::min(h, 1 + static_cast<std::int32_t>(d.below(3)));
            y0 = offset(h - rows);
            y1 = y0 + rows;
            break;
        }
        default: {
            x0 = offset(w / 3), y0 = offset(h / 3);
            x1 = std::min(w, x0 + std::max(1, w / 3) + static_cast<std::int32_t>(d.below(std::uint32_t(w - w / 3))));
            y1 = std::min(h, y0 + std::max(1, h / 3) + static_cast<std::int32_t>(d.below(std::uint32_t(h - h / 3))));
        }
    }
    return box(float(b.min.x + x0), float(b.min.y + y0), float(b.min.x + x1), float(b.min.y + y1));
}

// The kinds `recipe` holds, named as the kinds table names them.
std::string kinds_held(const ImageRecipeRef& recipe) {
    std::string names;
    for (const KindLine& line : kKindsTable) {
        if (holds_kind(recipe, line.kind)) names += (names.empty() ? "" : " ") + std::string(line.name);
    }
    return names;
}

// The workers a recipe of seed `seed` is written on, when one count is enough.
const Context& context_of_seed(std::uint64_t seed) {
    constexpr std::size_t kWorkers[] = {1, 2, 8};
    return test::shared_context(kWorkers[seed % 3]);
}

// `recipe` written in bands of a drawn number of rows, and cropped to a drawn whole-pixel
// rectangle (`odd`: at odd offsets) and written whole and in bands: the whole render's pixels.
void expect_bands_and_crops_show_the_whole_render(Draws& d, const ImageRecipeRef& recipe, const Context& context,
                                                  bool odd) {
    const std::uint32_t band_rows = 2 + d.below(30);
    expect_bands_write_the_whole_renders_bytes(recipe, context, band_rows);
    const Bounds2f rect = whole_pixel_rect(d, integer_top_bounds(recipe->working_space_bounds()), odd);
    SCOPED_TRACE("crop (" + std::to_string(rect.min.x) + ", " + std::to_string(rect.min.y) + ") to (" +
                 std::to_string(rect.max.x) + ", " + std::to_string(rect.max.y) + ")");
    expect_crops_show_the_whole_render(recipe, context, rect, band_rows);
}

// Each random recipe (as the bands test above draws them) cropped to whole pixels, half of
// them at odd offsets, written whole and in bands: the pixels of the whole render there.
TEST(BandedRecipes, ACropOfEveryRecipeWrittenWholeAndInBandsShowsTheWholeRendersPixels) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 2024);
    for (std::uint64_t seed = first_seed(); seed < end_seed(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Context& context = context_of_seed(seed);
        auto image = Image::new_from_bytes(context, input);
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        auto built = random_recipe(seed, context, image_recipe_root_from_image(*image));
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        SCOPED_TRACE("holding " + kinds_held(*built));
        Draws d(seed + 500);
        const Bounds2f rect = whole_pixel_rect(d, integer_top_bounds((*built)->working_space_bounds()), seed % 2 == 1);
        SCOPED_TRACE("crop (" + std::to_string(rect.min.x) + ", " + std::to_string(rect.min.y) + ") to (" +
                     std::to_string(rect.max.x) + ", " + std::to_string(rect.max.y) + ")");
        expect_crops_show_the_whole_render(*built, context, rect, 2 + d.below(30));
    }
}

// The recipes of the endings and derivatives tests: fewer than the bands test's, each written
// on one count of workers.
constexpr std::uint64_t kFinishedRecipes = 12;

// `x` scaled 2.2 times: a file of it in 16-bit samples is written in strips of about 60
// rows, so that bands of a few rows (rounded up to whole strips) start on odd rows too.
Result<ImageRecipeRef> enlarged(const ImageRecipeRef& x) {
    return x->transform(scaling(2.2f, Point2f{0, 0}, Point2f{0, 0}));
}

// Their count: kFinishedRecipes, or the count DL_BANDED_RECIPE_SEEDS asks for (the sanitizer
// stage's few, a sweep's many).
std::uint64_t finished_recipes_end() {
    const bool asked = std::getenv("DL_BANDED_RECIPE_SEEDS") != nullptr;
    return first_seed() + (asked ? seeds_run() : kFinishedRecipes);
}

// A palette of `size` colours analysed from `x`'s pixels, as the palette node analyses them:
// the whole of `x` rendered in OkLab values (the reduction's own conversion, whose results
// the texture cache then holds) and clustered.
Result<std::vector<ProfiledColor>> analysed_palette(const Context& c, const ImageRecipeRef& x, std::int32_t size) {
    DL_TRY_ASSIGN(ImageRecipeRef oklab, x->convert_to_color_representation(c, ColorRepresentation::oklaba()));
    DL_TRY_ASSIGN(RenderOutput output, oklab->render_to_texture_blocking(c));
    if (!output.texture) return Error::InternalUnexpected("no texture to analyse");
    std::vector<ProfiledColor> palette;
    DL_TRY(CPUTexture::visit_from_gpu(c, *output.texture, [&](const CPUPixelsView& pixels) {
        palette = computations::make_palette(pixels, size, c.thread_pool().get());
    }));
    return palette;
}

// `x` ending in a colour step in linear values (an exposure change, or user code), one in
// OkLab values (user code giving its input back, or a chroma offset), or a reduction to a
// palette analysed from it: by `kind`, below 3. The first two end beyond 8 bits.
Result<ImageRecipeRef> ending(Draws& d, const Context& c, const ImageRecipeRef& x, std::uint32_t kind) {
    switch (kind) {
        case 0: {
            if (d.below(2) == 0) return recipe::exposure_adjust(x, c, d.below(2) == 0 ? 0.0f : d.in(-1, 1));
            DL_TRY_ASSIGN(ImageRecipeRef linear, x->convert_to_rgb(c, PixelEncoding::Linear));
            return recipe::color_transformer_shader(
                    linear, "return vec4<f32>(max(input.rgb * gain, vec3<f32>(0.0)), input.a);", "",
                    {CustomTransformerShaderInput::float_input("gain", d.in(0.6f, 1.4f))});
        }
        case 1: {
            if (d.below(2) == 0)
                return recipe::chroma_offset(x, c, Vector<2, float>(d.in(-0.04f, 0.04f), d.in(-0.04f, 0.04f)));
            DL_TRY_ASSIGN(ImageRecipeRef lab, x->convert_to_color_representation(c, ColorRepresentation::oklaba()));
            return recipe::color_transformer_shader(lab, "return input;", "", {});
        }
        default: {
            DL_TRY_ASSIGN(std::vector<ProfiledColor> palette,
                          analysed_palette(c, x, 2 + static_cast<std::int32_t>(d.below(5))));
            return recipe::palette_reduction(x, c, palette);
        }
    }
}

// Random recipes (or, for a palette, now and then the picture) ending in a colour step in
// linear or in OkLab values, or in a reduction to a palette analysed from their pixels, written in bands and cropped to
// whole pixels (half of them at odd offsets), whole and in bands: the whole render's pixels.
TEST(BandedRecipes, RecipesEndingInLinearOrOkLabStepsOrAnAnalysedPaletteWriteAndCropToTheWholeRendersPixels) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 4242);
    for (std::uint64_t seed = first_seed(); seed < finished_recipes_end(); ++seed) {
        const std::uint32_t kind = static_cast<std::uint32_t>(seed % 3);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", ending in " +
                     (kind == 0   ? "linear values"
                      : kind == 1 ? "OkLab values"
                                  : "an analysed palette"));
        const Context& context = context_of_seed(seed / 3);
        auto image = Image::new_from_bytes(context, input);
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        Draws d(seed + 3000);
        auto built = [&]() -> Result<ImageRecipeRef> {
            const ImageRecipeRef picture = image_recipe_root_from_image(*image);
            // A palette now and then of the picture itself, whose noise leaves many pixels
            // about as near to two of its colours.
            if (kind == 2 && d.below(2) == 0) return ending(d, context, picture, kind);
            DL_TRY_ASSIGN(ImageRecipeRef x, random_recipe(seed + 300, context, picture));
            if (seed % 4 == 1) {
                DL_TRY_ASSIGN(x, enlarged(x));
            }
            return ending(d, context, x, kind);
        }();
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        expect_bands_and_crops_show_the_whole_render(d, *built, context, seed % 2 == 1);
    }
}

// User code over `x` that takes derivatives (dpdx, dpdy, fwidth), by `kind` below 4: a colour
// step, a freeform shader drawn over it, a spatial shader and a point shader.
Result<ImageRecipeRef> with_derivatives(Draws& d, const Context& c, const ImageRecipeRef& x, std::uint32_t kind) {
    const std::vector<CustomTransformerShaderInput> amount = {
            CustomTransformerShaderInput::float_input("amount", d.in(0.3f, 1))};
    switch (kind) {
        case 0:
            return recipe::color_transformer_shader(
                    x,
                    "return vec4<f32>(mix(input.rgb, abs(dpdy(input.rgb)) + abs(dpdx(input.rgb)), amount), input.a);",
                    "", amount);
        case 1: {
            DL_TRY_ASSIGN(ImageRecipeRef drawn,
                          recipe::freeform_shader("let y = dpdy(floor(canvas_position.y * 0.5)); let x = "
                                                  "fwidth(floor(canvas_position.x * 0.5)); return vec4<f32>(x, y, "
                                                  "fract(canvas_position.x * 0.1), amount);",
                                                  "", inner_rect(d, x->working_space_bounds()),
                                                  ColorRepresentation::srgb(), amount));
            return layered(d, drawn, x);
        }
        case 2: {
            const float reach = d.in(0.5f, 4);
            std::vector<CustomTransformerShaderInput> inputs = offset_within(d, reach);
            inputs.push_back(amount[0]);
            return recipe::spacial_effect_shader(
                    x,
                    "let s = sample(position + vec2<f32>(offset_x, offset_y)); return vec4<f32>(clamp(s.rgb + "
                    "fwidth(s.rgb) * amount, vec3<f32>(0.0), vec3<f32>(1.0)), s.a);",
                    "", inputs, reach);
        }
        default:
            return recipe::point_effect_shader(
                    x, "let s = sample(position); return vec4<f32>(mix(s.rgb, abs(dpdx(s.rgb)), amount), s.a);", "",
                    Point2f{d.in(0, kWidth), d.in(0, kHeight)}, amount, d.in(10, 80));
    }
}

// Random recipes through user code that takes derivatives, now and then under crops,
// placements and colour steps, written in bands and cropped to whole pixels (half of them at
// odd offsets), whole and in bands: the whole render's pixels, whatever rows and columns a
// band or a crop starts on.
TEST(BandedRecipes, UserCodeTakingDerivativesWritesAndCropsToTheWholeRendersPixels) {
    const std::vector<std::uint8_t> input = test::banded_picture_png(kWidth, kHeight, 5151);
    for (std::uint64_t seed = first_seed(); seed < finished_recipes_end(); ++seed) {
        const std::uint32_t kind = static_cast<std::uint32_t>(seed % 4);
        constexpr const char* kKinds[] = {"a colour step", "a freeform shader", "a spatial shader", "a point shader"};
        SCOPED_TRACE("seed " + std::to_string(seed) + ", derivatives in " + kKinds[kind]);
        const Context& context = context_of_seed(seed / 4);
        auto image = Image::new_from_bytes(context, input);
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        Draws d(seed + 4000);
        auto built = [&]() -> Result<ImageRecipeRef> {
            DL_TRY_ASSIGN(ImageRecipeRef x, source(d, context, image_recipe_root_from_image(*image),
                                                   static_cast<std::uint32_t>(d.below(6))));
            // Now and then large, in OkLab values: in bands starting on odd rows.
            if (seed % 3 == 0) {
                DL_TRY_ASSIGN(x, enlarged(x));
                DL_TRY_ASSIGN(x, x->convert_to_color_representation(context, ColorRepresentation::oklaba()));
            }
            DL_TRY_ASSIGN(x, with_derivatives(d, context, x, kind));
            if (d.below(2) != 0) return x;
            return wrapped(d, context, x);
        }();
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        expect_bands_and_crops_show_the_whole_render(d, *built, context, seed % 2 == 1);
    }
}

// User code taking derivatives over a picture scaled off the pixel grid (each band's plan
// renders only the rows it asks of that), its result starting on an odd row but for one:
// by `kind`, below 7, a spatial shader sampling as far as its reach below or above the
// pixel (the band's margin rows pair in quads with its last or first rows, and read beyond
// the margin themselves) or within it, a point shader over a large circle or a small one
// across a band's edge, a freeform shader drawn over the picture, and a spatial shader
// sampling as far as its reach to the right (a crop's last column pairing with the next).
Result<ImageRecipeRef> derivatives_at_edges(const ImageRecipeRef& picture, std::uint32_t kind) {
    // Starting on row 0, or on row -1 under the point shaders, which reach no farther.
    DL_TRY_ASSIGN(
            ImageRecipeRef scaled,
            picture->transform(scaling(1.7f, Point2f{0, 0}, Point2f{0.3f, kind == 3 || kind == 4 ? -0.6f : 0.4f})));
    auto spatial = [&](float reach, float dx, float dy) {
        return recipe::spacial_effect_shader(
                scaled,
                "let s = sample(position + vec2<f32>(offset_x, offset_y)); return vec4<f32>(clamp(s.rgb + "
                "fwidth(s.rgb) * 4.0, vec3<f32>(0.0), vec3<f32>(1.0)), s.a);",
                "",
                {CustomTransformerShaderInput::float_input("offset_x", dx),
                 CustomTransformerShaderInput::float_input("offset_y", dy)},
                reach);
    };
    switch (kind) {
        case 0: return spatial(2.5f, 0, 2.5f);
        case 1: return spatial(2.25f, 0, -2.25f);
        case 2: return spatial(1.5f, 0, 0.75f);
        case 6: return spatial(2.5f, 2.5f, 0);
        case 3:
        case 4:
            return recipe::point_effect_shader(
                    scaled, "let s = sample(position); return vec4<f32>(abs(dpdx(s.rgb)) + abs(dpdy(s.rgb)), s.a);", "",
                    kind == 3 ? Point2f{201, 127} : Point2f{201.5f, 159.5f}, {}, kind == 3 ? 90.0f : 12.0f);
        default: {
            DL_TRY_ASSIGN(
                    ImageRecipeRef drawn,
                    recipe::freeform_shader("return vec4<f32>(fwidth(floor(canvas_position.x * 0.5)), "
                                            "dpdy(floor(canvas_position.y * 0.5)), 0.5, 0.7);",
                                            "", box(-0.5f, -2.5f, 301.5f, 221.25f), ColorRepresentation::srgb(), {}));
            return scaled->blend(drawn, Transform2::identity(), BlendMode::Alpha);
        }
    }
}

// Each of those written in bands of 2 and 120 rows, rounded up to whole strips of the file
// (about 80 and 160 rows: band tops on odd and even rows), each of a picture of its own (the whole render of one, in
// the texture cache, would serve the bands of the next), and cropped at odd and even rows and columns, whole and in
// bands: the whole render's pixels, exactly.
TEST(BandedRecipes, DerivativesAtTheEdgesOfBandsAndCropsAreTheWholeRenders) {
    constexpr const char* kKinds[] = {"a spatial shader sampling its reach below",
                                      "a spatial shader sampling its reach above",
                                      "a spatial shader sampling within its reach",
                                      "a point shader over a large circle",
                                      "a point shader over a small circle",
                                      "a freeform shader drawn over the picture",
                                      "a spatial shader sampling its reach to the right"};
    const Context& context = test::shared_context(2);
    for (std::uint32_t kind = 0; kind < std::size(kKinds); ++kind) {
        SCOPED_TRACE(kKinds[kind]);
        for (std::uint32_t band_rows : {2u, 120u}) {
            auto image = Image::new_from_bytes(context, test::banded_picture_png(kWidth, kHeight, 6100 + band_rows));
            ASSERT_TRUE(image.ok()) << image.error().to_string();
            auto built = derivatives_at_edges(image_recipe_root_from_image(*image), kind);
            ASSERT_TRUE(built.ok()) << built.error().to_string();
            expect_bands_write_the_whole_renders_bytes(*built, context, band_rows);
            if (band_rows != 2) continue;
            for (const Bounds2f& rect : {box(1, 1, 201, 58), box(17, 34, 168, 37), box(2, 100, 302, 161)}) {
                SCOPED_TRACE("crop at (" + std::to_string(rect.min.x) + ", " + std::to_string(rect.min.y) + ")");
                expect_crops_show_the_whole_render(*built, context, rect, 23);
            }
        }
    }
}

}  // namespace

std::size_t test::band_recipe_builder_count(ImageRecipeKind kind) {
    const auto builders = kind_builders().find(kind);
    return builders == kind_builders().end() ? 0 : builders->second.size();
}

}  // namespace dl
