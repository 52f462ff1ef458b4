// Colour conversion of a recipe: the conversion planner appends, through the image
// builders, the colour steps that take the recipe's representation into the target
// (colour transformer steps, lookups, marks and pass-throughs; see image_color_recipe.h).

#include "color/conversion_planning.h"
#include "image/image_color_recipe.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

Result<ImageRecipeRef> ImageRecipe::convert_to_color_representation(const Context& context,
                                                                    const ColorRepresentation& target) const {
    DL_TRY_ASSIGN(ColorRecipeRef planned,
                  color_convert_if_needed(ImageColorRecipe::wrap(context, shared_from_this()), target));
    return ImageColorRecipe::unwrap(planned);
}

Result<ImageRecipeRef> ImageRecipe::convert_to_xyz_a(const Context& context) const {
    return convert_to_color_representation(context, ColorRepresentation::xyza());
}

Result<ImageRecipeRef> ImageRecipe::convert_to_oklab_a(const Context& context) const {
    return convert_to_color_representation(context, ColorRepresentation::oklaba());
}

Result<ImageRecipeRef> ImageRecipe::convert_to_rgb(const Context& context, PixelEncoding encoding) const {
    DL_TRY_ASSIGN(ColorRepresentation representation, color_representation());
    DL_TRY_ASSIGN(ColorProfileType type, representation.color_profile.color_profile_type());
    if (type == ColorProfileType::RGBA) {
        DL_TRY_ASSIGN(const bool supported, representation.color_profile.supports_encoding(encoding));
        if (supported) {
            if (representation.pixel_encoding == encoding) return passthrough();
            DL_TRY_ASSIGN(ColorRepresentation target, ColorRepresentation::create(representation.color_profile, encoding));
            return convert_to_color_representation(context, target);
        }
    }
    DL_TRY_ASSIGN(ColorRepresentation target, ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), encoding));
    return convert_to_color_representation(context, target);
}

}  // namespace dl
