// Rendering a recipe: its execution inside a render (fused, planned, recorded and
// untiled), and the render entry points around it (permit, render context, one
// submission).

#include "image/image_recipe.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "image/execution.h"
#include "image/execution_planner.h"
#include "image/textures/tiled_texture.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

// The bounds come from this recipe before fusion, the same ones `execute` computes for untiling,
// so both work on one area. An empty optional means that nothing was rendered.
Result<std::optional<TiledTexture>> ImageRecipe::execute_to_tiled_texture(RenderContext& render_context) const {
    const Bounds2i top_bounds = integer_top_bounds(working_space_bounds());
    DL_TRY_ASSIGN(ImageRecipeRef fused, run_fuse(render_context));
    return run_plan(fused, to_float(top_bounds), render_context);
}

Result<RenderOutput> ImageRecipe::execute(RenderContext& render_context) const {
    // The unfused recipe decides: marks that fusion removes still count.
    DL_TRY_ASSIGN(ColorRepresentation representation, color_representation());
    const Bounds2i top_bounds = integer_top_bounds(working_space_bounds());
    // Widened before subtracting: min.x = -2000000000 and max.x = 2000000000 give 4000000000,
    // which overflows a 32-bit int but still passes the check below.
    const std::int64_t width = std::int64_t(top_bounds.max.x) - top_bounds.min.x;
    const std::int64_t height = std::int64_t(top_bounds.max.y) - top_bounds.min.y;
    if (width > 0 && height > 0 && width <= std::numeric_limits<std::uint32_t>::max() &&
        height <= std::numeric_limits<std::uint32_t>::max()) {
        // Has to come before execution: `texture_for_new_content` compares sizes with it while
        // passes are recorded. With empty or oversized bounds it stays unset, and no texture
        // counts as result-sized.
        render_context.set_result_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    }
    DL_TRY_ASSIGN(std::optional<TiledTexture> tiled, execute_to_tiled_texture(render_context));
    SharedTexture texture;
    if (tiled) {
        // May submit and wait for the recorded passes. `tiled` still holds a share of its texture,
        // so `submit_recorded` does not drop that one.
        DL_TRY(render_context.give_back_spare_textures());
        DL_TRY_ASSIGN(texture, tiled->untile(render_context, top_bounds));
        // The rendered texture itself: the cache finds it while the caller holds it.
        if (texture == tiled->texture()) DL_TRY(render_context.texture_cache().note_result_held(texture));
    }
    return RenderOutput{std::move(representation), std::move(texture), render_context.painter_flag()};
}

// Converting before executing makes the reported color representation that of the converted
// recipe.
Result<RenderOutput> ImageRecipe::render_to_texture_internal(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef converted, convert_to_rgb(render_context.context(), PixelEncoding::Encoded));
    return converted->execute(render_context);
}

Task<Result<RenderOutput>> ImageRecipe::render_to_texture(Context context) const {
    // The captured share keeps the recipe alive while the task waits for its permit, so the recipe
    // must already be owned by a shared pointer.
    return in_one_render<RenderOutput>(std::move(context),
                                       [recipe = shared_from_this()](RenderContext& render_context) {
                                           return recipe->render_to_texture_internal(render_context);
                                       });
}

// Skips the RGB conversion, so the output keeps this recipe's own color representation.
Task<Result<RenderOutput>> ImageRecipe::render_to_texture_raw(Context context) const {
    return in_one_render<RenderOutput>(
            std::move(context),
            [recipe = shared_from_this()](RenderContext& render_context) { return recipe->execute(render_context); });
}

// Blocks the calling thread until the render's submission has finished. A caller holding the last
// render permit would wait for itself.
Result<RenderOutput> ImageRecipe::render_to_texture_blocking(const Context& context) const {
    return block_on(render_to_texture(context));
}

}  // namespace dl
