/*
 * Places a foreground over a background under a transform and gives the tree walks, fusion and
 * rendering what they need to treat the pair as one node. Input 0 is the foreground and input 1
 * the background in the hash, planning and rendering alike, so that order must not change. When an
 * alpha blend merely shows a crop over transparency, read_instead swaps the crop's source in as
 * input 0 during planning, and perform_render_passes later repeats the same test to know which
 * texture it was handed.
 */
#include "image/ops/blend_op.h"

#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/passes/blend_pass.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

Point2f map_homogeneous(const SquareMatrix<3>& m, Point2f p) {
    const float x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2);
    const float y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2);
    const float w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
    if (w != 1.0f) return Point2f(Tuple<2, float>(x / w, y / w));
    return Point2f(Tuple<2, float>(x, y));
}

namespace {

// A transparent leaf, under any relabelling of its representation.
bool is_transparent(const ImageRecipe& recipe) {
    // Relabelling changes no pixel value, so a transparent leaf stays transparent under any number
    // of marks.
    const ImageRecipe* node = &recipe;
    while (const auto* mark = node->op().get_if<MarkColorRepresentationOp>()) node = mark->source.get();
    return node->kind() == ImageRecipeKind::Transparent;
}

}  // namespace

std::optional<ImageRecipeExecution> BlendOp::samples_through_crop(const Transform2& placement,
                                                                  const Bounds2f& screen_bounds) const {
    const CropOp* crop = recipes[0]->op().get_if<CropOp>();
    // The crop must be the foreground node itself: one under a relabelling or another node takes
    // the ordinary path.
    if (mode != BlendMode::Alpha || !crop || !is_transparent(*recipes[1])) return std::nullopt;
    ImageRecipeExecution cropped =
            input_execution(placement, screen_bounds, ImageRecipeDependency{recipes[0], transform});
    if (!cropped.bounds || !crop->only_samples_source(cropped.transform, *cropped.bounds)) return std::nullopt;
    return cropped;
}

std::optional<ImageRecipeExecution> BlendOp::read_instead(std::size_t index, const Transform2& placement,
                                                          const Bounds2f& screen_bounds) const {
    // The background is always planned as it stands.
    if (index != 0) return std::nullopt;
    std::optional<ImageRecipeExecution> cropped = samples_through_crop(placement, screen_bounds);
    if (!cropped) return std::nullopt;
    // The test above succeeds only when recipes[0] is a CropOp, so get_if finds one here. The
    // source shares the crop's space, hence the identity transform on top of the crop's own
    // execution.
    const CropOp& crop = *cropped->recipe->op().get_if<CropOp>();
    return input_execution(*cropped, ImageRecipeDependency{crop.source, Transform2::identity()});
}

// The node hash takes only the hashes of the dependencies, not their transforms, so the placement
// has to be written here; without it, the same two inputs blended at different positions would
// hash equal.
void BlendOp::hash_internal_items(XXH3_state_t* state) const {
    for (float v : transform.forward.m) recipe_hash::write_f32(state, v);
    recipe_hash::write_u64(state, static_cast<std::uint64_t>(mode));
}

std::vector<ImageRecipeDependency> BlendOp::dependencies() const {
    return {ImageRecipeDependency{recipes[0], transform}, ImageRecipeDependency{recipes[1], Transform2::identity()}};
}

Result<std::optional<TiledTexture>> BlendOp::perform_render_passes(RenderContext& render_context,
                                                                   const std::vector<TiledTexture>& input_textures,
                                                                   const Bounds2f& screen_bounds,
                                                                   const Transform2& placement) const {
    if (input_textures.size() < 2) return Error::ImageRecipeStepMissingInput("BlendOp foreground and background");
    // Planned with the crop's source as the foreground, which is drawn over the crop's
    // bounds alone; the result covers the blend's bounds, transparent beyond the crop's, as
    // the blend over the crop's own rendering would: a step over it (a colour step drawing
    // every texel of its input's tiles) draws the same texels in every plan.
    if (auto cropped = samples_through_crop(placement, screen_bounds)) {
        // This test must agree with the one in read_instead, given the same placement and screen
        // bounds: here input_textures[0] holds the crop's source, not the crop, and only the
        // bounds passed below keep pixels outside the crop from being drawn.
        DL_TRY_ASSIGN(StoredAlphaFloor floor, stored_alpha_floor(render_context.context()));
        DL_TRY_ASSIGN(TiledTexture out,
                      blend_within(render_context, input_textures[0], input_textures[1], screen_bounds,
                                   bounds2f_to_2i_for_texture(*cropped->bounds), mode, floor));
        return std::optional<TiledTexture>(std::move(out));
    }
    DL_TRY_ASSIGN(TiledTexture out, blend(render_context, input_textures[0], input_textures[1], screen_bounds, mode));
    return std::optional<TiledTexture>(std::move(out));
}

