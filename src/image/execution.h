// Executions: one recipe node placed for rendering, and the helpers that place the inputs
// of an operation in screen space (the planner, image/execution_planner.h, plans them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "image/textures/tiled_texture.h"
#include "image/recipe_types.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

struct ImageRecipeExecution {
    ImageRecipeRef recipe;
    // XXH3-64 of the recipe hash (u64 LE), the transform's forward matrix (nine f32 bit
    // patterns; the inverse is not hashed), 0 or 1 for absent or present bounds (u64 LE)
    // and the bounds (min x, min y, max x, max y as f32): the key of its texture.
    std::uint64_t hash = 0;
    // Screen space to the recipe's working space.
    Transform2 transform;
    // The screen region the execution must cover; absent when nothing of it is needed.
    std::optional<Bounds2f> bounds;

    // An operation whose shader takes derivatives covers whole 2 x 2 quads of screen
    // pixels (`execution_bounds`, image/derivative_quads.h): its bounds are grown to them.
    static ImageRecipeExecution create(ImageRecipeRef recipe, const Transform2& transform,
                                       std::optional<Bounds2f> bounds);
};

// The most executions one render records (each records at least one pass): a deeper
// plan is refused with InvalidInput before anything is recorded, instead of keeping the
// GPU busy for minutes (a pass costs about half a millisecond on the software adapter).
// Chains of a hundred thousand nodes of any kind stay inside it.
inline constexpr std::size_t kMaxRenderExecutions = 250'000;

// Executions recorded between two submissions of a render's work: what the GPU holds for
// recorded commands stays bounded however long the plan is.
inline constexpr std::size_t kExecutionsPerSubmission = 512;

// A float converted to i32 the way Rust's `as` does: saturating at the range's ends,
// NaN to 0.
std::int32_t saturating_f32_to_i32(float value) noexcept;

// The whole pixels a render covers: floor of the minimum, ceiling of the maximum
// (saturating), each axis ordered.
Bounds2i integer_top_bounds(const Bounds2f& working_space_bounds);

// The input execution of a dependency (recipe and transform) of an execution whose
// bounds are present: what the parent needs of it, grown to whole quads where its shader
// takes derivatives (`execution_bounds`), then by its own margin (`expand_bounds`), so
// that the partners of the pixels asked for read what the whole render reads; an input
// reading around its pixels off the pixel grid is given one pixel more on every side, the
// texels its bilinear taps touch beyond that margin.
ImageRecipeExecution input_execution(const ImageRecipeExecution& parent, const ImageRecipeDependency& dependency);
// The same for a parent placed by `parent_transform` over `parent_bounds`.
ImageRecipeExecution input_execution(const Transform2& parent_transform, const Bounds2f& parent_bounds,
                                     const ImageRecipeDependency& dependency);

// Whether the execution's operation has no inputs.
bool is_leaf(const ImageRecipeExecution& execution);

// Screen-space geometry of placing executions.
Transform2 inverse_of(const Transform2& t);
// The overlap of two boxes: the larger minimum and the smaller maximum on each axis
// (a NaN gives way to the other value); none when empty on either axis.
std::optional<Bounds2f> intersect(const Bounds2f& a, const Bounds2f& b);
// Whether `outer` holds `inner`, compared exactly: where anything of `inner` left out,
// however little, would be missed (the bounds a band's execution may stand for, a band's
// result that is to serve every band).
bool holds_exactly(const Bounds2f& outer, const Bounds2f& inner);
// Whether `outer` holds `inner` but for the rounding of bounds mapped through transforms
// and back: each side of `inner` may lie beyond `outer` by a hundredth of a texel (more
// far from the origin). For a result whose tiles are to hold all of its recipe.
bool holds_up_to_rounding(const Bounds2f& outer, const Bounds2f& inner);
Bounds2f to_float(const Bounds2i& b);
// Whether a transform maps screen pixels onto working-space pixels: a translation by whole
// pixels. An operation placed so samples its inputs at their texels' centres.
bool on_pixel_grid(const Transform2& t);

}  // namespace dl
