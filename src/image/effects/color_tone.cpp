/*
 * Builds recipes for colour and tone adjustments; pixels are computed only when a recipe is
 * executed. Most functions follow one path: check the numbers, convert the source to the
 * representation the arithmetic needs (OkLab, linear RGB or XYZ), then add a matrix, an offset, a
 * curve or a fixed shader snippet. The result is not converted back, so a caller has to expect the
 * new representation. Five adjustments keep their arithmetic in the `unchecked` namespace, and the
 * functions of the same name outside it check for finite values before forwarding.
 */
#include "image/effects/color_tone.h"

#include <cmath>
#include <utility>

#include "color/color_transformer_pass.h"
#include "color/icc_profile.h"
#include "image/color_builders.h"
#include "image/custom_shader_input.h"
#include "image/effects/snippets.h"
#include "image/filter_builders.h"

namespace dl::recipe {

namespace {

using InputType = CustomTransformerShaderInputType;

// The matrix is stored row by row in 16 values, which puts the diagonal at 0, 5, 10 and 15.
SquareMatrix<4> diagonal(float c0, float c1, float c2, float alpha) {
    SquareMatrix<4> m{};
    m.m[0] = c0;
    m.m[5] = c1;
    m.m[10] = c2;
    m.m[15] = alpha;
    return m;
}

ImageRecipeRef color_add(ImageRecipeRef source, std::array<float, 4> offset) {
    return color_transformer(std::move(source), {ColorTransformerPass(ColorTransformerPass::ColorAdd{offset})});
}

Result<ImageRecipeRef> to_oklab(const ImageRecipeRef& source, const Context& context) {
    return source->convert_to_color_representation(context, ColorRepresentation::oklaba());
}

// A fixed snippet: it holds no forbidden function, so the check cannot fail.
ImageRecipeRef fixed_snippet(ImageRecipeRef source, effects::SnippetName body, effects::SnippetName helpers,
                             std::vector<CustomTransformerShaderInput> inputs) {
    // Each input is declared in the shader under the name given here, so renaming one means
    // changing the snippet as well.
    return color_transformer_shader_unchecked(std::move(source), effects::snippet(body), effects::snippet(helpers),
                                              std::move(inputs));
}

}  // namespace

// Keeps L and alpha and zeroes a and b: (0.6, 0.1, -0.05, 1) becomes (0.6, 0, 0, 1).
Result<ImageRecipeRef> grayscale(ImageRecipeRef source, const Context& context) {
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    return linear_transform(std::move(lab), diagonal(1.0f, 0.0f, 0.0f, 1.0f));
}

// The curve applies to the first channel, L; the identity curves leave a, b and alpha as they are,
// so lightness changes without shifting the colour axes.
Result<ImageRecipeRef> lightness_curve(ImageRecipeRef source, const Context& context, CurveType curve) {
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    return rgb_curve_internal(std::move(lab),
                              {std::move(curve), CurveType::identity(), CurveType::identity(), CurveType::identity()},
                              true);
}

// The strength is checked before the conversion, so a bad number is reported ahead of a conversion
// error.
Result<ImageRecipeRef> vibrance_adjustment(ImageRecipeRef source, const Context& context, float boost) {
    DL_TRY(check_finite("vibrance_adjustment strength", {boost}));
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    return fixed_snippet(std::move(lab), "vibrance", "",
                         {CustomTransformerShaderInput::float_input("vibrance_boost", boost)});
}

// Palette and image are both brought to OkLab, so the snippet compares like with like. The number
// of colours is not checked in this function; the Vector4fArray input refuses more than 64 when
// its binding is made.
Result<ImageRecipeRef> palette_reduction(ImageRecipeRef source, const Context& context,
                                         const std::vector<ProfiledColor>& palette) {
    std::vector<std::array<float, 4>> entries;
    entries.reserve(palette.size());
    for (const ProfiledColor& colour : palette) {
        DL_TRY_ASSIGN(ProfiledColor lab, colour.convert_to_oklab_a(context));
        // The palette colour's own alpha is dropped and 1 stored instead.
        entries.push_back({lab.values()[0], lab.values()[1], lab.values()[2], 1.0f});
    }
    DL_TRY_ASSIGN(ImageRecipeRef converted, to_oklab(source, context));
    std::vector<CustomTransformerShaderInput> inputs;
    inputs.push_back({"palette", {InputType::Vector4fArray{std::move(entries)}}});
    return fixed_snippet(std::move(converted), "palette_reduction", "palette_reduction_helpers", std::move(inputs));
}

// The two colours and the image share one representation, so the snippet can use their channels
// together without converting.
Result<ImageRecipeRef> duotone(ImageRecipeRef source, const Context& context, const ProfiledColor& color_1,
                               const ProfiledColor& color_2, float threshold) {
    DL_TRY(check_finite("duotone threshold", {threshold}));
    const ColorRepresentation lab = ColorRepresentation::oklaba();
    DL_TRY_ASSIGN(ProfiledColor first, color_1.convert_to_color_representation(context, lab));
    DL_TRY_ASSIGN(ProfiledColor second, color_2.convert_to_color_representation(context, lab));
    std::vector<CustomTransformerShaderInput> inputs;
    inputs.push_back(CustomTransformerShaderInput::vector4f("color_1", first.values()));
    inputs.push_back(CustomTransformerShaderInput::vector4f("color_2", second.values()));
    inputs.push_back(CustomTransformerShaderInput::float_input("threshold", threshold));
    DL_TRY_ASSIGN(ImageRecipeRef converted, source->convert_to_color_representation(context, lab));
    return fixed_snippet(std::move(converted), "duotone", "", std::move(inputs));
}

// The snippet reads OkLab, but its output is a mask and no longer a lightness. It is therefore
// marked as linear sRGB instead of being converted to it, which would alter the mask's values.
Result<ImageRecipeRef> lightness_threshold(ImageRecipeRef source, const Context& context, float threshold) {
    DL_TRY(check_finite("lightness_threshold threshold", {threshold}));
    DL_TRY_ASSIGN(ColorRepresentation mask_representation,
                  ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::Linear));
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    ImageRecipeRef mask = fixed_snippet(std::move(lab), "lightness_threshold", "",
                                        {CustomTransformerShaderInput::float_input("lightness_threshold", threshold)});
    return mask->mark_color_representation(std::move(mask_representation));
}