Result<ColorRepresentation> BlendOp::color_representation() const { return recipes[1]->color_representation(); }

// The box around both inputs in the background's space. All four foreground corners are mapped
// because a rotation can make any of them the extreme. With a foreground of 0 to 10 on both axes,
// scaled by 2 and moved 5 right, and a background of 0 to 20, the result is 0 to 25 in x and 0 to
// 20 in y.
Bounds2f BlendOp::working_space_bounds() const {
    const Bounds2f f = recipes[0]->working_space_bounds();
    const Bounds2f b = recipes[1]->working_space_bounds();
    const Point2f points[8] = {
            map_homogeneous(transform.forward, Point2f(Tuple<2, float>(f.min.x, f.min.y))),
            map_homogeneous(transform.forward, Point2f(Tuple<2, float>(f.max.x, f.min.y))),
            map_homogeneous(transform.forward, Point2f(Tuple<2, float>(f.max.x, f.max.y))),
            map_homogeneous(transform.forward, Point2f(Tuple<2, float>(f.min.x, f.max.y))),
            Point2f(Tuple<2, float>(b.min.x, b.min.y)),
            Point2f(Tuple<2, float>(b.max.x, b.min.y)),
            Point2f(Tuple<2, float>(b.max.x, b.max.y)),
            Point2f(Tuple<2, float>(b.min.x, b.max.y)),
    };
    // Starting from a real corner rather than zero keeps a box that lies away from the origin from
    // being stretched to it.
    float min_x = points[0].x, min_y = points[0].y, max_x = points[0].x, max_y = points[0].y;
    for (const Point2f& p : points) {
        // A comparison with NaN keeps the value already held.
        if (p.x < min_x) min_x = p.x;
        if (p.y < min_y) min_y = p.y;
        if (p.x > max_x) max_x = p.x;
        if (p.y > max_y) max_y = p.y;
    }
    return Bounds2f(Point2f(Tuple<2, float>(min_x, min_y)), Point2f(Tuple<2, float>(max_x, max_y)));
}

// Fuses each input by one step and builds a new node around the results, leaving this one
// untouched; the first input to fail ends the step with its error.
Result<ImageRecipeRef> BlendOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef foreground, recipes[0]->fuse(render_context));
    DL_TRY_ASSIGN(ImageRecipeRef background, recipes[1]->fuse(render_context));
    return ImageRecipe::create(BlendOp{{std::move(foreground), std::move(background)}, transform, mode});
}

// The point goes down through the inverse while the collected transform grows by the forward one.
// With a foreground moved 100 right, a hit at (130, 20) is tested at (30, 20) in the foreground
// and still at (130, 20) in the background.
HitTestStep BlendOp::hit_step(Point2f point, const Transform2& collected) const {
    HitTestStep step;
    step.add(recipes[0].get(), map_homogeneous(transform.inverse, point), collected * transform);
    step.add(recipes[1].get(), point, collected);
    return step;
}

// The background first, of which the blend is not an ancestor (a search from it looks
// above the blend); then the foreground, placed by the blend's transform.
TreeStep BlendOp::tree_step(const Transform2& collected) const {
    TreeStep step;
    step.add(recipes[1].get(), collected, false);
    step.add(recipes[0].get(), collected * transform, true);
    return step;
}

OutputSpace BlendOp::output_space() const { return OutputSpace::Screen; }

// Refused even when both inputs are single colours.
Result<ProfiledColor> BlendOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
