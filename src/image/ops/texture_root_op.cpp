/*
 * Serves pixels that are already on the GPU as a recipe leaf. The two factories read the id and
 * the bounds from the texture once, and the hash, extent and hit test then answer from those
 * stored values. Only the render step goes back to the texture: it checks the device first, then
 * either tiles a pooled texture for the requested transform or places a tiled one anew.
 */
#include "image/ops/texture_root_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

TextureRootOp TextureRootOp::from_handle(std::shared_ptr<const TextureHandle> handle,
                                         ColorRepresentation representation) {
    // The handle is copied and not moved, because the initialisers after it still read the id and
    // size through it and braces evaluate from left to right. A 1920 by 1080 texture gets bounds
    // from (0, 0) to (1920, 1080).
    TextureRootOp op{
            handle, std::move(representation), handle->id(),
            Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(static_cast<float>(handle->width()),
                                                                             static_cast<float>(handle->height()))))};
    return op;
}

TextureRootOp TextureRootOp::from_tiled(std::shared_ptr<const TiledTexture> tiled, ColorRepresentation representation) {
    // The id and bounds are taken before the return statement moves the pointer away. A tiled
    // texture that reports no bounds gets empty ones.
    const UniqueId id = tiled->texture()->id();
    const Bounds2f bounds = tiled->working_space_bounds_for_tiles().value_or(zero_bounds());
    return TextureRootOp{std::move(tiled), std::move(representation), id, bounds};
}

// The pixels are identified by texture id and not by content, so equal pixels in two textures hash
// differently.
void TextureRootOp::hash_internal_items(XXH3_state_t* state) const { recipe_hash::write_unique_id(state, texture_id); }

std::vector<ImageRecipeDependency> TextureRootOp::dependencies() const { return {}; }

Result<std::optional<TiledTexture>> TextureRootOp::perform_render_passes(RenderContext& render_context,
                                                                         const std::vector<TiledTexture>&,
                                                                         const Bounds2f&,
                                                                         const Transform2& transform) const {
    // get_if yields null when the variant holds a tiled texture, so the std::get further down
    // always finds its alternative.
    if (const auto* handle = std::get_if<std::shared_ptr<const TextureHandle>>(&texture)) {
        DL_TRY(render_context.context().check_device((*handle)->device_identity(), "a movie frame"));
        DL_TRY_ASSIGN(TiledTexture tiled, render_context.new_tiled_texture_for_raster_image(*handle, transform));
        return std::optional<TiledTexture>(std::move(tiled));
    }
    const TiledTexture& tiled = *std::get<std::shared_ptr<const TiledTexture>>(texture);
    DL_TRY(render_context.context().check_device(tiled.texture()->device_identity(), "a cached result"));
    // Already placed as asked (all eighteen entries equal): the same texture, no pass.
    if (tiled.screen_to_texture_transform() == transform) return std::optional<TiledTexture>(tiled);
    // Only the placement differs, so the copy is made from the existing tiled texture with the
    // requested transform.
    DL_TRY_ASSIGN(TiledTexture moved,
                  tiled.clone_with_screen_to_texture_transform(render_context.context(), transform));
    return std::optional<TiledTexture>(std::move(moved));
}

Result<ColorRepresentation> TextureRootOp::color_representation() const { return representation; }

Bounds2f TextureRootOp::working_space_bounds() const { return bounds; }

// Already a leaf, so fusion only wraps a copy of this record, which shares the same texture.
Result<ImageRecipeRef> TextureRootOp::fuse(RenderContext&) const { return ImageRecipe::create(*this); }

HitTestStep TextureRootOp::hit_step(Point2f point, const Transform2&) const {
    HitTestStep step;
    step.covers = bounds_contain(bounds, point);
    return step;
}

TreeStep TextureRootOp::tree_step(const Transform2&) const { return {}; }

OutputSpace TextureRootOp::output_space() const { return OutputSpace::Source; }

Result<ProfiledColor> TextureRootOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
