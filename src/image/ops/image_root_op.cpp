/*
 * Presents a decoded image as a leaf recipe. Rendering runs no pass of its own: it checks the
 * device, then wraps the image's existing texture with the requested placement. Extent and hit
 * tests follow from the texture's size, and the colour representation from the image's profile, so
 * the op keeps no state besides the shared image.
 */
#include "image/ops/image_root_op.h"

#include "image/files/image_file.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

void ImageRootOp::hash_internal_items(XXH3_state_t* state) const { recipe_hash::write_unique_id(state, image->id()); }

std::vector<ImageRecipeDependency> ImageRootOp::dependencies() const { return {}; }

// The input textures and the screen bounds are ignored: the whole image is wrapped whatever part
// is asked for, and the placement travels with the result as its transform.
Result<std::optional<TiledTexture>> ImageRootOp::perform_render_passes(RenderContext& render_context,
                                                                       const std::vector<TiledTexture>&,
                                                                       const Bounds2f&,
                                                                       const Transform2& transform) const {
    // This comes before the wrapping so that a texture belonging to another device ends in an
    // error here instead of reaching later passes.
    DL_TRY(render_context.context().check_device(image->image().texture()->device_identity(), "an image"));
    DL_TRY_ASSIGN(TiledTexture tiled,
                  render_context.new_tiled_texture_for_raster_image(image->image().texture(), transform));
    return std::optional<TiledTexture>(std::move(tiled));
}

Result<ColorRepresentation> ImageRootOp::color_representation() const {
    ColorProfile profile = image->image().color_profile();
    // Linearity must be read before the profile is moved into the result on the next line. It
    // selects the encoding: a linear profile gives Linear, any other gives Encoded.
    DL_TRY_ASSIGN(bool linear, profile.is_linear());
    return ColorRepresentation::create(std::move(profile), linear ? PixelEncoding::Linear : PixelEncoding::Encoded);
}

// One texel is one unit, with the origin at a corner: a 640 x 480 texture gives (0, 0) to (640,
// 480).
Bounds2f ImageRootOp::working_space_bounds() const {
    const SharedTextureHandle texture = image->image().texture();
    return Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(static_cast<float>(texture->width()),
                                                                            static_cast<float>(texture->height()))));
}

Result<ImageRecipeRef> ImageRootOp::fuse(RenderContext&) const { return ImageRecipe::create(*this); }

HitTestStep ImageRootOp::hit_step(Point2f point, const Transform2&) const {
    HitTestStep step;
    step.covers = bounds_contain(working_space_bounds(), point);
    return step;
}

TreeStep ImageRootOp::tree_step(const Transform2&) const { return {}; }

// Readers branch on this: at the identity, ModifyOrientationOp takes a Source input as a raster in
// its own coordinates and does not expect it to be rendered under the planning map.
OutputSpace ImageRootOp::output_space() const { return OutputSpace::Source; }

Result<ProfiledColor> ImageRootOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
