// Planning of conversions between colour representations. The planner touches no pixel:
// it appends colour operations to a recipe (matrices, tone curves, signed cube root and
// cube, premultiplication and its inverse, lookup tables, and marks that relabel the
// representation). Colour moves between profile types through the hubs XYZ, LMS and
// OkLab and the fallback working representation (the built-in sRGB profile, linear);
// the encoding is settled last.
#pragma once

#include "color/color_recipe.h"
#include "color/color_representation.h"
#include "color/icc_profile.h"
#include "kit/result.h"

namespace dl {

// The fallback working profile: the built-in sRGB ICC profile.
Result<ColorProfile> fallback_working_color_profile();

// The recipe converted into `target`.
Result<ColorRecipeRef> color_convert_if_needed(ColorRecipeRef recipe, const ColorRepresentation& target);

// The steps of a plan; each takes a recipe and gives it unchanged or with operations appended.
Result<ColorRecipeRef> convert_to_xyz_if_needed(ColorRecipeRef recipe);
Result<ColorRecipeRef> convert_to_lms_if_needed(ColorRecipeRef recipe);
Result<ColorRecipeRef> convert_to_rgba_if_needed(ColorRecipeRef recipe);
Result<ColorRecipeRef> convert_cmyk_or_rgb_to_xyz(ColorRecipeRef recipe);
Result<ColorRecipeRef> convert_xyz_to_rgb(ColorRecipeRef recipe, const ColorRepresentation& target);
Result<ColorRecipeRef> color_convert_rgb_to_rgb(ColorRecipeRef recipe, const ColorRepresentation& target);
Result<ColorRecipeRef> convert_to_linear_if_needed(ColorRecipeRef recipe);
Result<ColorRecipeRef> convert_to_premultiplied_alpha_if_needed(ColorRecipeRef recipe);

// ICC lookup-table conversions from a profile's Encoded values to the XYZ hub.
Result<ColorRecipeRef> lut_16_conversion(ColorRecipeRef recipe, const Lut16& table, const ICCProfile& profile);
Result<ColorRecipeRef> lut_a_to_b_conversion(ColorRecipeRef recipe, const LutAToB& table, const ICCProfile& profile);

// A 3x3 colour matrix embedded in 4x4 with the last row and column (0, 0, 0, 1).
SquareMatrix<4> embed_color_matrix(const SquareMatrix<3>& m);

}  // namespace dl
