#include "image/render_to_image.h"

#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

ImageRecipeRef image_recipe_root(std::shared_ptr<const ImageWrapped> image) {
    const std::uint8_t orientation = image->image().orientation();
    ImageRecipeRef base = ImageRecipe::create(ImageRootOp{std::move(image)});
    if (orientation < 2 || orientation > 8) return base;
    return ImageRecipe::create(ModifyOrientationOp{{std::move(base)}, static_cast<std::uint8_t>(orientation - 2)});
}

ImageRecipeRef image_recipe_root_from_image(Image image) {
    return image_recipe_root(std::make_shared<const ImageWrapped>(std::move(image)));
}

Task<Result<Image>> render_to_image(ImageRecipeRef recipe, Context context) {
    DL_CO_TRY_ASSIGN(RenderOutput output, co_await recipe->render_to_texture(context));
    if (!output.texture) co_return Error::InternalUnexpected("Expected render output texture");
    DL_CO_TRY_ASSIGN(PngImage png,
                     PngImage::make_with_texture(output.texture, output.color_representation.color_profile));
    co_return Image(std::move(png));
}

Result<Image> render_to_image_blocking(const ImageRecipeRef& recipe, const Context& context) {
    return block_on(render_to_image(recipe, context));
}

}  // namespace dl
