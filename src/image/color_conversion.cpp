// Colour conversion of a recipe: the conversion planner decides which colour operations
// turn the recipe's representation into the target; each becomes a node (colour
// transformer steps, lookups, marks and pass-throughs, see color_builders.h).

#include <variant>

#include "color/color_recipe.h"
#include "color/conversion_planning.h"
#include "image/color_builders.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

Result<ImageRecipeRef> ImageRecipe::convert_to_color_representation(const Context& context,
                                                                    const ColorRepresentation& target) const {
    DL_TRY_ASSIGN(ColorRepresentation source, color_representation());
    DL_TRY_ASSIGN(ColorRecipeRef planned, color_convert_if_needed(RecordedColorRecipe::source(source), target));
    auto recorded = std::dynamic_pointer_cast<const RecordedColorRecipe>(planned);
    if (!recorded) return Error::InternalUnexpected("colour conversion planning returned a foreign recipe");
    ImageRecipeRef result = shared_from_this();
    for (const ColorOperation& operation : recorded->operations()) {
        DL_TRY_ASSIGN(result, recipe::append_color_operation(context, std::move(result), operation));
    }
    return result;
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
