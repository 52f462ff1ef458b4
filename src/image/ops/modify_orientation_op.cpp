#include "image/ops/modify_orientation_op.h"

#include <algorithm>

#include "image/gpu/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/passes/orientation_pass.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

std::string_view orientation_change_name(std::uint8_t code) {
    switch (code) {
        case 0: return "flip_horizontal";
        case 1: return "rotate_180";
        case 2: return "flip_vertical";
        case 3: return "transpose";
        case 4: return "rotate_90_clockwise";
        case 5: return "traverse";
        default: return "rotate_90_counter_clockwise";
    }
}

bool orientation_swaps_axes(std::uint8_t code) { return code >= 3; }

Transform2 orientation_mapping(std::uint8_t code, float w, float h) {
    // Rows of the forward matrix: source = M (x, y, 1).
    SquareMatrix<3> m = SquareMatrix<3>::identity();
    auto set = [&](float a, float b, float c, float d, float e, float f) {
        m.m = {a, b, c, d, e, f, 0, 0, 1};
    };
    switch (code) {
        case 0: set(-1, 0, w, 0, 1, 0); break;   // (w - x, y)
        case 1: set(-1, 0, w, 0, -1, h); break;  // (w - x, h - y)
        case 2: set(1, 0, 0, 0, -1, h); break;   // (x, h - y)
        case 3: set(0, 1, 0, 1, 0, 0); break;    // (y, x)
        case 4: set(0, 1, 0, -1, 0, h); break;   // (y, h - x)
        case 5: set(0, -1, w, -1, 0, h); break;  // (w - y, h - x)
        default: set(0, -1, w, 1, 0, 0); break;  // (w - y, x)
    }
    Transform2 t;
    t.forward = m;
    t.inverse = m.inverse().value_or(SquareMatrix<3>::identity());
    return t;
}

namespace {
// The extent (max - min) of the source's working-space bounds.
std::pair<float, float> extent_of(const Bounds2f& b) { return {b.max.x - b.min.x, b.max.y - b.min.y}; }
}  // namespace

void ModifyOrientationOp::hash_internal_items(XXH3_state_t* state) const { recipe_hash::write_u64(state, orientation); }

std::vector<ImageRecipeDependency> ModifyOrientationOp::dependencies() const {
    return {ImageRecipeDependency{source, Transform2::identity()}};
}

Result<std::optional<TiledTexture>> ModifyOrientationOp::perform_render_passes(
    RenderContext& render_context, const std::vector<TiledTexture>& input_textures, const Bounds2f&,
    const Transform2& transform) const {
    if (input_textures.empty()) return Error::ImageRecipeStepMissingInput("ModifyOrientationOp source");
    const TiledTexture& input = input_textures[0];
    const Bounds2f source_bounds = source->working_space_bounds();
    if (transform.is_identity()) {
        DL_TRY_ASSIGN(TiledTexture out, modify_orientation(render_context, input, orientation, source_bounds));
        return std::optional<TiledTexture>(std::move(out));
    }
    // Placed elsewhere: no pixel moves, the mapping joins the input's transform.
    const auto [w, h] = extent_of(source_bounds);
    const Transform2 product = orientation_mapping(orientation, w, h) * input.screen_to_texture_transform();
    DL_TRY_ASSIGN(TiledTexture moved, input.clone_with_screen_to_texture_transform(render_context.context(), product));
    return std::optional<TiledTexture>(std::move(moved));
}

Result<ColorRepresentation> ModifyOrientationOp::color_representation() const {
    return source->color_representation();
}

Bounds2f ModifyOrientationOp::working_space_bounds() const {
    auto [w, h] = extent_of(source->working_space_bounds());
    if (orientation_swaps_axes(orientation)) std::swap(w, h);
    return Bounds2f(Point2f(Tuple<2, float>(std::min(0.0f, w), std::min(0.0f, h))),
                    Point2f(Tuple<2, float>(std::max(0.0f, w), std::max(0.0f, h))));
}

Bounds2f ModifyOrientationOp::expand_bounds(const Bounds2f& requested) const { return requested; }

Result<ImageRecipeRef> ModifyOrientationOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    return ImageRecipe::create(ModifyOrientationOp{std::move(fused), orientation});
}

bool ModifyOrientationOp::hit_test(Point2f point, const Transform2& transform,
                                   std::vector<ImageRecipeHitTest>& hits) const {
    const auto [w, h] = extent_of(source->working_space_bounds());
    const Transform2 mapping = orientation_mapping(orientation, w, h);
    return source->hit_test(mapping.map_point(point), transform * mapping, hits);
}

void ModifyOrientationOp::find_in_tree(u128 tag, const Transform2& transform,
                                       std::vector<ImageRecipeTreeMatch>& matches) const {
    source->find_in_tree(tag, transform, matches);
}

std::optional<ImageRecipeRef> ModifyOrientationOp::search_ancestor_in_tree(u128 tag, const AncestorPredicate& predicate,
                                                                           std::vector<ImageRecipeRef>& ancestors) const {
    return source->search_ancestor_in_tree(tag, predicate, ancestors);
}

OutputSpace ModifyOrientationOp::output_space() const { return OutputSpace::Screen; }

Result<ProfiledColor> ModifyOrientationOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
