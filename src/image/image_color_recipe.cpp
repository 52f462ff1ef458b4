/*
 * Lets colour conversion planning grow an image tree without knowing about images. Each operation
 * builds a new image node over the held recipe and wraps it with the same Context, so the next
 * operation stacks on top; the wrapper it was called on stays as it was and can start another
 * chain. A caller wraps its image, hands it to the planner and unwraps what comes back.
 */
#include "image/image_color_recipe.h"

#include "image/color_builders.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

Result<ImageRecipeRef> ImageColorRecipe::unwrap(const ColorRecipeRef& recipe) {
    // A null recipe also fails the cast, so it ends in the same error as a recipe of another kind.
    const auto* image = dynamic_cast<const ImageColorRecipe*>(recipe.get());
    if (!image) return Error::InternalUnexpected("colour conversion planning returned a foreign recipe");
    return image->recipe_;
}

Result<ColorRepresentation> ImageColorRecipe::color_representation() const { return recipe_->color_representation(); }

Result<ColorRecipeRef> ImageColorRecipe::linear_transform(const SquareMatrix<4>& matrix) const {
    return next(recipe::linear_transform(recipe_, matrix));
}

Result<ColorRecipeRef> ImageColorRecipe::rgb_curve_internal(std::array<CurveType, 4> curves, bool forward) const {
    return next(recipe::rgb_curve_internal(recipe_, std::move(curves), forward));
}

ColorRecipeRef ImageColorRecipe::cube_root_signed() const { return next(recipe::cube_root_signed(recipe_)); }

ColorRecipeRef ImageColorRecipe::cubed() const { return next(recipe::cubed(recipe_)); }

ColorRecipeRef ImageColorRecipe::premultiply_alpha() const { return next(recipe::premultiply_alpha(recipe_)); }

ColorRecipeRef ImageColorRecipe::unpremultiply_alpha() const { return next(recipe::unpremultiply_alpha(recipe_)); }

ColorRecipeRef ImageColorRecipe::mark_color_representation(ColorRepresentation representation) const {
    return next(recipe_->mark_color_representation(std::move(representation)));
}

ColorRecipeRef ImageColorRecipe::convert_pcs_lab_to_xyz() const {
    return next(recipe::convert_pcs_lab_to_xyz(recipe_));
}

Result<ColorRecipeRef> ImageColorRecipe::clut(std::shared_ptr<const Clut> table) const {
    // Rejected here, so that the builder is only ever handed a table that exists.
    if (!table) return Error::NullPointer();
    // Unlike the plain arithmetic operations, a lookup can fail while it is being built; the error
    // is passed on and nothing is wrapped.
    DL_TRY_ASSIGN(ImageRecipeRef looked_up, recipe::clut(recipe_, context_, std::move(table)));
    return next(std::move(looked_up));
}

Result<ColorRecipeRef> ImageColorRecipe::clut_4_channel_to_3_channel(
        std::shared_ptr<const Clut4ChannelTo3Channel> table) const {
    if (!table) return Error::NullPointer();
    DL_TRY_ASSIGN(ImageRecipeRef looked_up, recipe::clut_4_channel_to_3_channel(recipe_, context_, std::move(table)));
    return next(std::move(looked_up));
}

}  // namespace dl
