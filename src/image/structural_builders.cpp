// The builders that place, combine, orient and crop recipes.
#include "image/files/image_file.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "kit/error.h"

namespace dl {

// This recipe is the first input of the op and the background the second. `shared_from_this` needs
// the recipe to be owned by a shared_ptr already.
ImageRecipeRef ImageRecipe::blend(ImageRecipeRef background, const Transform2& transform, BlendMode mode) const {
    return ImageRecipe::create(BlendOp{{shared_from_this(), std::move(background)}, transform, mode});
}

// Built on `blend`: the moved recipe is alpha-blended over a transparent one marked with this
// recipe's colour representation, so both inputs agree on it. Finding the representation can fail,
// and that error is returned.
Result<ImageRecipeRef> ImageRecipe::transform(const Transform2& transform) const {
    const SquareMatrix<3>& m = transform.forward;
    // The six entries of the first two rows are checked, so a NaN or infinity is refused before
    // any recipe is made.
    DL_TRY(recipe::check_finite("transform", {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)}));
    DL_TRY_ASSIGN(ColorRepresentation representation, color_representation());
    ImageRecipeRef background = ImageRecipe::transparent()->mark_color_representation(std::move(representation));
    return blend(std::move(background), transform, BlendMode::Alpha);
}

ImageRecipeRef ImageRecipe::modify_orientation(std::uint8_t orientation_change) const {
    return ImageRecipe::create(ModifyOrientationOp{{shared_from_this()}, orientation_change});
}

Result<ImageRecipeRef> ImageRecipe::cropped(const Bounds2f& rect, std::shared_ptr<const ImagePainter> mask) const {
    DL_TRY(recipe::check_finite("crop rect", {rect.min.x, rect.min.y, rect.max.x, rect.max.y}));
    const float area = (rect.max.x - rect.min.x) * (rect.max.y - rect.min.y);
    // Refuses a rect that is empty or reversed along one axis: x from 2 to 1 and y from 0 to 3
    // gives -1 * 3 = -3.
    if (area <= 0.0f) return Error::InvalidInput("crop rect must have a positive area");  // NaN passes
    // The mask becomes a painter recipe of its own, made from the same rect that the crop op gets.
    ImageRecipeRef mask_recipe = ImageRecipe::painter(crop_mask(std::move(mask), rect));
    return ImageRecipe::create(CropOp::new_with_mask(shared_from_this(), rect, std::move(mask_recipe)));
}

ImageRecipeRef ImageRecipe::root(std::shared_ptr<const ImageWrapped> image) {
    return image_recipe_root(std::move(image));
}

ImageRecipeRef ImageRecipe::root_from_image(Image image) { return image_recipe_root_from_image(std::move(image)); }

}  // namespace dl
