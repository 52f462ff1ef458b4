// An image recipe as the conversion planner's recipe: each operation the planner appends
// becomes the image builder of the same name (color_builders.h), with the Context that the
// lookup-table operations need for their textures.
#pragma once

#include <memory>

#include "color/color_recipe.h"
#include "image/recipe_types.h"
#include "gpu/context.h"

namespace dl {

class ImageColorRecipe final : public ColorRecipe {
public:
    ImageColorRecipe(Context context, ImageRecipeRef recipe)
        : context_(std::move(context)), recipe_(std::move(recipe)) {}

    static ColorRecipeRef wrap(const Context& context, ImageRecipeRef recipe) {
        return std::make_shared<const ImageColorRecipe>(context, std::move(recipe));
    }
    // The image recipe behind a planned recipe; an error for a recipe of another kind.
    static Result<ImageRecipeRef> unwrap(const ColorRecipeRef& recipe);

    const ImageRecipeRef& recipe() const noexcept { return recipe_; }

    Result<ColorRepresentation> color_representation() const override;
    Result<ColorRecipeRef> linear_transform(const SquareMatrix<4>& matrix) const override;
    Result<ColorRecipeRef> rgb_curve_internal(std::array<CurveType, 4> curves, bool forward) const override;
    ColorRecipeRef cube_root_signed() const override;
    ColorRecipeRef cubed() const override;
    ColorRecipeRef premultiply_alpha() const override;
    ColorRecipeRef unpremultiply_alpha() const override;
    ColorRecipeRef mark_color_representation(ColorRepresentation representation) const override;
    ColorRecipeRef convert_pcs_lab_to_xyz() const override;
    Result<ColorRecipeRef> clut(std::shared_ptr<const Clut> table) const override;
    Result<ColorRecipeRef> clut_4_channel_to_3_channel(
            std::shared_ptr<const Clut4ChannelTo3Channel> table) const override;

private:
    ColorRecipeRef next(ImageRecipeRef recipe) const { return wrap(context_, std::move(recipe)); }

    Context context_;
    ImageRecipeRef recipe_;
};

}  // namespace dl
