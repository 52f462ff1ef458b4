/*
 * Widens the area a pass draws so that shaders using derivatives see complete 2 x 2 pixel quads.
 * The chain runs from execution_bounds, which asks takes_derivatives and returns the bounds
 * untouched on a no, through grown_to_quads to a clip against what the recipe covers.
 */
#include "image/derivative_quads.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "image/image_recipe.h"

namespace dl {

// A plain text search: a name inside a comment or a longer identifier counts too.
bool code_takes_derivatives(std::string_view code) {
    // The coarse and fine forms start with these names too.
    for (std::string_view name : {"dpdx", "dpdy", "fwidth"}) {
        if (code.find(name) != std::string_view::npos) return true;
    }
    return false;
}

// An operation kind without a `takes_derivatives` member is settled at compile time as a no.
bool takes_derivatives(const ImageRecipe& recipe) {
    return std::visit(
            []<class Op>(const Op& op) {
                if constexpr (requires { op.takes_derivatives(); }) {
                    return op.takes_derivatives();
                } else {
                    return false;
                }
            },
            recipe.op().variant());
}

namespace {

// 3.5 goes down to 2 and up to 4; -3 goes down to -4. Infinities and NaN pass through.
float even_below(float v) { return std::isfinite(v) ? 2.0f * std::floor(v * 0.5f) : v; }
float even_above(float v) { return std::isfinite(v) ? 2.0f * std::ceil(v * 0.5f) : v; }

// The low bit is 1 for negative odd numbers too, so -3 gives -4 below and -2 above. INT32_MAX is
// odd and stays, since adding 1 would overflow.
std::int32_t even_below(std::int32_t v) { return v - (v & 1); }
std::int32_t even_above(std::int32_t v) { return v < INT32_MAX ? v + (v & 1) : v; }

}  // namespace

Bounds2f grown_to_quads(const Bounds2f& b) {
    return Bounds2f(Point2f(Tuple<2, float>(even_below(b.min.x), even_below(b.min.y))),
                    Point2f(Tuple<2, float>(even_above(b.max.x), even_above(b.max.y))));
}

Bounds2i grown_to_quads(const Bounds2i& b) {
    return Bounds2i(Point2i(Tuple<2, std::int32_t>(even_below(b.min.x), even_below(b.min.y))),
                    Point2i(Tuple<2, std::int32_t>(even_above(b.max.x), even_above(b.max.y))));
}

Bounds2f execution_bounds(const ImageRecipe& recipe, const Transform2& transform, const Bounds2f& bounds) {
    if (!takes_derivatives(recipe)) return bounds;
    const Bounds2f quads = grown_to_quads(bounds);
    // Swapping the two matrices inverts the transform without computing an inverse.
    const Transform2 to_screen{transform.inverse, transform.forward};
    const Bounds2f covered = recipe.working_space_bounds().applying_transform_and_then_axis_aligned(to_screen);
    // Grown only within what the recipe covers; never below what was asked.
    auto lower = [](float asked, float quad, float edge) { return std::fmin(asked, std::fmax(quad, edge)); };
    // Asked 5 with quad 6: an edge at 5.5 gives 5.5, an edge at 4 still gives 5.
    auto upper = [](float asked, float quad, float edge) { return std::fmax(asked, std::fmin(quad, edge)); };
    return Bounds2f(Point2f(Tuple<2, float>(lower(bounds.min.x, quads.min.x, covered.min.x),
                                            lower(bounds.min.y, quads.min.y, covered.min.y))),
                    Point2f(Tuple<2, float>(upper(bounds.max.x, quads.max.x, covered.max.x),
                                            upper(bounds.max.y, quads.max.y, covered.max.y))));
}

}  // namespace dl
