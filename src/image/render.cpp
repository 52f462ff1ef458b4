// The render entry points: permit, render context, execution, one submission.

#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

namespace {

// The permit is held from before the render context exists until the GPU finished
// its commands and the texture cache was cleaned (inside `submit`); on an error the
// render context is dropped first (submitting what was recorded), then the permit goes.
Task<Result<RenderOutput>> render(ImageRecipeRef recipe, Context context, bool convert_to_rgb) {
    AsyncSemaphore::Permit permit = co_await context.render_semaphore().acquire();
    // A running render counts as a step of the memory budget: decodes waiting there are
    // admitted past its capacity only when nothing renders or decodes.
    const MemoryBudget::Reservation step = context.memory_budget().step(0);
    DL_CO_TRY_ASSIGN(std::unique_ptr<RenderContext> render_context, RenderContext::create(context, false));
    Result<RenderOutput> output =
            convert_to_rgb ? recipe->render_to_texture_internal(*render_context) : recipe->execute(*render_context);
    if (!output.ok()) {
        render_context.reset();
        co_return output.error();
    }
    DL_CO_TRY(RenderContext::submit(std::move(render_context), std::move(permit)));
    co_return output;
}

}  // namespace

Task<Result<RenderOutput>> ImageRecipe::render_to_texture(Context context) const {
    return render(shared_from_this(), std::move(context), true);
}

Task<Result<RenderOutput>> ImageRecipe::render_to_texture_raw(Context context) const {
    return render(shared_from_this(), std::move(context), false);
}

Result<RenderOutput> ImageRecipe::render_to_texture_blocking(const Context& context) const {
    return block_on(render_to_texture(context));
}

}  // namespace dl
