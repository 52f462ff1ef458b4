#define XXH_STATIC_LINKING_ONLY
#include "image/execution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <xxhash.h>

#include "image/derivative_quads.h"
#include "image/image_recipe.h"

namespace dl {

ImageRecipeExecution ImageRecipeExecution::create(ImageRecipeRef recipe, const Transform2& transform,
                                                  std::optional<Bounds2f> bounds) {
    if (bounds) bounds = execution_bounds(*recipe, transform, *bounds);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    recipe_hash::write_u64(&state, recipe->hash());
    for (float v : transform.forward.m) recipe_hash::write_f32(&state, v);
    recipe_hash::write_u64(&state, bounds ? 1 : 0);
    if (bounds) recipe_hash::write_bounds(&state, *bounds);
    return ImageRecipeExecution{std::move(recipe), XXH3_64bits_digest(&state), transform, bounds};
}

std::int32_t saturating_f32_to_i32(float value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

Bounds2i integer_top_bounds(const Bounds2f& b) {
    const std::int32_t x0 = saturating_f32_to_i32(std::floor(b.min.x));
    const std::int32_t y0 = saturating_f32_to_i32(std::floor(b.min.y));
    const std::int32_t x1 = saturating_f32_to_i32(std::ceil(b.max.x));
    const std::int32_t y1 = saturating_f32_to_i32(std::ceil(b.max.y));
    return Bounds2i(Point2i(Tuple<2, std::int32_t>(std::min(x0, x1), std::min(y0, y1))),
                    Point2i(Tuple<2, std::int32_t>(std::max(x0, x1), std::max(y0, y1))));
}

Transform2 inverse_of(const Transform2& t) { return Transform2{t.inverse, t.forward}; }

std::optional<Bounds2f> intersect(const Bounds2f& a, const Bounds2f& b) {
    const Bounds2f r(Point2f(Tuple<2, float>(std::fmax(a.min.x, b.min.x), std::fmax(a.min.y, b.min.y))),
                     Point2f(Tuple<2, float>(std::fmin(a.max.x, b.max.x), std::fmin(a.max.y, b.max.y))));
    if (!(r.min.x < r.max.x) || !(r.min.y < r.max.y)) return std::nullopt;
    return r;
}

bool holds_exactly(const Bounds2f& outer, const Bounds2f& inner) {
    return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.max.x >= inner.max.x &&
           outer.max.y >= inner.max.y;
}

bool holds_up_to_rounding(const Bounds2f& outer, const Bounds2f& inner) {
    auto within = [](float inner_side, float outer_side, float sign) {
        const float slack = 0.01f * std::max(1.0f, std::fabs(inner_side) * 1e-3f);
        return sign * (outer_side - inner_side) <= slack;
    };
    return within(inner.min.x, outer.min.x, 1) && within(inner.min.y, outer.min.y, 1) &&
           within(inner.max.x, outer.max.x, -1) && within(inner.max.y, outer.max.y, -1);
}

bool on_pixel_grid(const Transform2& t) {
    const auto& m = t.forward.m;
    return m[0] == 1 && m[1] == 0 && m[3] == 0 && m[4] == 1 && m[6] == 0 && m[7] == 0 && m[8] == 1 &&
           m[2] == std::floor(m[2]) && m[5] == std::floor(m[5]);
}

Bounds2f to_float(const Bounds2i& b) {
    return Bounds2f(Point2f(Tuple<2, float>(static_cast<float>(b.min.x), static_cast<float>(b.min.y))),
                    Point2f(Tuple<2, float>(static_cast<float>(b.max.x), static_cast<float>(b.max.y))));
}

ImageRecipeExecution input_execution(const ImageRecipeExecution& parent, const ImageRecipeDependency& dependency) {
    return input_execution(parent.transform, *parent.bounds, dependency);
}

ImageRecipeExecution input_execution(const Transform2& parent_transform, const Bounds2f& parent_bounds,
                                     const ImageRecipeDependency& dependency) {
    const ImageRecipe& input = *dependency.recipe;
    // Screen space to the input's working space.
    const Transform2 transform = inverse_of(dependency.transform) * parent_transform;
    const Transform2 to_screen = inverse_of(transform);
    const Bounds2f input_bounds = input.working_space_bounds();
    // The parent draws the whole pixels its bounds round outward to: each of them is read
    // from its input as far as it reaches, the last one of a bounds ending within a pixel
    // too, as in a render whose bounds go on past it.
    const Bounds2f drawn = to_float(bounds2f_to_2i_for_texture(parent_bounds));
    // What the whole render draws of the input: the screen box around its bounds. Under a
    // turn, that box holds pixels beyond the input's turned edge that its resampling still
    // reaches (faintly), so an execution is clipped to that box in screen space, not to
    // the input's bounds in its working space, whose screen box would leave them out where
    // only a part is asked for.
    const Bounds2f whole = input_bounds.applying_transform_and_then_axis_aligned(to_screen);
    std::optional<Bounds2f> bounds;
    if (auto needed = intersect(whole, drawn)) {
        // A shader taking derivatives pairs each pixel asked for with the others of its
        // quad: they are asked for too, so that an operation reading beyond its pixel renders
        // the margin their reads need, and draws them as the whole render does.
        const Bounds2f asked = execution_bounds(input, transform, *needed);
        const Bounds2f reached = input.expand_bounds(asked.applying_transform_and_then_axis_aligned(transform));
        Bounds2f region = reached.applying_transform_and_then_axis_aligned(to_screen);
        // Placed off the pixel grid, an operation reading around its pixels reads its input
        // between texels: each read takes the texel beyond its point too, up to a pixel past
        // its reach on each side, which its input is asked for with it.
        if (image_recipe_kind_reach(input.kind()) == ImageOpReach::Neighbourhood && !on_pixel_grid(transform)) {
            region = grown(region, 1.0f);
        }
        bounds = intersect(region, whole);
    }
    return ImageRecipeExecution::create(dependency.recipe, transform, bounds);
}

bool is_leaf(const ImageRecipeExecution& execution) { return execution.recipe->dependencies().empty(); }

}  // namespace dl
