// Colour conversion of a recipe: the conversion planner appends, through the image
// builders, the colour steps that take the recipe's representation into the target
// (colour transformer steps, lookups, marks and pass-throughs; see image_color_recipe.h).

#include <cmath>

#include "color/conversion_planning.h"
#include "image/image_color_recipe.h"
#include "image/image_recipe.h"
#include "image/passes/color_transformer_shader.h"
#include "kit/error.h"

namespace dl {

namespace {

bool is_rgb(const ColorRepresentation& representation) {
    auto type = representation.color_profile.color_profile_type();
    return type.ok() && *type == ColorProfileType::RGBA;
}

// The RGB profile the colours of `recipe` were held in before they were converted out of
// RGB (into OkLabA, XYZ or LMS): the nearest relabelled node or leaf down the chain of
// inputs each kind's `color_origin()` names (a blend's background, whose representation
// it keeps) whose representation is RGB. The walk passes colour steps that compute from
// the pixel alone and the operations that only move, filter or cut pixels; any other
// operation (shaders with colour inputs, user shaders, painters) ends it with its own
// representation. Only profiles that a written image can carry count: an ICC profile,
// PNG sRGB and the chromaticity spaces a PNG file states exactly. A loop, however deep the chain.
std::optional<ColorProfile> rgb_origin(const ImageRecipe& recipe) {
    const ImageRecipe* r = &recipe;
    std::optional<ColorRepresentation> found;
    while (r && !found) {
        const ColorOrigin origin = r->color_origin();
        if (origin.own_representation && r->color_representation().ok() && is_rgb(*r->color_representation()))
            found = *r->color_representation();
        r = origin.input;
    }
    if (!found) return std::nullopt;
    const ColorProfile& profile = found->color_profile;
    switch (profile.kind()) {
        case ColorProfile::Kind::ICC:
        case ColorProfile::Kind::PNGSRGB: return profile;
        case ColorProfile::Kind::RGBColorSpace: {
            // A written image labels a space with sRGB's primaries as sRGB, which is right
            // only with PNG sRGB's gamma; other primaries travel with their own gamma.
            const RGBColorSpace& space = *profile.as_rgb_color_space();
            const RGBColorSpace& png_srgb = png_srgb_color_space();
            const auto a = space.values();
            const auto b = png_srgb.values();
            bool srgb_primaries = true;
            for (std::size_t i = 0; i < 8; ++i) srgb_primaries = srgb_primaries && std::fabs(a[i] - b[i]) <= 0.01f;
            if (srgb_primaries && !(std::fabs(space.gamma - png_srgb.gamma) < 1e-4f)) return std::nullopt;
            return profile;
        }
        default: return std::nullopt;
    }
}

}  // namespace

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
            DL_TRY_ASSIGN(ColorRepresentation target,
                          ColorRepresentation::create(representation.color_profile, encoding));
            return convert_to_color_representation(context, target);
        }
    }
    // Out of OkLabA, XYZ or LMS, colours go back to the RGB profile they came from, so that
    // an effect that changes nothing gives the input's own values and label.
    if (type != ColorProfileType::RGBA) {
        if (std::optional<ColorProfile> origin = rgb_origin(*this)) {
            DL_TRY_ASSIGN(const bool supported, origin->supports_encoding(encoding));
            if (supported) {
                DL_TRY_ASSIGN(ColorRepresentation target, ColorRepresentation::create(std::move(*origin), encoding));
                return convert_to_color_representation(context, target);
            }
        }
    }
    DL_TRY_ASSIGN(ColorRepresentation target,
                  ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), encoding));
    return convert_to_color_representation(context, target);
}

}  // namespace dl