// Unlike its neighbours, this one converts nothing and checks nothing: the threshold applies to
// the source in whatever representation it has, and a finite value is up to the caller.
ImageRecipeRef color_threshold(ImageRecipeRef source, float threshold) {
    return fixed_snippet(std::move(source), "color_threshold", "",
                         {CustomTransformerShaderInput::float_input("threshold", threshold)});
}

namespace unchecked {

// Each step doubles or halves the light: 1 gives a factor of 2, -1 gives 0.5. The scaling has to
// happen in linear RGB, where values are proportional to light.
Result<ImageRecipeRef> exposure_adjust(ImageRecipeRef source, const Context& context, float steps) {
    DL_TRY_ASSIGN(ImageRecipeRef linear, source->convert_to_rgb(context, PixelEncoding::Linear));
    const float k = std::exp2(steps);
    return linear_transform(std::move(linear), diagonal(k, k, k, 1.0f));
}

// An amount of 0.1 lifts an L of 0.5 to 0.6, with no clamping in this step.
Result<ImageRecipeRef> brightness_adjust(ImageRecipeRef source, const Context& context, float amount) {
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    return color_add(std::move(lab), {amount, 0.0f, 0.0f, 0.0f});
}

// Scaling a and b by the same factor keeps the hue: 1.5 takes (0.1, -0.04) to (0.15, -0.06). A
// factor of 0 gives grey, 1 changes nothing, and a negative one flips to the opposite hue.
Result<ImageRecipeRef> saturation_adjust(ImageRecipeRef source, const Context& context, float factor) {
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    return linear_transform(std::move(lab), diagonal(1.0f, factor, factor, 1.0f));
}

Result<ImageRecipeRef> chroma_offset(ImageRecipeRef source, const Context& context, Vector<2, float> offset) {
    DL_TRY_ASSIGN(ImageRecipeRef lab, to_oklab(source, context));
    return color_add(std::move(lab), {0.0f, offset.x, offset.y, 0.0f});
}

Result<ImageRecipeRef> target_white(ImageRecipeRef source, const Context& context, XYZ target) {
    const XYZ d50{0.34567f, 0.3585f, 0.295831f};
    // The order of the arguments sets the direction, from the D50 white to the target; swapped,
    // they would give the opposite shift.
    DL_TRY_ASSIGN(SquareMatrix<3> m, XYZ::bradford(d50, target));
    DL_TRY_ASSIGN(ImageRecipeRef xyz, source->convert_to_color_representation(context, ColorRepresentation::xyza()));
    SquareMatrix<4> transform{};
    // Places the 3 x 3 matrix in the upper left of the 4 x 4 one, where the row stride grows from
    // 3 to 4: row 1, column 2 moves from index 5 to 6. The rest of the last row and column stays
    // zero, so alpha neither affects the colours nor takes from them.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) transform.m[r * 4 + c] = m.m[r * 3 + c];
    }
    transform.m[15] = 1.0f;
    return linear_transform(std::move(xyz), transform);
}

}  // namespace unchecked

// The check belongs here because the unchecked form would carry a NaN or infinity straight into
// the matrix.
Result<ImageRecipeRef> exposure_adjust(ImageRecipeRef source, const Context& context, float steps) {
    DL_TRY(check_finite("exposure_adjust steps", {steps}));
    return unchecked::exposure_adjust(std::move(source), context, steps);
}

Result<ImageRecipeRef> brightness_adjust(ImageRecipeRef source, const Context& context, float amount) {
    DL_TRY(check_finite("brightness_adjust scale", {amount}));
    return unchecked::brightness_adjust(std::move(source), context, amount);
}

Result<ImageRecipeRef> saturation_adjust(ImageRecipeRef source, const Context& context, float factor) {
    DL_TRY(check_finite("saturation_adjust scale", {factor}));
    return unchecked::saturation_adjust(std::move(source), context, factor);
}

// Both components are checked, so one bad axis refuses the whole offset.
Result<ImageRecipeRef> chroma_offset(ImageRecipeRef source, const Context& context, Vector<2, float> offset) {
    DL_TRY(check_finite("chroma_offset offset", {offset.x, offset.y}));
    return unchecked::chroma_offset(std::move(source), context, offset);
}

Result<ImageRecipeRef> target_white(ImageRecipeRef source, const Context& context, XYZ target) {
    // A colour temperature of NaN gives a white of NaN.
    DL_TRY(check_finite("target_white white", {target.x, target.y, target.z}));
    return unchecked::target_white(std::move(source), context, target);
}

}  // namespace dl::recipe
